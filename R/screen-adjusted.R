# The covariate-adjusted screening behind velto_screen(covariates = , test =
# , missing = , firth = ): per column the model y ~ Z + x[, j], tested
# against the covariate-only model, by the native engine
# (src/adjusted_*).

# Relative change of the deviance at which every fit of the adjusted
# screening stops, as glm.fit's epsilon but tighter, so that each row
# reproduces glm's converged answer rather than its stopping point.
adjusted_tol <- 1e-10

# With `plain` (the unadjusted screening's null deviance), the columns are
# fitted with the intercept alone and the rows are the unadjusted
# screening's (see screen_lrt).
screen_adjusted <- function(x, y, plan, covariates, ind.row = NULL, ind.col = NULL,
                            plain = NULL) {
  fam <- plan$family
  test <- plan$test
  tol <- plan$tol
  maxiters <- plan$maxiters
  src <- screen_source(x, ind.row, ind.col)
  model <- if (inherits(covariates, "velto_covariate_model")) {
    check_covariate_model(covariates, y, fam, src$n)
  } else covariate_model(y, covariates, fam, src$n, tol, maxiters)
  # x is read on the complete rows of y and the covariates only.
  src <- keep_rows(src, model$rows)
  settings <- native_plan(fam, tol, maxiters, test = test, missing = plan$missing,
                          firth = plan$firth, parallel = plan$parallel)
  blocks <- screen_blocks(src$n, length(src$cols), block_cap(src), function(at) {
    part <- block_source(src, at)
    res <- adjusted_screen_cpp(part$source, part$cols, model$y, model$z,
                               model$null, settings)
    colnames(res) <- adjusted_columns
    bad <- which(res[, "refusal"] != 0)
    if (length(bad)) {
      if (!is.null(plain)) refuse_nonfinite(src, at[bad[1L]], res[bad[1L], "refusal"])
      refuse_adjusted(src, at[bad[1L]], res[bad[1L], "refusal"])
    }
    res
  })
  res <- do.call(rbind, blocks)
  if (is.null(res)) {
    res <- matrix(NA_real_, 0L, length(adjusted_columns),
                  dimnames = list(NULL, adjusted_columns))
  }
  res[is.nan(res)] <- NA_real_
  if (!is.null(plain)) {
    # The unadjusted screening's rows: the drop in deviance over the
    # column's dispersion, on F(1, n - 2).
    value <- function(name) unname(res[, name])
    return(screen_frame(plan, src, list(
      intercept = value("intercept"), slope = value("estimate"),
      deviance = value("deviance"), dispersion = value("dispersion"),
      statistic = value("statistic"), iterations = value("iter"),
      converged = value("converged") != 0),
      list(nulldev = plain, tol = tol)))
  }
  screen_frame(plan, src, res, list(model = model, tol = tol))
}

# The engine's result columns (src/adjusted_kernels.h's write_row): of
# every column, its test, the value that refused it (see refuse_adjusted),
# whether the fit separated, and the unadjusted screening's row.
adjusted_columns <- c("estimate", "std.error", "statistic", "nobs", "converged",
                      "firth", "refusal", "separated", "intercept", "deviance",
                      "dispersion", "iter")

# The covariate-only model of y (one element per screened row of x, n) on
# the covariates: the complete rows of both, the response and design on
# them, and its fit, as glm's (`fit`) and as the column loop reads it
# (`null`).
covariate_model <- function(y, covariates, fam, n, tol, maxiters) {
  y <- as_response(y, fam)
  if (length(y) != n) {
    stop(sprintf("y has length %d but x has %d rows; they must match.",
                 length(y), n), call. = FALSE)
  }
  # NaN is missing, as NA: glm's na.omit drops both.
  check_finite(y, "y", nan = FALSE)
  z <- covariate_matrix(covariates, n)
  rows <- which(!is.na(y) & !rowSums(is.na(z)))
  z <- structure(z[rows, , drop = FALSE], model = attr(z, "model"))
  y <- y[rows]
  if (length(y) < ncol(z) + 2L) {
    stop(sprintf("only %d complete row%s of y and covariates; a model with %d covariate columns and a screened column needs at least %d.",
                 length(y), if (length(y) == 1L) "" else "s", ncol(z),
                 ncol(z) + 2L), call. = FALSE)
  }
  check_response_range(y, fam, rows)
  check_covariate_rank(z)
  fit <- covariate_fit(z, y, fam)
  attr(z, "model") <- NULL
  null <- adjusted_null_cpp(y, z, fit$coefficients, native_plan(fam, tol, maxiters))
  fit$coefficients <- stats::setNames(null$coefficients, colnames(z))
  fit$deviance <- null$deviance
  fit$dispersion <- null$dispersion
  structure(list(family = fam$name, codes = family_codes(fam), n = n,
                 rows = rows, y = y, z = z,
                 null = null, fit = fit),
            class = "velto_covariate_model")
}

