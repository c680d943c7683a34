#' Fit a generalised linear model on a matrix of predictors
#'
#' Fits one generalised linear model with an intercept on all columns of `x`,
#' with velto's native IRLS engine (the one [velto_glm_fit()] runs). The
#' result, of class `"velto_fit"`, behaves like a `glm` fit: it has
#' `print`, `summary`, `coef`, `vcov`, `confint`, `predict` (with
#' `se.fit`), `fitted`, `residuals` (of every type), `weights` (prior and
#' working), `family`, `logLik` (and so `AIC` and `BIC`), `nobs` and
#' `deviance` methods, and its numbers are those of a fully converged
#' `glm(y ~ x, family, weights = weights, offset = offset)`.
#'
#' @param x The predictors: a numeric, integer or logical matrix, a data frame
#'   of such columns, a single numeric vector, or a sparse matrix of the
#'   Matrix package (a `dgCMatrix`, or another sparse class, converted to
#'   one; see Details), or a file-backed matrix (a bigstatsr `FBM` or a
#'   file-backed or shared `big.matrix`), whose rows are streamed from its
#'   file (see [velto_stream_fit]). Column names become the
#'   coefficient names; unnamed columns are called `x1`, `x2`, ... as `glm`
#'   names the columns of a matrix term. An intercept is always added.
#' @param y The response, one value per row of `x`: for `"binomial"` 0/1,
#'   logical or a two-level factor (first level failure), or as in `glm`
#'   the proportion of successes with the numbers of trials as `weights`,
#'   or a two-column matrix `cbind(successes, failures)`; non-negative
#'   counts for `"poisson"`; positive values for `"gamma"`; for another
#'   family what its `initialize` accepts (as in [stats::glm()]).
#' @param family Any stats family object, with any of its links
#'   (`binomial(link = "probit")`, `Gamma()`, `inverse.gaussian()`,
#'   `gaussian()`, `quasipoisson()`, ...), another package's or a user's
#'   family object (run through its own R functions), a family constructor,
#'   or one of the names `"binomial"` (logit link), `"poisson"` (log link)
#'   `"gamma"` (log link) and `"gaussian"` (identity link).
#' @param tol The convergence tolerance on the deviance, `glm`'s `epsilon`
#'   (see Details); `NULL` for `1e-10`.
#' @param maxiters The largest number of solves of the weighted normal
#'   equations, the first step included (as `glm`'s `maxit`).
#' @param weights Prior weights, one non-negative number per row of `x`, as
#'   `glm`'s `weights`; rows of weight zero are left out of the fit (and of
#'   `nobs` and the degrees of freedom). `NULL` for weights of 1.
#' @param threads `NULL` (the default) for the process's OpenMP setting
#'   (`OMP_NUM_THREADS`, or the runtime's choice), or the number of OpenMP
#'   threads this call uses. The process's setting is put back when the call
#'   ends, so other packages' OpenMP code does not see it.
#' @param offset A known part of the linear predictor, one number per row of
#'   `x` (for example `log(exposure)` in a Poisson rate model), as `glm`'s
#'   `offset`. `NULL` for none.
#' @param workers,shards For a file-backed `x`: a cluster of the parallel
#'   package or `"future"` (the workers of the current future plan) to fit
#'   on, each reading its shards of rows from the file, and the number of
#'   row shards (by default one per worker); see [velto_stream_fit].
#'
#' @details
#' **The fit** is `glm.fit`'s iteration (its start from the data, Fisher
#' scoring, its halving of steps that leave the family's valid range) on
#' velto's engine, but it goes further than `glm`'s default stopping point.
#' It stops when both the relative change of deviance,
#' \eqn{|D_{new} - D_{old}| / (|D_{new}| + 0.1)}, is below `tol` and the
#' last step of the coefficients, measured in the information's own metric
#' (\eqn{d' X' W X d}), is below `1e-20 * (|D| + 0.1)`. The second rule
#' matters for links that are not canonical (Gamma with the log link, for
#' instance), whose Fisher scoring converges only linearly, so that `glm`'s
#' rule at its default `epsilon = 1e-8` stops while the coefficients still
#' move by about `1e-5` relative. The covariance matrix is then evaluated at
#' the final coefficients (`glm` takes it from the weights of its last
#' solve, one step before): coefficients and standard errors agree with a
#' `glm` iterated to `epsilon = 1e-14` to about `1e-7` relative or better.
#' The dispersion is 1 for the binomial and Poisson families, otherwise
#' the Pearson estimate `summary.glm` reports.
#'
#' **Convergence.** `converged` is `TRUE` only when both rules were met
#' within `maxiters` solves; otherwise a warning says so. As `glm`, the fit
#' warns when fitted probabilities of 0 or 1 (binomial) or fitted rates of 0
#' (Poisson) occurred, and when a step had to be halved.
#'
#' **Aliased columns.** A column of `x` that is linearly dependent on the
#' intercept and the columns before it (at `glm`'s tolerance) gets an `NA`
#' coefficient, with `NA` in its row and column of `vcov`, as `glm` reports
#' it; `rank` counts the other coefficients, and a warning names the column.
#'
#' **Missing values** are dropped as `glm`'s default `na.omit` does: rows with
#' `NA` in `x`, `y`, `weights` or `offset` are left out, and `na.action`
#' records them. `Inf`, `-Inf` and `NaN` are errors.
#'
#' **Sparse x.** A `dgCMatrix` (other sparse classes are converted to one) is
#' read where it lies: each step forms the normal equations from its
#' non-zeros through a row-wise copy made once per fit, at a cost of the sum
#' over rows of the squared number of non-zeros per row, and the intercept
#' enters as column sums, never as a dense column. The covariance is the
#' inverse of the information at the final coefficients (a dense design's
#' comes from a QR of it). Results equal the dense fit's to about 1e-10. A
#' stored `NA`, `NaN` or `Inf` is an error: a sparse x must be complete.
#' `predict(newdata = )` needs a dense `newdata`.
#'
#' **Threads.** The normal equations are formed on OpenMP threads, as many
#' as `OMP_NUM_THREADS` (set before R starts) allows. The work is cut by the
#' size of the design alone, so the thread count never changes a result. In
#' a forked worker (`parallel::mclapply()`, a multicore plan) velto runs on
#' one thread; see [velto_screen()].
#'
#' @return An object of class `"velto_fit"`, a list with `coefficients`
#'   (named, intercept first, `NA` where aliased), `vcov` (with dimnames),
#'   `cov.unscaled` (`vcov` before scaling by the dispersion), `se`,
#'   `deviance`, `null.deviance`, `df.residual`, `df.null`, `dispersion`
#'   (1, or the Pearson estimate), `iter` (solves performed), `converged`,
#'   `aic`, `rank`, `family` (the stats family object), `call`, `nobs` (rows
#'   of positive weight used), `na.action` (`NULL` when no row was dropped),
#'   `tol`, `maxiters`, and on the rows kept, as `glm` names them:
#'   `fitted.values`, `linear.predictors`, `residuals` (the working
#'   residuals), `weights` (the working weights, at the final
#'   coefficients), `prior.weights` and `y` (for a binomial count matrix,
#'   the trials and the proportions of successes), `offset`, and `x` (the
#'   columns of `x` used, without the intercept).
#' @seealso [velto_screen()] for one small model per column;
#'   [summary.velto_fit()], [predict.velto_fit()],
#'   [residuals.velto_fit()], [confint.velto_fit()],
#'   [logLik.velto_fit()].
#' @examples
#' x <- as.matrix(infert[, c("age", "parity", "induced", "spontaneous")])
#' fit <- velto_fit(x, infert$case, family = "binomial")
#' fit
#' coef(fit) - coef(glm(infert$case ~ x, family = binomial))
#'
#' velto_fit(warpbreaks$tension == "L", warpbreaks$breaks, family = poisson())
#' velto_fit(trees[, c("Girth", "Height")], trees$Volume, Gamma(link = "log"))
#'
#' # A Poisson rate model: claims per policy holder.
#' ins <- MASS::Insurance
#' x <- model.matrix(~ District + Group + Age, ins)[, -1]
#' velto_fit(x, ins$Claims, poisson(), offset = log(ins$Holders))
#'
#' # Binomial proportions with the numbers of trials as weights, or counts.
#' x <- model.matrix(~ agegp + tobgp + alcgp, esoph)[, -1]
#' n <- esoph$ncases + esoph$ncontrols
#' velto_fit(x, esoph$ncases / n, "binomial", weights = n)
#' velto_fit(x, cbind(esoph$ncases, esoph$ncontrols), "binomial")
#' @export
velto_fit <- function(x, y, family = "binomial", tol = NULL, maxiters = 50L,
                      weights = NULL, offset = NULL, workers = NULL,
                      shards = NULL, threads = NULL) {
  call <- match.call()
  old <- set_threads(threads)
  on.exit(restore_threads(old), add = TRUE)
  fam <- resolve_family(family, "fit")
  tol <- if (is.null(tol)) 1e-10 else check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  if (!is.null(workers)) {
    if (!is_stream_x(x)) {
      stop("workers takes a file-backed x (an FBM or a file-backed or shared big.matrix), whose rows the workers read from its file.",
           call. = FALSE)
    }
    out <- shard_fit(x, as_response(y, fam), weights, offset, fam$glm,
                     list(epsilon = tol, maxit = maxiters), TRUE, workers,
                     shards, call, added_intercept = TRUE,
                     step_epsilon = fit_step_epsilon)
    out$maxiters <- maxiters
    return(out)
  }
  if (is_stream_x(x)) {
    return(stream_velto_fit(x, y, fam, tol, maxiters, weights, offset, call))
  }
  d <- prepare_inputs(x, y, fam, na_drop = TRUE, weights = weights,
                      offset = offset)
  # The weights glm's binomial initialize makes of cbind(successes, failures).
  trials <- if (is.matrix(d$y)) rowSums(d$y) else 1
  used <- sum(d$weights * trials > 0)
  rank <- ncol(d$x) + 1L
  if (used <= rank) {
    stop(sprintf("x has %d complete row%s%s for %d coefficients; velto_fit needs more rows than coefficients.",
                 used, if (used == 1L) "" else "s",
                 if (any(d$weights * trials == 0)) " of positive weight" else "", rank),
         call. = FALSE)
  }
  names_coef <- c("(Intercept)", d$names)
  design <- cbind(1, d$x)
  colnames(design) <- names_coef
  fit <- withCallingHandlers(
    glm_fit_engine(design, d$y, d$weights, NULL, NULL, NULL, d$offset,
                   fam$glm, list(epsilon = tol, maxit = maxiters),
                   intercept = TRUE, singular.ok = TRUE,
                   step_epsilon = fit_step_epsilon, with_qr = FALSE,
                   newton = TRUE),
    warning = function(w) {
      msg <- conditionMessage(w)
      msg <- if (startsWith(msg, "glm.fit: algorithm did not converge")) {
        sprintf("velto_fit: the fit did not converge within maxiters = %d solves.",
                maxiters)
      } else sub("^glm.fit:", "velto_fit:", msg)
      warning(msg, call. = FALSE)
      invokeRestart("muffleWarning")
    })
  beta <- fit$coefficients
  kept <- fit$pivot[seq_len(fit$rank)]
  if (fit$rank < rank) {
    many <- rank - fit$rank > 1L
    warning(sprintf("velto_fit: %s %s %s aliased with the columns before %s; %s NA, as glm reports.",
                    if (many) "columns" else "column",
                    paste0("'", names_coef[-kept], "'", collapse = ", "),
                    if (many) "are" else "is", if (many) "them" else "it",
                    if (many) "their coefficients are" else "its coefficient is"),
            call. = FALSE)
  }
  # With an offset, the null model is a fit of its own, as glm makes it.
  nulldev <- fit$null.deviance
  if (any(d$offset != 0)) {
    nulldev <- glm_fit_engine(design[, 1L, drop = FALSE], d$y, d$weights, NULL,
                              NULL, fit$fitted.values, d$offset, fam$glm,
                              list(epsilon = tol, maxit = maxiters),
                              intercept = TRUE, singular.ok = TRUE,
                              step_epsilon = fit_step_epsilon,
                              with_qr = FALSE, newton = TRUE)$deviance
  }
  # The working weights and the covariance at the final coefficients (glm's
  # come from the weights of its last solve, one step before them). y and
  # the prior weights are those the family's initialize made (a binomial
  # count matrix becomes proportions, its trials weights), as glm keeps them.
  f <- fam$glm
  eta <- fit$linear.predictors
  mu <- fit$fitted.values
  y <- fit$y
  prior <- fit$prior.weights
  good <- prior > 0
  w <- prior * f$mu.eta(eta)^2 / f$variance(mu)
  df_res <- used - fit$rank
  dispersion <- if (!estimates_dispersion(f)) 1
                else if (df_res > 0) {
                  sum((prior * (y - mu)^2 / f$variance(mu))[good]) / df_res
                } else NaN
  # From the QR of sqrt(w) X, as glm's: the normal equations would square
  # the condition number of the design.
  unscaled <- matrix(NA_real_, rank, rank, dimnames = list(names_coef, names_coef))
  if (fit$rank > 0L && is_sparse_x(design)) {
    unscaled[kept, kept] <- sparse_unscaled(design, w, good, kept)
  } else if (fit$rank > 0L) {
    q <- glm_qr(design, w, numeric(length(w)), as.integer(good), fit$pivot, NULL)
    r <- q$qr[seq_len(fit$rank), seq_len(fit$rank), drop = FALSE]
    unscaled[kept, kept] <- chol2inv(r)
  }
  vc <- dispersion * unscaled
  converged <- fit$converged && all(is.finite(beta[kept]))

  structure(list(
    coefficients = beta, vcov = vc, cov.unscaled = unscaled,
    se = stats::setNames(sqrt(diag(vc)), names_coef),
    deviance = fit$deviance, null.deviance = nulldev,
    df.residual = df_res, df.null = fit$df.null, dispersion = dispersion,
    iter = fit$iter, converged = converged, aic = fit$aic, rank = fit$rank,
    family = f, call = call, nobs = used, na.action = d$omitted,
    tol = tol, maxiters = maxiters,
    fitted.values = mu, linear.predictors = eta, residuals = fit$residuals,
    weights = w, prior.weights = prior, y = y, offset = d$offset, x = d$x
  ), class = "velto_fit")
}

