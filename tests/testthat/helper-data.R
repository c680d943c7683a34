# Shared fixtures and helpers of the test suite.

# A seeded design: n rows, p standard normal columns.
sim_x <- function(n, p, seed = 1) {
  set.seed(seed)
  matrix(rnorm(n * p), n, p)
}

# glm's answer on a numeric design, iterated far past its default tolerance
# so that differences measure velto, not glm's stopping point.
glm_ref <- function(x, y, family) {
  x <- as.matrix(x)
  glm(y ~ x, family = family, control = list(epsilon = 1e-14, maxit = 200))
}

# The screening as users write it today: one glm per column, giving
# intercept, slope and deviance.
glm_screen <- function(x, y, family) {
  t(vapply(seq_len(ncol(x)), function(j) {
    g <- glm(y ~ x[, j], family = family,
             control = list(epsilon = 1e-14, maxit = 200))
    c(coef(g), deviance(g))
  }, numeric(3)))
}

# Calls fun(...) in a fresh R process with the environment variables env
# (a named character vector) set (OMP_NUM_THREADS is read when the OpenMP
# runtime starts) and returns its value. A child still running after
# `timeout` seconds (0: no limit) is killed, so a hang fails the test.
in_child <- function(fun, args = list(), env = character(), timeout = 0) {
  env <- if (length(env)) paste0(names(env), "=", env) else character()
  environment(fun) <- globalenv()
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  on.exit(unlink(c(input, output)))
  saveRDS(list(fun = fun, args = args, libs = .libPaths()), input)
  script <- sprintf(
    "a <- readRDS('%s'); .libPaths(a$libs); saveRDS(do.call(a$fun, a$args), '%s')",
    input, output)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                    env = env, stdout = FALSE, stderr = FALSE, timeout = timeout)
  if (status == 124 && timeout > 0) stop("child R process still running after ", timeout, " s")
  if (status != 0) stop("child R process failed with status ", status)
  readRDS(output)
}

# The threaded screening run with 1, 2 and more threads than columns, each
# in its own process, beside the serial one: a list of result matrices.
screen_across_threads <- function(routine, x, y, tol, maxiters) {
  run <- function(routine, x, y, tol, maxiters, parallel) {
    getFromNamespace(routine, "velto")(x, y, tol, maxiters, parallel)
  }
  threads <- c(1L, 2L, ncol(x) + 3L)
  out <- lapply(threads, function(t) {
    in_child(run, list(routine, x, y, tol, maxiters, TRUE),
             env = c(OMP_NUM_THREADS = t))
  })
  names(out) <- paste0("threads_", threads)
  c(list(serial = run(routine, x, y, tol, maxiters, FALSE)), out)
}

# The Poisson deviance at means mu; the logarithmic term only where y > 0.
poisson_dev <- function(y, mu) {
  pos <- !is.na(y) & y > 0
  2 * (sum(y[pos] * log(y[pos] / mu[pos])) + sum(mu - y))
}

# One real data set per family, as users hand them to velto_fit and
# velto_screen: a data frame of numeric predictors, the response, and the glm
# formula and data that fit the same model.
family_cases <- function() {
  aq <- airquality[complete.cases(airquality[, c("Ozone", "Solar.R", "Wind", "Temp")]), ]
  wb <- data.frame(woolB = as.numeric(warpbreaks$wool == "B"),
                   tensionM = as.numeric(warpbreaks$tension == "M"),
                   tensionH = as.numeric(warpbreaks$tension == "H"))
  cases <- list(
    binomial = list(x = infert[, c("age", "parity", "induced", "spontaneous")],
                    y = infert$case, glm_family = binomial()),
    poisson = list(x = wb, y = warpbreaks$breaks, glm_family = poisson()),
    gamma = list(x = aq[, c("Solar.R", "Wind", "Temp")], y = aq$Ozone,
                 glm_family = Gamma(link = "log"))
  )
  routines <- c(binomial = "logistic_cpp", poisson = "poisson_cpp", gamma = "gamma_cpp")
  built <- vapply(routines, exists, logical(1), envir = asNamespace("velto"),
                  inherits = FALSE)
  cases[built]
}
