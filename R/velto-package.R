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
#' before R starts.
#'
#' @useDynLib velto, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats coef vcov confint predict logLik deviance nobs
#' @keywords internal
"_PACKAGE"