# The rule velto_fit adds to glm's: the last step's squared length in the
# information's metric below 1e-20 of the deviance, so that the coefficients
# stand within about 1e-10 standard errors of the maximum (glm's rule alone
# stops a linearly converging fit, Gamma with the log link say, while they
# still move by far more).
fit_step_epsilon <- 1e-20

estimates_dispersion <- function(family) {
  !family$family %in% c("binomial", "poisson")
}

# The dispersion summary and predict use: the fit's, or one given.
fit_dispersion <- function(object, dispersion) {
  if (is.null(dispersion)) return(object$dispersion)
  if (!is.numeric(dispersion) || length(dispersion) != 1L ||
      !is.finite(dispersion) || dispersion <= 0) {
    stop(sprintf("dispersion must be NULL or a single positive number, not %s.",
                 show_value(dispersion)), call. = FALSE)
  }
  as.double(dispersion)
}

family_label <- function(object) {
  sprintf("%s(link = \"%s\")", object$family$family, object$family$link)
}

#' Print and summarise a velto fit
#'
#' `print` shows the call, the coefficients and the deviances; `summary` adds
#' the coefficient table of `summary.glm`: estimate, standard error, z value
#' (binomial, Poisson, or a dispersion given) or t value (families whose
#' dispersion is estimated, on the residual degrees of freedom) and its
#' two-sided p-value, with the dispersion used.
#'
#' @param x,object A `"velto_fit"` fit from [velto_fit()], or its summary.
#' @param dispersion The dispersion to use; `NULL` for the fit's (1 for the
#'   binomial and Poisson families, otherwise the Pearson estimate), as
#'   `summary.glm` takes it.
#' @param digits Significant digits to print.
#' @param signif.stars Whether to mark p-values with stars.
#' @param ... Passed on to [stats::printCoefmat()] when printing a summary;
#'   unused otherwise.
#' @return `summary` returns an object of class `"summary.velto_fit"` with
#'   the components of `summary.glm`'s: `coefficients` (the table, one row
#'   per coefficient that is not aliased), `aliased` (a named logical
#'   vector), `dispersion`, `df` (the rank, the residual degrees of freedom
#'   and the number of coefficients), `cov.unscaled` and `cov.scaled`
#'   (without the aliased coefficients), `deviance.resid`, `deviance`,
#'   `null.deviance`, `df.residual`, `df.null`, `aic`, `iter`, `call` and
#'   `family`, and besides them `converged`, `maxiters` and `na.action`.
#'   The `print` methods return their argument invisibly.
#' @examples
#' fit <- velto_fit(infert[, c("age", "parity", "induced", "spontaneous")],
#'                  infert$case, "binomial")
#' print(fit)
#' s <- summary(fit)
#' s
#' s$coefficients[, "Pr(>|z|)"]
#' s$cov.scaled
#' @export
summary.velto_fit <- function(object, dispersion = NULL, ...) {
  # As summary.glm: a dispersion given is known, so the tests are z tests.
  estimated <- is.null(dispersion) && estimates_dispersion(object$family)
  dispersion <- fit_dispersion(object, dispersion)
  aliased <- is.na(object$coefficients)
  est <- object$coefficients[!aliased]
  unscaled <- object$cov.unscaled[!aliased, !aliased, drop = FALSE]
  scaled <- dispersion * unscaled
  se <- sqrt(diag(scaled))
  stat <- est / se
  kind <- if (estimated) "t" else "z"
  p <- if (estimated) 2 * stats::pt(-abs(stat), object$df.residual)
       else 2 * stats::pnorm(-abs(stat))
  tab <- cbind(est, se, stat, p)
  dimnames(tab) <- list(names(est), c("Estimate", "Std. Error",
                                      paste(kind, "value"),
                                      sprintf("Pr(>|%s|)", kind)))
  keep <- c("call", "family", "deviance", "aic", "df.residual",
            "null.deviance", "df.null", "iter", "converged", "na.action",
            "maxiters")
  structure(c(object[keep], list(
    deviance.resid = stats::residuals(object, type = "deviance"),
    coefficients = tab, aliased = aliased, dispersion = dispersion,
    df = c(object$rank, object$df.residual, length(aliased)),
    cov.unscaled = unscaled, cov.scaled = scaled
  )), class = "summary.velto_fit")
}

