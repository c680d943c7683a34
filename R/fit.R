#' Fit a logistic, Poisson or Gamma regression
#'
#' Fits one generalised linear model with an intercept on all columns of `x`,
#' in velto's native Newton-Raphson (Fisher scoring) core. The result behaves
#' like a `glm` fit: it has `print`, `summary`, `coef`, `vcov`, `confint`,
#' `predict`, `logLik` (and so `AIC` and `BIC`), `nobs` and `deviance`
#' methods, and on ordinary data its numbers agree with
#' `glm(y ~ x, family = ...)` to about six significant digits or better.
#'
#' @param x The predictors: a numeric, integer or logical matrix, a data frame
#'   of such columns, or a single numeric vector. Column names become the
#'   coefficient names; unnamed columns are called `x1`, `x2`, ... as `glm`
#'   names the columns of a matrix term. An intercept is always added.
#' @param y The response, one value per row of `x`: 0/1, logical or a
#'   two-level factor (first level failure) for `"binomial"`; non-negative
#'   counts for `"poisson"`; positive values for `"gamma"`.
#' @param family `"binomial"` (logit link), `"poisson"` (log link) or
#'   `"gamma"` (log link), or the matching family object `binomial()`,
#'   `poisson()` or `Gamma(link = "log")`. Other families and links are refused.
#' @param tol The convergence tolerance, or `NULL` for the family's default
#'   (see Details). Its meaning differs by family.
#' @param maxiters The largest number of solves of the weighted normal
#'   equations, the first step included (as `glm`'s `maxit`).
#'
#' @details
#' **Stopping rules and defaults.** Each family has its own rule, chosen so
#' that the defaults reproduce a fully converged `glm` on ordinary data:
#' \tabular{lll}{
#'   family \tab rule: stop when \tab default `tol` \cr
#'   binomial \tab \eqn{|L_{new} - L_{old}| / (|L_{old}| + 0.1) < tol}, \eqn{L} the negative log-likelihood \tab `1e-8` \cr
#'   poisson \tab \eqn{|D_{new} - D_{old}| \le tol}, \eqn{D} the deviance \tab `1e-8 * (null deviance + 0.1)` \cr
#'   gamma \tab \eqn{|D_{new} - D_{old}| / (|D_{new}| + 0.1) < tol} \tab `1e-12`
#' }
#' The binomial rule is `glm`'s (on half the deviance). The Poisson default
#' puts `glm`'s relative rule into the absolute terms of the native test.
#' The Gamma fit converges linearly rather than quadratically (its working
#' weights are all 1), so its default is tighter than `glm`'s `1e-8`, which
#' leaves `glm`'s own Gamma coefficients about `1e-5` short of convergence.
#' `maxiters` defaults to 50, twice `glm`'s `maxit`.
#'
#' **Convergence.** `converged` is read from each family's iteration counter:
#' binomial and Poisson fits converged when they stopped before reaching
#' `maxiters` solves (and, for Poisson, with a finite deviance); a Gamma fit
#' when a pass met `tol`. A binomial or Poisson fit that met `tol` on exactly
#' its last allowed solve cannot be told apart from one that the limit
#' stopped, and is reported as not converged; with `maxiters = 1` no fit is
#' reported as converged. A warning, as `glm` gives, says when the fit did not
#' converge, and when fitted probabilities of 0 or 1 (binomial) or fitted
#' rates of 0 (Poisson) occurred.
#'
#' **Missing values** are dropped as `glm`'s default `na.omit` does: rows with
#' `NA` in `x` or `y` are left out, and `na.action` records them. `Inf`, `-Inf`
#' and `NaN` are errors. Collinear columns are not detected; the fit then
#' warns that its covariance matrix is not positive.
#'
#' **Threads.** The binomial and Poisson fits form their normal equations on
#' OpenMP threads, as many as `OMP_NUM_THREADS` (set before R starts) allows.
#' The work is cut by the size of the design alone, so the thread count
#' never changes a result. In a forked worker (`parallel::mclapply()`, a
#' multicore plan) velto runs on one thread; see [velto_screen()].
#'
#' @return An object of class `"velto_glm"`, a list with `coefficients`
#'   (named, intercept first), `vcov` (with dimnames), `se`, `deviance`,
#'   `null.deviance`, `df.residual`, `df.null`, `dispersion` (1, or the Gamma
#'   Pearson estimate), `iter` (solves performed), `converged`, `aic`, `rank`,
#'   `family` (the stats family object), `call`, `nobs`, `na.action` (`NULL`
#'   when no row was dropped), `tol`, `maxiters`, `fitted.values` and
#'   `linear.predictors`.
#' @seealso [velto_screen()] for one small model per column;
#'   [summary.velto_glm()], [predict.velto_glm()], [confint.velto_glm()],
#'   [logLik.velto_glm()].
#' @examples
#' x <- as.matrix(infert[, c("age", "parity", "induced", "spontaneous")])
#' fit <- velto_fit(x, infert$case, family = "binomial")
#' fit
#' coef(fit) - coef(glm(infert$case ~ x, family = binomial))
#'
#' velto_fit(warpbreaks$tension == "L", warpbreaks$breaks, family = poisson())
#' velto_fit(trees[, c("Girth", "Height")], trees$Volume, Gamma(link = "log"))
#' @export
velto_fit <- function(x, y, family = "binomial", tol = NULL, maxiters = 50L) {
  call <- match.call()
  fam <- resolve_family(family)
  if (!is.null(tol)) tol <- check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  d <- prepare_inputs(x, y, fam, na_drop = TRUE)
  n <- nrow(d$x)
  rank <- ncol(d$x) + 1L
  if (n <= rank) {
    stop(sprintf("x has %d complete row%s for %d coefficients; velto_fit needs more rows than coefficients.",
                 n, if (n == 1L) "" else "s", rank), call. = FALSE)
  }
  nulldev <- null_deviance(d$y, fam)
  if (is.null(tol)) tol <- fam$fit_tol(nulldev)
  limit <- fam$fit_limit(maxiters)
  raw <- fam$fit(d$x, d$y, tol, limit)
  res <- fam$fit_result(raw, limit)

  names_coef <- c("(Intercept)", d$names)
  beta <- stats::setNames(raw$coefficients, names_coef)
  vc <- raw$vcov
  dimnames(vc) <- list(names_coef, names_coef)
  eta <- drop(d$x %*% beta[-1L]) + beta[[1L]]
  mu <- fam$glm$linkinv(eta)
  ones <- rep(1, n)
  aic <- fam$glm$aic(d$y, ones, mu, ones, res$deviance) + 2 * rank
  converged <- res$converged && all(is.finite(beta))

  if (!converged) {
    warning(sprintf("velto_fit: the fit did not converge within maxiters = %d solves.",
                    maxiters), call. = FALSE)
  }
  eps <- 10 * .Machine$double.eps
  if (fam$name == "binomial" && any(mu > 1 - eps | mu < eps)) {
    warning("velto_fit: fitted probabilities numerically 0 or 1 occurred",
            call. = FALSE)
  }
  if (fam$name == "poisson" && any(mu < eps)) {
    warning("velto_fit: fitted rates numerically 0 occurred", call. = FALSE)
  }
  if (!all(is.finite(raw$se)) || any(diag(vc) <= 0)) {
    warning("velto_fit: the covariance matrix is not positive; are some columns of x constant or collinear?",
            call. = FALSE)
  }

  structure(list(
    coefficients = beta, vcov = vc, se = stats::setNames(raw$se, names_coef),
    deviance = res$deviance, null.deviance = nulldev,
    df.residual = n - rank, df.null = n - 1L, dispersion = res$dispersion,
    iter = res$iter, converged = converged, aic = aic, rank = rank,
    family = fam$glm, call = call, nobs = n, na.action = d$omitted,
    tol = tol, maxiters = maxiters,
    fitted.values = mu, linear.predictors = eta
  ), class = "velto_glm")
}

