#' velto: fast generalised linear models and per-column screening
#'
#' velto fits generalised linear models in a C++ core, and screens wide data
#' one column at a time:
#'
#' * [velto_glm()] and [velto_glm_fit()] are glm's and glm.fit's interface
#'   on velto's engine, for every family and link of stats; the result is a
#'   `glm` object.
#' * [velto_fit()] fits one model on all columns of a matrix (dense, sparse,
#'   or file-backed and streamed by rows, see [velto_stream_fit]); the result
#'   has the methods of a `glm` fit (`summary`, `coef`, `vcov`, `confint`,
#'   `predict`, `residuals`, `logLik`, `AIC`, ...).
#' * [velto_screen()] fits, for every column of a matrix, a file-backed
#'   matrix or a PLINK fileset ([velto_bed()]), the model of the response on
#'   that column (and covariates), with its likelihood-ratio, Wald or score
#'   test, serially, on OpenMP threads or over workers.
#'
#' The number of threads of a call is its `threads` argument or the OpenMP
#' runtime's standard settings, such as the environment variable
#' `OMP_NUM_THREADS` set before R starts. In forked workers
#' (`parallel::mclapply()`) velto runs on one thread, so the workers give
#' the parallelism.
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