#' @rdname summary.velto_fit
#' @export
print.summary.velto_fit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    signif.stars = getOption("show.signif.stars"),
                                    ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  tab <- x$coefficients
  if (any(x$aliased)) {
    cat("Coefficients: (", sum(x$aliased),
        " not defined because of singularities)\n", sep = "")
    tab <- matrix(NA_real_, length(x$aliased), ncol(tab),
                  dimnames = list(names(x$aliased), colnames(tab)))
    tab[!x$aliased, ] <- x$coefficients
  } else cat("Coefficients:\n")
  stats::printCoefmat(tab, digits = digits,
                      signif.stars = signif.stars, na.print = "NA", ...)
  cat(sprintf("\n(Dispersion parameter for %s family taken to be %s)\n\n",
              x$family$family, format(x$dispersion)))
  print_deviances(x, digits)
  cat("AIC: ", format(x$aic, digits = max(4L, digits + 1L)), "\n\n", sep = "")
  cat("Number of iterations: ", x$iter,
      if (!x$converged) sprintf(" (not converged within maxiters = %d)",
                                x$maxiters), "\n\n", sep = "")
  invisible(x)
}

print_deviances <- function(x, digits) {
  cat(apply(cbind(paste(format(c("Null", "Residual"), justify = "right"),
                        "deviance:"),
                  format(c(x$null.deviance, x$deviance),
                         digits = max(5L, digits + 1L)),
                  " on",
                  format(c(x$df.null, x$df.residual)), " degrees of freedom\n"),
              1L, paste, collapse = " "), sep = "")
  if (length(x$na.action)) {
    cat("  (", length(x$na.action),
        " observation", if (length(x$na.action) > 1L) "s", " deleted due to missingness)\n",
        sep = "")
  }
}