check_covariate_model <- function(model, y, fam, n) {
  if (!identical(model$family, fam$name) || !identical(model$codes, family_codes(fam)) ||
      model$n != n || length(y) != n) {
    stop("covariates: this covariate-only model was fitted for other data.",
         call. = FALSE)
  }
  model
}

# Whether velto_screen() runs the adjusted screening: also for a family
# whose columns have no fits of their own, with the intercept alone.
adjusted_wanted <- function(covariates, test, missing, firth, fam) {
  !is.null(covariates) || test != "lrt" || missing != "fail" || firth == "always" ||
    !fam$columns
}

# The error for the value that kept a column from being tested: an
# infinite value (bad < 0) or, with missing = "fail", a missing one, at
# row |bad| among the rows read.
refuse_adjusted <- function(src, col, bad) {
  if (bad < 0) refuse_nonfinite(src, col, bad)
  stop(sprintf("x has missing values; the first is in column '%s', row %d. Use missing = \"omit\" (drop them column by column) or missing = \"mean\" (replace them by the column's mean), or remove them.",
               src$names[col], src$rows[bad]), call. = FALSE)
}

# The p-value of each test's statistic, as anova.glm and summary.glm refer
# them: to F and t on df residual degrees of freedom where the dispersion is
# estimated; the score statistic, scaled by the covariate-only model's
# dispersion, to chi-squared.
adjusted_p <- function(statistic, test, df, fam) {
  if (test == "score") {
    stats::pchisq(statistic, 1, lower.tail = FALSE)
  } else if (test == "wald") {
    if (family_dispersion(fam)) 2 * stats::pt(-abs(statistic), df)
    else 2 * stats::pnorm(-abs(statistic))
  } else {
    if (family_dispersion(fam)) stats::pf(statistic, 1, df, lower.tail = FALSE)
    else stats::pchisq(statistic, 1, lower.tail = FALSE)
  }
}

# The covariate-only model, fitted once per call, on velto's glm engine.
covariate_fit <- function(z, y, fam) {
  control <- stats::glm.control(epsilon = 1e-10, maxit = 100L)
  fit <- velto_glm_fit(z, y, family = fam$glm, control = control)
  as_covariate_glm(fit, attr(z, "model"), fam, control)
}

