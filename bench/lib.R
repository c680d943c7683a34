# Helpers shared by the benchmark scripts: data, timing, child processes,
# peak memory. Sourced by bench/run.R and by every child script.

bench_dir <- function() {
  d <- Sys.getenv("VELTO_BENCH_DIR")
  if (!nzchar(d)) stop("VELTO_BENCH_DIR is not set")
  d
}

# The benchmarked families: velto's name for each, its two routines and the
# stats family the peers fit. A routine that is missing or renamed stops the
# run instead of dropping its family from the figures.
bench_families <- list(
  logistic = list(velto = "binomial", fit = "logistic_cpp", screen = "logis_new",
                  glm = function() binomial()),
  poisson = list(velto = "poisson", fit = "poisson_cpp", screen = "poiss_new",
                 glm = function() poisson()),
  gamma = list(velto = "gamma", fit = "gamma_cpp", screen = "gammas_new",
               glm = function() Gamma(link = "log")))

velto_fit_fun <- function(family) {
  getFromNamespace(bench_families[[family]]$fit, "velto")
}

velto_screen_fun <- function(family) {
  getFromNamespace(bench_families[[family]]$screen, "velto")
}

r_family <- function(family) bench_families[[family]]$glm()

# Defaults users get: glm's epsilon for glm.fit and for velto (whose routines
# have no default of their own; velto's R functions use glm's), each peer's
# own documented default otherwise.
TOL <- 1e-8
MAXIT <- 25L

# Designs are written once by the driver as raw doubles and read by every
# child, so all processes see the same numbers without regenerating them.
design_file <- function(name) file.path(bench_dir(), paste0(name, ".bin"))

write_design <- function(name, n, p, seed) {
  f <- design_file(name)
  if (file.exists(f)) return(invisible(f))
  set.seed(seed)
  con <- file(f, "wb")
  on.exit(close(con))
  # Column blocks keep the generator's temporaries small.
  done <- 0L
  while (done < p) {
    k <- min(500L, p - done)
    writeBin(rnorm(n * k), con)
    done <- done + k
  }
  dc <- file(paste0(f, ".dim"), "wb")
  writeBin(as.double(c(n, p)), dc)
  close(dc)
  invisible(f)
}

read_design <- function(name, cols = NULL) {
  f <- design_file(name)
  dc <- file(paste0(f, ".dim"), "rb")
  d <- readBin(dc, "double", 2)
  close(dc)
  n <- d[1]; p <- d[2]
  k <- if (is.null(cols)) p else cols
  con <- file(f, "rb")
  on.exit(close(con))
  x <- readBin(con, "double", n * k)
  dim(x) <- c(n, k)
  x
}

# A response from the family's own model: a linear predictor with an
# intercept and effects on the first few columns (all columns for a fit).
make_response <- function(family, x, seed, n_effects = ncol(x)) {
  set.seed(seed)
  k <- min(n_effects, ncol(x))
  beta <- rnorm(k) / sqrt(k)
  eta <- drop(x[, seq_len(k), drop = FALSE] %*% beta)
  switch(family,
    logistic = as.numeric(rbinom(nrow(x), 1, plogis(0.3 + 0.8 * eta))),
    poisson = as.numeric(rpois(nrow(x), exp(0.5 + 0.4 * eta))),
    gamma = rgamma(nrow(x), shape = 2, rate = 2 / exp(0.5 + 0.4 * eta)))
}

# The glm benchmarks' data: p - 1 normal covariates, their model matrix,
# and a response of the family named (binomial or logistic, poisson, Gamma
# or gamma with the log link) on a linear predictor of moderate size.
glm_bench_data <- function(n, p, family, seed = 1) {
  set.seed(seed)
  d <- as.data.frame(matrix(rnorm(n * (p - 1L)), n, p - 1L))
  X <- stats::model.matrix(~ ., d)
  eta <- drop(X %*% (rnorm(p) / sqrt(p)))
  d$y <- switch(family,
    binomial = , logistic = rbinom(n, 1, plogis(0.3 + 0.8 * eta)),
    poisson = rpois(n, exp(0.5 + 0.4 * eta)),
    Gamma = , gamma = rgamma(n, shape = 2, rate = 2 / exp(0.5 + 0.4 * eta)))
  list(data = d, X = X)
}