# A fit as print.glm prints it, from the call to the AIC; `note` follows
# the family's name.
print_fit <- function(x, digits, note = "") {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Family: ", family_label(x), note, "\n\n", sep = "")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\nDegrees of Freedom: ", x$df.null, " Total (i.e. Null);  ",
      x$df.residual, " Residual\n", sep = "")
  print_deviances(x, digits)
  cat("AIC: ", format(signif(x$aic, max(4L, digits + 1L))), "\n", sep = "")
}

#' @rdname summary.velto_fit
#' @export
print.velto_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit(x, digits)
  if (!x$converged) cat("(not converged within maxiters = ", x$maxiters, ")\n", sep = "")
  invisible(x)
}

#' Coefficients and their covariance matrix
#'
#' @param object A `"velto_fit"` fit from [velto_fit()].
#' @param ... Unused.
#' @return `coef`: the named coefficients, intercept first. `vcov`: their
#'   covariance matrix with dimnames, scaled by the dispersion (the Gamma
#'   Pearson estimate), as `vcov.glm` gives it.
#' @examples
#' fit <- velto_fit(trees[, c("Girth", "Height")], trees$Volume, "gamma")
#' coef(fit)
#' vcov(fit)
#' @export
coef.velto_fit <- function(object, ...) object$coefficients