# "z" for the families whose dispersion is fixed at 1, "t" for Gamma's
# estimated one, as summary.glm chooses.
stat_kind <- function(object) {
  if (object$family$family == "Gamma") "t" else "z"
}

family_label <- function(object) {
  sprintf("%s(link = \"%s\")", object$family$family, object$family$link)
}

#' Print and summarise a velto fit
#'
#' `print` shows the call, the coefficients and the deviances; `summary` adds
#' the coefficient table of `summary.glm`: estimate, standard error, z value
#' (binomial, Poisson) or t value (Gamma, on the residual degrees of freedom)
#' and its two-sided p-value, with the dispersion used.
#'
#' @param x,object A `"velto_glm"` fit from [velto_fit()], or its summary.
#' @param digits Significant digits to print.
#' @param signif.stars Whether to mark p-values with stars.
#' @param ... Passed on to [stats::printCoefmat()] when printing a summary;
#'   unused otherwise.
#' @return `summary` returns an object of class `"summary.velto_glm"` holding
#'   `coefficients` (the table), `dispersion`, the deviances and degrees of
#'   freedom, `aic`, `iter`, `converged`, `call`, `family` and `na.action`.
#'   The `print` methods return their argument invisibly.
#' @examples
#' fit <- velto_fit(infert[, c("age", "parity", "induced", "spontaneous")],
#'                  infert$case, "binomial")
#' print(fit)
#' s <- summary(fit)
#' s
#' s$coefficients[, "Pr(>|z|)"]
#' @export
summary.velto_glm <- function(object, ...) {
  kind <- stat_kind(object)
  est <- object$coefficients
  se <- object$se
  stat <- est / se
  p <- if (kind == "z") 2 * stats::pnorm(-abs(stat))
       else 2 * stats::pt(-abs(stat), object$df.residual)
  tab <- cbind(est, se, stat, p)
  dimnames(tab) <- list(names(est), c("Estimate", "Std. Error",
                                      paste(kind, "value"),
                                      sprintf("Pr(>|%s|)", kind)))
  keep <- c("call", "family", "dispersion", "deviance", "null.deviance",
            "df.residual", "df.null", "aic", "iter", "converged", "na.action",
            "maxiters")
  structure(c(list(coefficients = tab), object[keep]),
            class = "summary.velto_glm")
}

