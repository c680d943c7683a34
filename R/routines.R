# Internal wrappers of the native routines. They pass their arguments on
# untouched: the routines convert and check them.

logistic_cpp <- function(x, y, tol, maxiters) {
  .Call(`_velto_logistic_cpp`, x, y, tol, maxiters)
}

logis_new <- function(x, y, tol, maxiters, parallel) {
  .Call(`_velto_logis_new`, x, y, tol, maxiters, parallel)
}

poisson_cpp <- function(x, y, tol, maxiters) {
  .Call(`_velto_poisson_cpp`, x, y, tol, maxiters)
}

poiss_new <- function(x, y, tol, maxiters, parallel) {
  .Call(`_velto_poiss_new`, x, y, tol, maxiters, parallel)
}

gamma_cpp <- function(x, y, tol, maxiters) {
  .Call(`_velto_gamma_cpp`, x, y, tol, maxiters)
}

gammas_new <- function(x, y, tol, maxiters, parallel) {
  .Call(`_velto_gammas_new`, x, y, tol, maxiters, parallel)
}

adjusted_null_cpp <- function(y, z, start, family, tol, maxiters) {
  .Call(`_velto_adjusted_null`, y, z, start, family, tol, maxiters)
}

adjusted_screen_cpp <- function(x, first, last, rows, y, z, null, settings,
                                tol, maxiters) {
  .Call(`_velto_adjusted_screen`, x, first, last, rows, y, z, null, settings,
        tol, maxiters)
}