#' @rdname coef.velto_fit
#' @export
vcov.velto_fit <- function(object, ...) object$vcov

#' Wald confidence intervals for the coefficients
#'
#' Intervals estimate +/- a normal quantile times the standard error, as
#' [stats::confint.default()] computes them for a `glm` fit.
#'
#' @param object A `"velto_fit"` fit from [velto_fit()].
#' @param parm Coefficients to give intervals for, by name or position; all by
#'   default.
#' @param level The confidence level.
#' @param ... Unused.
#' @return A matrix with one row per coefficient and columns for the lower
#'   and upper limits, labelled in percent.
#' @examples
#' fit <- velto_fit(warpbreaks$tension == "L", warpbreaks$breaks, "poisson")
#' confint(fit)
#' confint(fit, "x1", level = 0.9)
#' @export
confint.velto_fit <- function(object, parm, level = 0.95, ...) {
  est <- object$coefficients
  if (missing(parm)) parm <- names(est)
  else if (is.numeric(parm)) parm <- names(est)[parm]
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  q <- stats::qnorm(a)
  ci <- array(NA_real_, dim = c(length(parm), 2L),
              dimnames = list(parm, paste(format(100 * a, trim = TRUE,
                                                  scientific = FALSE,
                                                  digits = 3L), "%")))
  ci[] <- est[parm] + object$se[parm] %o% q
  ci
}