#' @rdname summary.velto_glm
#' @export
print.summary.velto_glm <- function(x, digits = max(3L, getOption("digits") - 3L),
                                    signif.stars = getOption("show.signif.stars"),
                                    ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits,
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

#' @rdname summary.velto_glm
#' @export
print.velto_glm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:  ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat("Family: ", family_label(x), "\n\n", sep = "")
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L,
                quote = FALSE)
  cat("\nDegrees of Freedom: ", x$df.null, " Total (i.e. Null);  ",
      x$df.residual, " Residual\n", sep = "")
  print_deviances(x, digits)
  cat("AIC: ", format(signif(x$aic, max(4L, digits + 1L))), "\n", sep = "")
  if (!x$converged) cat("(not converged within maxiters = ", x$maxiters, ")\n", sep = "")
  invisible(x)
}

#' Coefficients and their covariance matrix
#'
#' @param object A `"velto_glm"` fit from [velto_fit()].
#' @param ... Unused.
#' @return `coef`: the named coefficients, intercept first. `vcov`: their
#'   covariance matrix with dimnames, scaled by the dispersion (the Gamma
#'   Pearson estimate), as `vcov.glm` gives it.
#' @examples
#' fit <- velto_fit(trees[, c("Girth", "Height")], trees$Volume, "gamma")
#' coef(fit)
#' vcov(fit)
#' @export
coef.velto_glm <- function(object, ...) object$coefficients

#' @rdname coef.velto_glm
#' @export
vcov.velto_glm <- function(object, ...) object$vcov

#' Wald confidence intervals for the coefficients
#'
#' Intervals estimate +/- a normal quantile times the standard error, as
#' [stats::confint.default()] computes them for a `glm` fit.
#'
#' @param object A `"velto_glm"` fit from [velto_fit()].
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
confint.velto_glm <- function(object, parm, level = 0.95, ...) {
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
#' @param object A `"velto_glm"` fit from [velto_fit()].
#' @param newdata A matrix or data frame of predictors. Its columns are
#'   matched to the coefficients by name when it has all of them, otherwise by
#'   position (it must then have as many columns as the fit). Left out, the
#'   fitted rows are predicted.
#' @param type `"link"` for the linear predictor, `"response"` for the fitted
#'   mean (probability, rate or mean).
#' @param ... Unused.
#' @return A numeric vector with one prediction per row of `newdata`; rows
#'   with missing predictors give `NA`.
#' @examples
#' x <- as.matrix(infert[, c("age", "parity", "induced", "spontaneous")])
#' fit <- velto_fit(x, infert$case, "binomial")
#' predict(fit, x[1:3, ], type = "response")
#' @export
predict.velto_glm <- function(object, newdata = NULL,
                              type = c("link", "response"), ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    return(if (type == "link") object$linear.predictors else object$fitted.values)
  }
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
  eta <- drop(nd %*% object$coefficients[-1L]) + object$coefficients[[1L]]
  if (type == "link") eta else object$family$linkinv(eta)
}

#' Log-likelihood, deviance and number of observations
#'
#' `logLik` follows `glm`'s conventions, so [stats::AIC()] and [stats::BIC()]
#' give `glm`'s values: for the Gamma family the likelihood is taken at the
#' dispersion deviance / n, and the dispersion counts as a parameter.
#'
#' @param object A `"velto_glm"` fit from [velto_fit()].
#' @param ... Unused.
#' @return `logLik`: an object of class `"logLik"` with attributes `df` and
#'   `nobs`. `deviance`: the residual deviance. `nobs`: the number of rows
#'   used, after dropping missing values.
#' @examples
#' fit <- velto_fit(trees[, c("Girth", "Height")], trees$Volume, "gamma")
#' logLik(fit)
#' AIC(fit)
#' BIC(fit)
#' c(deviance = deviance(fit), nobs = nobs(fit))
#' @export
logLik.velto_glm <- function(object, ...) {
  df <- object$rank
  if (object$family$family == "Gamma") df <- df + 1

  structure(df - object$aic / 2, df = df, nobs = object$nobs, class = "logLik")
}

#' @rdname logLik.velto_glm
#' @export
deviance.velto_glm <- function(object, ...) object$deviance

#' @rdname logLik.velto_glm
#' @export
nobs.velto_glm <- function(object, ...) object$nobs
