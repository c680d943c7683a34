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

screen_columns <- function(source, y, family, tol, maxiters, parallel, cols) {
  .Call(`_velto_screen_columns`, source, y, family, tol, maxiters, parallel, cols)
}

column_values <- function(source, cols) {
  .Call(`_velto_column_values`, source, cols)
}

column_counts <- function(source, cols, fitted) {
  .Call(`_velto_column_counts`, source, cols, fitted)
}

# The IRLS engine behind velto_glm_fit, and the final QR of its last step.
glm_irls <- function(x, y, weights, offset, eta, start, family, control) {
  .Call(`_velto_glm_irls`, x, y, weights, offset, eta, start, family, control)
}

# `tol` is glm's aliasing tolerance; 0 keeps the columns in pivot's order.
glm_qr <- function(x, w, z, good, pivot, dimnames = NULL, tol = 0) {
  .Call(`_velto_glm_qr`, x, w, z, good, pivot, dimnames, as.double(tol))
}

# X' W X and X' W z by the normal-equations kernel (method "kernel") or by
# the fixed fits' Eigen kernel ("eigen"), formed reps times by one object;
# a list of A, b and the path taken. For tests and benchmarks.
normal_equations <- function(x, w, z, reps = 1L, method = "kernel") {
  .Call(`_velto_normal_equations`, x, w, z, reps, method)
}

# plan: a named list of the settings (native_plan()).
adjusted_null_cpp <- function(y, z, start, plan) {
  .Call(`_velto_adjusted_null`, y, z, start, plan)
}

adjusted_screen_cpp <- function(source, cols, y, z, null, plan) {
  .Call(`_velto_adjusted_screen`, source, cols, y, z, null, plan)
}

# The family module: the load-time comparison of R's code table with the
# library's, and its functions of one family and link, element by element.
family_check <- function(link_codes, family_names, family_codes,
                         variance_names, dispersion) {
  .Call(`_velto_family_check`, link_codes, family_names, family_codes,
        variance_names, dispersion)
}

family_glm_summary <- function(codes, y, n, mu, eta, wt, offset, dev, intercept, aic) {
  .Call(`_velto_family_glm_summary`, codes[1L], codes[2L], y, n, mu, eta, wt, offset,
        as.double(dev), c(intercept, aic))
}

family_values <- function(family, link, eta, mu, y, wt) {
  .Call(`_velto_family_values`, family, link, eta, mu, y, wt)
}
