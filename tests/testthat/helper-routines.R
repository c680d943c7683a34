# The native routines and what each promises about its result, for the checks
# that run over every routine (test-routines.R, test-harden.R, test-golden.R)
# and for tools/harden/fuzz.R. Every routine is looked up in the installed
# velto, so one that is missing or renamed fails instead of dropping its
# cases.
#   names   the fit result list's names, in order
#   width   the screening result's columns
#   agree   how the serial and threaded screenings agree: "identical", or
#           "rounding" where they take their logarithms of y differently
#   long_y  what a y longer than x's rows does: "refused"; "unread", its
#           extra values are not read; "mean", they enter the mean response
velto_routines <- function() {
  fit_names <- c("coefficients", "vcov", "se", "dev", "iters")
  gamma_names <- c("coefficients", "deviance", "phi", "vcov", "se", "iterations")
  all <- list(
    list(name = "logistic_cpp", family = "binomial", kind = "fit",
         names = fit_names, long_y = "refused"),
    list(name = "logis_new", family = "binomial", kind = "screen", width = 3L,
         agree = "identical", long_y = "unread"),
    list(name = "poisson_cpp", family = "poisson", kind = "fit",
         names = fit_names, long_y = "refused"),
    list(name = "poiss_new", family = "poisson", kind = "screen", width = 3L,
         agree = "identical", long_y = "mean"),
    list(name = "gamma_cpp", family = "gamma", kind = "fit",
         names = gamma_names, long_y = "unread"),
    list(name = "gammas_new", family = "gamma", kind = "screen", width = 4L,
         agree = "rounding", long_y = "unread"))
  names(all) <- vapply(all, `[[`, "", "name")
  ns <- asNamespace("velto")
  for (i in seq_along(all)) all[[i]]$fun <- get(all[[i]]$name, envir = ns,
                                                inherits = FALSE)
  all
}

# The routines of one kind, "fit" or "screen".
routines_of <- function(kind) Filter(function(r) r$kind == kind, velto_routines())

# Calls a routine of that table; parallel is passed to screenings only.
call_routine <- function(r, x, y, tol, maxiters, parallel = FALSE) {
  if (r$kind == "fit") r$fun(x, y, tol, maxiters)
  else r$fun(x, y, tol, maxiters, parallel)
}

# A response of routine r's family for n rows, from plain arithmetic so that
# it is the same on every R version: 0/1, counts, or positive values.
family_y <- function(r, n) {
  i <- seq_len(n)
  switch(r$family,
         binomial = as.numeric(sin(1.7 * i) + 0.3 * cos(0.9 * i) > 0),
         poisson = floor(3 + 2.5 * sin(0.8 * i) + (i %% 3)),
         gamma = exp(0.4 + 0.5 * sin(1.3 * i)) * (1 + (i %% 4) / 4))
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