#' Predictions from a velto fit
#'
#' As [stats::predict.glm()]: the linear predictor or the fitted mean, and
#' with `se.fit = TRUE` their standard errors, from the covariance of the
#' coefficients (on the response scale by the delta method, the standard
#' error of the link times `|d mu / d eta|`).
#'
#' @param object A `"velto_fit"` fit from [velto_fit()].
#' @param newdata A matrix or data frame of predictors. Its columns are
#'   matched to the coefficients by name when it has all of them, otherwise by
#'   position (it must then have as many columns as the fit). Left out, the
#'   fitted rows are predicted.
#' @param type `"link"` for the linear predictor, `"response"` for the fitted
#'   mean (probability, rate or mean).
#' @param se.fit Whether to return standard errors too.
#' @param dispersion The dispersion the standard errors use; `NULL` for the
#'   fit's, as in [summary.velto_fit()].
#' @param offset For `newdata`, its offset, one number per row (or one for
#'   all); `NULL` for none. The fitted rows carry the fit's own offset.
#' @param ... Unused.
#' @return With `se.fit = FALSE`, a numeric vector with one prediction per
#'   row of `newdata`; rows with missing predictors give `NA`. With `se.fit =
#'   TRUE`, as `predict.glm`, a list of `fit` (those predictions), `se.fit`
#'   (their standard errors) and `residual.scale` (the square root of the
#'   dispersion).
#' @examples
#' x <- as.matrix(infert[, c("age", "parity", "induced", "spontaneous")])
#' fit <- velto_fit(x, infert$case, "binomial")
#' predict(fit, x[1:3, ], type = "response")
#' predict(fit, x[1:3, ], type = "response", se.fit = TRUE)
#' @export
predict.velto_fit <- function(object, newdata = NULL,
                              type = c("link", "response"), se.fit = FALSE,
                              dispersion = NULL, offset = NULL, ...) {
  type <- match.arg(type)
  if (!is.logical(se.fit) || length(se.fit) != 1L || is.na(se.fit)) {
    stop(sprintf("se.fit must be TRUE or FALSE, not %s.", show_value(se.fit)),
         call. = FALSE)
  }
  if (is.null(newdata)) {
    if (!se.fit) {
      return(if (type == "link") object$linear.predictors else object$fitted.values)
    }
    nd <- object$x
    eta <- object$linear.predictors
  } else {
    nd <- as_design(newdata)
    nd <- structure(nd$x, dimnames = list(NULL, nd$names))
    vars <- names(object$coefficients)[-1L]
    if (all(vars %in% colnames(nd))) {
      nd <- nd[, vars, drop = FALSE]
    } else if (ncol(nd) != length(vars)) {
      stop(sprintf("newdata has %d columns, the fit %d (%s); give the fit's columns by name or in order.",
                   ncol(nd), length(vars), paste(vars, collapse = ", ")),
           call. = FALSE)
    }
    beta <- object$coefficients
    beta[is.na(beta)] <- 0  # aliased columns, as predict.glm drops them
    eta <- drop(nd %*% beta[-1L]) + beta[[1L]]
    if (!is.null(offset)) eta <- eta + offset
  }
  fit <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(fit)
  dispersion <- fit_dispersion(object, dispersion)
  kept <- !is.na(object$coefficients)
  design <- cbind(1, nd)[, kept, drop = FALSE]
  vc <- dispersion * object$cov.unscaled[kept, kept, drop = FALSE]
  se <- sqrt(rowSums((design %*% vc) * design))
  if (type == "response") se <- se * abs(object$family$mu.eta(eta))
  list(fit = fit, se.fit = se, residual.scale = sqrt(dispersion))
}

