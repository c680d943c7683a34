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

# Each screening of calls (a list of lists of routine, x, y, tol, maxiters)
# run serially here and threaded with 1, 2 and more threads than the widest
# x has columns, one process per thread count: for each call, a list of
# result matrices named serial, threads_1, threads_2 and threads_many.
screens_across_threads <- function(calls) {
  run <- function(calls, parallel) {
    lapply(calls, function(cl) {
      getFromNamespace(cl$routine, "velto")(cl$x, cl$y, cl$tol, cl$maxiters,
                                            parallel)
    })
  }
  many <- max(vapply(calls, function(cl) ncol(cl$x), 0)) + 3L
  threads <- c(threads_1 = 1L, threads_2 = 2L, threads_many = many)
  runs <- c(list(serial = run(calls, FALSE)),
            lapply(threads, function(t) {
              in_child(run, list(calls, TRUE), env = c(OMP_NUM_THREADS = t))
            }))
  lapply(seq_along(calls), function(i) lapply(runs, `[[`, i))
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
  list(
    binomial = list(x = infert[, c("age", "parity", "induced", "spontaneous")],
                    y = infert$case, glm_family = binomial()),
    poisson = list(x = wb, y = warpbreaks$breaks, glm_family = poisson()),
    gamma = list(x = aq[, c("Solar.R", "Wind", "Temp")], y = aq$Ozone,
                 glm_family = Gamma(link = "log"))
  )
}

# Under AddressSanitizer (preloaded by tools/harden/asan.sh) memory limits
# and sizes mean something else: its shadow memory needs the whole address
# space, and freed memory waits in its quarantine.
sanitized <- function() grepl("asan", Sys.getenv("LD_PRELOAD"))

# Skips a check whose tool is missing, but fails it in CI (CI=true), where
# every tool is installed on purpose.
need_tool <- function(tool) {
  if (nzchar(Sys.which(tool))) return(invisible(TRUE))
  if (identical(Sys.getenv("CI"), "true")) stop(tool, " is not installed, and CI needs it")
  skip(paste(tool, "is not installed"))
}
