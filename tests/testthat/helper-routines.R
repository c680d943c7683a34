# The native routines and what each promises about its result, for checks
# that run over every routine: the hardening tests and tools/harden/fuzz.R.
# Rows whose wrapper is not in the installed velto are dropped, so a family
# joins these checks as soon as it lands.
velto_routines <- function() {
  fit_names <- c("coefficients", "vcov", "se", "dev", "iters")
  gamma_names <- c("coefficients", "deviance", "phi", "vcov", "se", "iterations")
  all <- list(
    list(name = "logistic_cpp", family = "binomial", kind = "fit", names = fit_names),
    list(name = "logis_new", family = "binomial", kind = "screen", width = 3L,
         agree = "identical"),
    list(name = "poisson_cpp", family = "poisson", kind = "fit", names = fit_names),
    list(name = "poiss_new", family = "poisson", kind = "screen", width = 3L,
         agree = "identical"),
    list(name = "gamma_cpp", family = "gamma", kind = "fit", names = gamma_names),
    # The serial and threaded Gamma screenings take their logarithms of y
    # differently, so they agree up to rounding only.
    list(name = "gammas_new", family = "gamma", kind = "screen", width = 4L,
         agree = "rounding"))
  ns <- asNamespace("velto")
  present <- vapply(all, function(r) exists(r$name, envir = ns, inherits = FALSE),
                    logical(1))
  out <- all[present]
  names(out) <- vapply(out, `[[`, "", "name")
  for (i in seq_along(out)) out[[i]]$fun <- get(out[[i]]$name, envir = ns)
  out
}

# Calls a routine of that table; parallel is passed to screenings only.
call_routine <- function(r, x, y, tol, maxiters, parallel = FALSE) {
  if (r$kind == "fit") r$fun(x, y, tol, maxiters)
  else r$fun(x, y, tol, maxiters, parallel)
}

# NULL when value has the shape routine r promises for a design of p
# columns, else a sentence saying what is wrong.
shape_problem <- function(r, value, p) {
  if (r$kind == "screen") {
    if (!is.double(value) || !is.matrix(value))
      return("a screening returned something other than a double matrix")
    if (!identical(dim(value), c(as.integer(p), r$width)))
      return(sprintf("screening dim %s, expected %d x %d",
                     paste(dim(value), collapse = " x "), p, r$width))
    return(NULL)
  }
  if (!is.list(value) || !identical(names(value), r$names))
    return(paste("fit names:", paste(names(value), collapse = ", ")))
  k <- p + 1
  lens <- c(coefficients = k, se = k, vcov = k * k, dev = 1, deviance = 1,
            phi = 1, iters = 1, iterations = 1)
  for (nm in names(value)) {
    v <- value[[nm]]
    if (length(v) != lens[[nm]] || !(is.double(v) || is.integer(v)))
      return(sprintf("fit element %s has type %s and length %d, expected %g",
                     nm, typeof(v), length(v), lens[[nm]]))
  }
  if (!identical(dim(value$vcov), as.integer(c(k, k))))
    return("fit vcov is not a (p+1) x (p+1) matrix")
  it <- value[[if ("iters" %in% names(value)) "iters" else "iterations"]]
  if (!is.integer(it)) return("fit iteration count is not an integer")
  NULL
}