#' Residuals, weights and family of a velto fit
#'
#' As for a `glm` fit: `residuals` gives the residuals of every type
#' [stats::residuals.glm()] gives, `weights` the prior or the working
#' weights, `family` the family object; [stats::fitted()] gives the fitted
#' means. All are on the rows used (those with missing values dropped), and
#' the working weights and residuals are those at the final coefficients.
#'
#' @param object A `"velto_fit"` fit from [velto_fit()].
#' @param type For `residuals`: `"deviance"` (signed square roots of the
#'   deviance contributions), `"pearson"` (\eqn{(y - \mu) \sqrt{w} /
#'   \sqrt{V(\mu)}}), `"working"` (\eqn{(y - \mu) / (d\mu / d\eta)}),
#'   `"response"` (\eqn{y - \mu}) or `"partial"` (the working residuals plus
#'   each column's centred contribution to the linear predictor, a matrix
#'   with a column per predictor). For `weights`: `"prior"` (the weights
#'   given; for a binomial count matrix the numbers of trials) or
#'   `"working"` (the IRLS weights at the final coefficients).
#' @param ... Unused.
#' @return `residuals`, `weights`: a numeric vector with one value per row
#'   used (for partial residuals a matrix). `family`: the stats family
#'   object.
#' @examples
#' x <- model.matrix(~ agegp + alcgp, esoph)[, -1]
#' n <- esoph$ncases + esoph$ncontrols
#' fit <- velto_fit(x, esoph$ncases / n, "binomial", weights = n)
#' head(residuals(fit))
#' head(residuals(fit, "pearson"))
#' head(weights(fit, "working"))
#' family(fit)
#' @export
residuals.velto_fit <- function(object,
                                type = c("deviance", "pearson", "working",
                                         "response", "partial"), ...) {
  type <- match.arg(type)
  y <- object$y
  mu <- object$fitted.values
  wts <- object$prior.weights
  res <- switch(type,
    deviance = {
      d <- sqrt(pmax(object$family$dev.resids(y, mu, wts), 0))
      ifelse(y > mu, d, -d)
    },
    pearson = (y - mu) * sqrt(wts) / sqrt(object$family$variance(mu)),
    working = object$residuals,
    response = y - mu,
    partial = object$residuals + partial_terms(object))
  stats::naresid(object$na.action, res)
}