now <- function() proc.time()[["elapsed"]]

# Times every method interleaved: one warm-up call each, then rounds in which
# each method runs once, in an order that rotates from round to round. A
# method whose warm-up exceeds budget / reps gets fewer rounds (at least
# min_reps). Returns a data frame of medians and repetition counts, plus the
# last value each method returned.
race <- function(methods, reps = 5L, budget = 30, min_reps = 3L) {
  m <- names(methods)
  values <- setNames(vector("list", length(m)), m)
  warm <- setNames(numeric(length(m)), m)
  for (k in m) {
    gc(FALSE)
    t0 <- now()
    values[[k]] <- methods[[k]]()
    warm[k] <- now() - t0
  }
  want <- setNames(pmax(min_reps, pmin(reps, floor(budget / pmax(warm, 1e-9)))), m)
  times <- setNames(lapply(m, function(k) numeric()), m)
  for (r in seq_len(max(want))) {
    order <- m[(seq_along(m) + r - 2L) %% length(m) + 1L]
    for (k in order) {
      if (length(times[[k]]) >= want[k]) next
      gc(FALSE)
      t0 <- now()
      methods[[k]]()
      times[[k]] <- c(times[[k]], now() - t0)
    }
  }
  list(times = data.frame(method = m,
                          median = vapply(times, median, numeric(1)),
                          reps = vapply(times, length, integer(1)),
                          row.names = NULL),
       values = values)
}

# Runs an R script in a fresh process with the given environment (the OpenMP
# runtime reads OMP_NUM_THREADS when it starts) and returns what the script
# saved to the output file named by its last argument.
run_child <- function(script, args = character(), env = character()) {
  out <- tempfile(fileext = ".rds", tmpdir = bench_dir())
  on.exit(unlink(out))
  env <- c(env, VELTO_BENCH_DIR = bench_dir())
  cmd <- file.path(R.home("bin"), "Rscript")
  status <- system2(cmd, c("--vanilla", file.path("bench", script), args, out),
                    env = paste0(names(env), "=", env))
  if (status != 0 || !file.exists(out))
    stop(script, " ", paste(args, collapse = " "), " failed with status ", status)
  readRDS(out)
}

# The builds of velto a script compares: VELTO_BENCH_LIBS, libraries holding
# builds of velto separated by ":", each named by its directory; by default
# the library of R_LIBS.
bench_builds <- function() {
  libs <- strsplit(Sys.getenv("VELTO_BENCH_LIBS"), ":", fixed = TRUE)[[1L]]
  if (length(libs)) setNames(libs, basename(libs)) else c(velto = Sys.getenv("R_LIBS"))
}

# Part `what` of a script run by the build in `lib` in a child of t threads
# (`Rscript bench/<script> child <what> <out>`), whose idle OpenMP threads
# sleep rather than spin, as on a shared machine; what the child saved.
build_child <- function(script, what, t, lib) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", file.path("bench", script), "child", what, out),
                    env = c(paste0("OMP_NUM_THREADS=", t), "OMP_WAIT_POLICY=passive",
                            paste0("R_LIBS=", lib)))
  if (status != 0) stop("child ", what, " failed")
  readRDS(out)
}

child_args <- function() {
  a <- commandArgs(trailingOnly = TRUE)
  list(args = a[-length(a)], out = a[length(a)])
}

# Peak resident memory since the last reset, in bytes. Writing 5 to
# clear_refs resets the high-water mark to the current resident size
# (Linux), so the peak of one call is measured apart from the set-up's.
rss_reset <- function() {
  ok <- tryCatch({ writeLines("5", "/proc/self/clear_refs"); TRUE },
                 error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

rss_field <- function(field) {
  s <- readLines("/proc/self/status")
  v <- sub("^[^:]+:\\s*(\\d+) kB$", "\\1", grep(paste0("^", field, ":"), s, value = TRUE))
  as.numeric(v) * 1024
}

peers_available <- function() {
  p <- c("speedglm", "fastglm", "bigstatsr")
  setNames(vapply(p, requireNamespace, logical(1), quietly = TRUE), p)
}

threads_all <- function() parallel::detectCores()