# The covariates' design with its intercept, n rows (missing values kept
# as NA): a data frame's columns expanded as model.matrix does, a numeric
# matrix's taken as they are. The attribute "model" holds what a glm object
# of it needs: the right-hand side's term labels, the factors' levels and
# the contrasts.
covariate_matrix <- function(covariates, n) {
  if (is.null(covariates)) {
    return(structure(matrix(1, n, 1L, dimnames = list(NULL, "(Intercept)")),
                     model = list(labels = character())))
  }
  if (is.data.frame(covariates)) {
    ok <- vapply(covariates, function(col) {
      is.null(dim(col)) && (is.numeric(col) || is.logical(col) ||
                              is.factor(col) || is.character(col)) &&
        (!is.object(col) || is.factor(col))
    }, logical(1))
    if (!all(ok)) {
      bad <- names(covariates)[!ok][1L]
      stop(sprintf("covariates: column '%s' is %s; covariates must be numeric, logical, factor or character columns.",
                   bad, class(covariates[[bad]])[1L]), call. = FALSE)
    }
    check_covariate_rows(nrow(covariates), n)
    if (!ncol(covariates)) return(covariate_matrix(NULL, n))
    frame <- stats::model.frame(~ ., data = covariates, na.action = stats::na.pass)
    z <- stats::model.matrix(~ ., frame)
    model <- list(labels = attr(attr(frame, "terms"), "term.labels"),
                  xlevels = stats::.getXlevels(attr(frame, "terms"), frame),
                  contrasts = attr(z, "contrasts"))
    attr(z, "assign") <- attr(z, "contrasts") <- NULL
    rownames(z) <- NULL
  } else {
    if (is.null(dim(covariates)) && (is.numeric(covariates) || is.logical(covariates)) &&
        !is.object(covariates)) {
      covariates <- matrix(covariates, ncol = 1L)
    }
    if (!is.matrix(covariates) || !(is.numeric(covariates) || is.logical(covariates)) ||
        is.object(covariates)) {
      stop(sprintf("covariates must be a numeric matrix or a data frame, not %s.",
                   if (is.matrix(covariates)) sprintf("a %s matrix", typeof(covariates))
                   else describe(covariates)), call. = FALSE)
    }
    check_covariate_rows(nrow(covariates), n)
    nm <- colnames(covariates)
    if (is.null(nm)) nm <- character(ncol(covariates))
    blank <- is.na(nm) | !nzchar(nm)
    nm[blank] <- paste0("z", seq_len(ncol(covariates)))[blank]
    z <- cbind(1, unname(covariates))
    colnames(z) <- c("(Intercept)", nm)
    model <- list(labels = ifelse(make.names(nm) == nm, nm, sprintf("`%s`", nm)))
  }
  storage.mode(z) <- "double"
  check_finite(z, "covariates", colnames(z), nan = FALSE)
  attr(z, "model") <- model
  z
}

# glm.fit's list of the covariate-only model made a "glm" object of the
# model y ~ covariates, so that print(), summary(), coef(), vcov(),
# logLik() and predict(newdata = ) read it as glm's fit.
as_covariate_glm <- function(fit, model, fam, control) {
  formula <- stats::reformulate(if (length(model$labels)) model$labels else "1",
                                response = "y")
  environment(formula) <- globalenv()
  fit$call <- call("glm", formula = formula,
                   family = call(fam$glm$family, link = fam$glm$link))
  fit$formula <- formula
  fit$terms <- stats::terms(formula)
  fit$control <- control
  fit$method <- "velto_glm_fit"
  fit$offset <- NULL
  fit$contrasts <- model$contrasts
  fit$xlevels <- if (length(model$xlevels)) model$xlevels else structure(list(), names = character())
  class(fit) <- c("glm", "lm")
  fit
}

check_covariate_rows <- function(rows, n) {
  if (rows != n) {
    stop(sprintf("covariates has %d rows but x has %d; they must match.", rows, n),
         call. = FALSE)
  }
}

# A covariate that is a combination of the intercept and the covariates
# before it leaves the models unidentified; it is named.
check_covariate_rank <- function(z) {
  decomposition <- qr(z, tol = 1e-9)
  if (decomposition$rank == ncol(z)) return(invisible())
  bad <- colnames(z)[decomposition$pivot[decomposition$rank + 1L]]
  constant <- isTRUE(all(abs(z[, bad] - z[1L, bad]) <= 1e-12 * max(1, abs(z[1L, bad]))))
  stop(sprintf("covariates: column '%s' is %s on the complete rows; remove it.",
               bad, if (constant) "constant, collinear with the intercept"
               else "collinear with the other covariates"), call. = FALSE)
}

check_response_range <- function(y, fam, rows) {
  ok <- fam$y_ok(y)
  if (!all(ok)) {
    first <- which(!ok)[1L]
    stop(sprintf("y must be %s for the %s family; %d value%s %s not (the first, %s, is element %d).",
                 fam$y_range, fam$name, sum(!ok), if (sum(!ok) > 1L) "s" else "",
                 if (sum(!ok) > 1L) "are" else "is", format(y[first]), rows[first]),
         call. = FALSE)
  }
}