# Each column's contribution to the linear predictor, centred at its mean
# over the rows used, as predict.glm(type = "terms") gives it for a model
# whose every column is a term; zero for an aliased column.
partial_terms <- function(object) {
  beta <- object$coefficients[-1L]
  beta[is.na(beta)] <- 0
  x <- object$x
  terms <- sweep(x, 2L, colMeans(x)) * rep(beta, each = nrow(x))
  dimnames(terms) <- list(NULL, names(beta))
  terms
}

#' @rdname residuals.velto_fit
#' @export
weights.velto_fit <- function(object, type = c("prior", "working"), ...) {
  type <- match.arg(type)
  stats::naresid(object$na.action,
                 if (type == "prior") object$prior.weights else object$weights)
}

#' @rdname residuals.velto_fit
#' @export
family.velto_fit <- function(object, ...) object$family

#' Log-likelihood, deviance and number of observations
#'
#' `logLik` follows `glm`'s conventions, so [stats::AIC()] and [stats::BIC()]
#' give `glm`'s values: for the Gamma family the likelihood is taken at the
#' dispersion deviance / n, and the dispersion counts as a parameter. Its
#' `nobs`, which `BIC` uses, is `nobs()`, the rows of positive weight (as
#' `nobs()` of a `glm` fit; `logLik` of a `glm` fit counts rows of weight
#' zero too).
#'
#' @param object A `"velto_fit"` fit from [velto_fit()].
#' @param ... Unused.
#' @return `logLik`: an object of class `"logLik"` with attributes `df` and
#'   `nobs`. `deviance`: the residual deviance. `nobs`: the number of rows
#'   used, after dropping missing values and rows of weight zero.
#' @examples
#' fit <- velto_fit(trees[, c("Girth", "Height")], trees$Volume, "gamma")
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' c(deviance = deviance(fit), nobs = nobs(fit))
#' @export
logLik.velto_fit <- function(object, ...) {
  df <- object$rank
  # glm counts the dispersion as a parameter for these families only.
  if (object$family$family %in% c("gaussian", "Gamma", "inverse.gaussian")) {
    df <- df + 1
  }

  structure(df - object$aic / 2, df = df, nobs = object$nobs, class = "logLik")
}

#' @rdname logLik.velto_fit
#' @export
deviance.velto_fit <- function(object, ...) object$deviance

#' @rdname logLik.velto_fit
#' @export
nobs.velto_fit <- function(object, ...) object$nobs
