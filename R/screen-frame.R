# The one assembler of a screening's result data frame, for every route of
# the plan (see screen_plan()): the engine's numbers by name in `rows`, the
# screened part of x in `src`, and in `info` the null deviance (unadjusted)
# or the covariate-only model (adjusted) and the tolerance the fits used.
# Unadjusted rows are intercept, slope, deviance, dispersion (NULL where it
# is fixed at 1), statistic, iterations and converged; adjusted rows are the
# engine's matrix (adjusted_columns). The p-values, warnings and attributes
# are formed here and only here.
screen_frame <- function(plan, src, rows, info) {
  fam <- plan$family
  maxiters <- plan$maxiters
  if (plan$route == "adjusted") return(adjusted_frame(plan, src, rows, info))
  n <- src$n
  out <- data.frame(column = src$names, intercept = rows$intercept,
                    slope = rows$slope, deviance = rows$deviance,
                    stringsAsFactors = FALSE)
  if (!is.null(rows$dispersion)) {
    # An estimated dispersion: F on 1 and n - 2 degrees of freedom.
    out$dispersion <- rows$dispersion
    out$statistic <- rows$statistic
    out$p.value <- stats::pf(out$statistic, 1, n - 2, lower.tail = FALSE)
    out$log10p <- log10_p("lrt", out$statistic, n - 2, fam)
  } else {
    out$statistic <- rows$statistic
    out$p.value <- stats::pchisq(out$statistic, 1, lower.tail = FALSE)
    out$log10p <- log10_p("lrt", out$statistic, Inf, fam)
  }
  out$iterations <- as.integer(rows$iterations)
  out$converged <- as.logical(rows$converged)
  warn_unconverged(out$column, out$converged | is.na(out$slope), maxiters)
  structure(out, null.deviance = info$nulldev, nobs = n, family = fam$name,
            tol = info$tol, maxiters = maxiters)
}

adjusted_frame <- function(plan, src, res, info) {
  fam <- plan$family
  test <- plan$test
  maxiters <- plan$maxiters
  model <- info$model
  value <- function(name) unname(res[, name])
  df <- value("nobs") - ncol(model$z) - 1L
  statistic <- value("statistic")
  out <- data.frame(column = src$names, estimate = value("estimate"),
                    std.error = value("std.error"), statistic = statistic,
                    p.value = adjusted_p(statistic, test, df, fam),
                    log10p = log10_p(test, statistic, df, fam),
                    nobs = as.integer(value("nobs")),
                    converged = value("converged") != 0,
                    stringsAsFactors = FALSE)
  if (fam$separable) out$firth <- value("firth") != 0
  separated <- value("separated") != 0
  warn_unconverged(out$column, out$converged | separated | is.na(out$statistic),
                   maxiters)
  separated <- which(separated)
  if (length(separated)) {
    warning(sprintf("fitted probabilities numerically 0 or 1 occurred in the fit of %d column%s (the first: '%s'): separation, the estimate is no maximum; firth = \"fallback\" fits such columns by Firth's method.",
                    length(separated), if (length(separated) > 1L) "s" else "",
                    out$column[separated[1L]]), call. = FALSE)
  }
  structure(out, covariate.fit = model$fit, dropped = model$n - length(model$rows),
            nobs = length(model$rows), family = fam$name, test = test,
            tol = info$tol, maxiters = maxiters)
}
