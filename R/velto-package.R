#' velto: fast logistic, Poisson and Gamma regression and per-column screening
#'
#' velto fits generalised linear models with an intercept in a C++ core, and
#' screens wide data one column at a time:
#'
#' * [velto_fit()] fits one logistic, Poisson or Gamma (log link) regression
#'   on all columns of a matrix; the result has the methods of a `glm` fit
#'   (`summary`, `coef`, `vcov`, `confint`, `predict`, `logLik`, `AIC`, ...).
#' * [velto_screen()] fits, for every column of a matrix, the model of the
#'   response on an intercept and that column, with its likelihood-ratio
#'   test against the intercept-only model, serially or on OpenMP threads.
#'
#' The number of threads of a screening follows the OpenMP runtime's
#' standard settings, such as the environment variable `OMP_NUM_THREADS` set
#' before R starts. In forked workers (`parallel::mclapply()`) velto runs on
#' one thread, so the workers give the parallelism.
#'
#' Six native routines (`logistic_cpp`, `logis_new`, `poisson_cpp`,
#' `poiss_new`, `gamma_cpp`, `gammas_new`) are a fixed low-level interface:
#' their arguments, result names, iteration counters, `maxiters <= 1`
#' behaviour and order of arithmetic are kept as they are, even where they
#' look inconsistent (the fits name the deviance `dev` or `deviance`; the
#' serial and threaded gamma screenings differ in the last bits), because
#' native callers and stored results rely on them. [velto_fit()] does not
#' run them: it runs the IRLS engine of [velto_glm_fit()]. [velto_screen()]
#' runs the column fits of `logis_new` and `poiss_new` for its unadjusted
#' binomial and Poisson screenings, and its own per-column fits for
#' everything else.
#'
#' @useDynLib velto, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef vcov confint predict logLik deviance nobs family
#'   residuals weights
#' @keywords internal
"_PACKAGE"
