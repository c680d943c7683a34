# Covariate-adjusted screening against its peers, n = 20,000 observations,
# k = 10 covariates: Wald and likelihood-ratio tests against
# bigstatsr::big_univLogReg(covar.train = ) at the same core count (given an
# FBM) and against a glm.fit loop on one thread; the score test against the
# likelihood-ratio test and against its floor (read x once, k multiply-adds
# per element, bench/adjusted-floor.c); Poisson and Gamma against their
# glm.fit loops; the column loop's parallel efficiency.
#
#   Rscript bench/adjusted.R            # p = 10,000 (VELTO_ADJ_P to change)
#
# Every timing is the median of a few rounds with the contenders interleaved
# in one process; thread counts are set per child process. On a shared
# machine the figures are noisy.
args <- commandArgs(trailingOnly = TRUE)
N <- as.integer(Sys.getenv("VELTO_ADJ_N", "20000"))
P <- as.integer(Sys.getenv("VELTO_ADJ_P", "10000"))
K <- 10L
THREADS <- as.integer(Sys.getenv("VELTO_ADJ_THREADS", parallel::detectCores()))
ROUNDS <- 3L
SUBSET <- 400L  # columns timed on one thread
GLM_COLS <- 10L # columns of the glm.fit loops

make_data <- function() {
  set.seed(42)
  freq <- runif(P, 0.05, 0.5)
  x <- vapply(freq, function(f) as.double(rbinom(N, 2, f)), double(N))
  z <- matrix(rnorm(N * K), N, K)
  eta <- 0.3 * z[, 1] - 0.2 * z[, 2] + 0.2 * (x[, 1] - 2 * freq[1])
  list(x = x, z = z,
       y = list(binomial = rbinom(N, 1, plogis(eta - 1)),
                poisson = rpois(N, exp(0.3 * eta)),
                gamma = rgamma(N, shape = 3, rate = 3 / exp(0.3 * eta))))
}

median_time <- function(f) {
  t <- numeric(0)
  for (r in seq_len(ROUNDS)) t[r] <- system.time(f())[["elapsed"]]
  stats::median(t)
}

# Several contenders, interleaved round by round; medians.
race <- function(fs) {
  t <- matrix(NA_real_, ROUNDS, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(ROUNDS)) for (m in names(fs)) t[r, m] <- system.time(fs[[m]]())[["elapsed"]]
  apply(t, 2, stats::median)
}

# The column loop alone, as velto_screen runs it on one block: the native
# entry on all columns of x, after the covariate-only fit.
column_loop <- function(x, y, z, family, test, parallel) {
  ns <- asNamespace("velto")
  fam <- ns$resolve_family(family, "screen")
  zz <- cbind(1, z)
  start <- stats::glm.fit(zz, y, family = fam$glm)$coefficients
  null <- ns$adjusted_null_cpp(y, zz, start, ns$native_plan(fam, 1e-10, 50L))
  plan <- ns$native_plan(fam, 1e-10, 50L, test = test, missing = "fail",
                         firth = "fallback", parallel = parallel)
  src <- ns$screen_source(x)
  function() ns$adjusted_screen_cpp(src$source, src$cols, y, zz, null, plan)
}

child <- function(task, data_file, out) {
  suppressPackageStartupMessages(library(velto))
  d <- readRDS(data_file)
  fams <- c(binomial = "binomial", poisson = "poisson", gamma = "gamma")
  res <- list()
  if (task == "loop") {
    # The binomial column loop on this child's threads, 300 columns a thread.
    cols <- seq_len(min(P, 300L * THREADS))
    res$lrt <- race(list(lrt = column_loop(d$x[, cols], d$y$binomial, d$z, "binomial",
                                           "lrt", TRUE)))[["lrt"]] / length(cols)
  } else if (task == "many") {
    suppressPackageStartupMessages(library(bigstatsr))
    X <- bigstatsr::as_FBM(d$x)
    y <- d$y$binomial
    res$binomial <- race(list(
      bigstatsr = function() bigstatsr::big_univLogReg(X, y, covar.train = d$z, ncores = THREADS),
      wald = function() velto_screen(d$x, y, covariates = d$z, test = "wald"),
      lrt = function() velto_screen(d$x, y, covariates = d$z, test = "lrt"),
      score = function() velto_screen(d$x, y, covariates = d$z, test = "score")))
    for (f in c("poisson", "gamma")) {
      res[[f]] <- race(list(lrt = function() velto_screen(d$x, d$y[[f]], f, covariates = d$z)))
    }
    for (f in names(fams)) {
      res$loop[[f]] <- race(list(lrt = column_loop(d$x, d$y[[f]], d$z, f, "lrt", TRUE)))
    }
  } else {
    xs <- d$x[, seq_len(SUBSET)]
    dyn.load(Sys.getenv("VELTO_ADJ_FLOOR"))
    ns <- asNamespace("velto")
    null <- ns$adjusted_null_cpp(
      d$y$binomial, cbind(1, d$z),
      stats::glm.fit(cbind(1, d$z), d$y$binomial, family = binomial())$coefficients,
      ns$native_plan(ns$resolve_family("binomial", "screen"), 1e-10, 50L))
    res$floor <- race(list(floor = function() .Call("velto_bench_kmadd", xs, null$factor)))
    for (f in names(fams)) {
      y <- d$y[[f]]
      fam <- switch(f, binomial = binomial(), poisson = poisson(), gamma = Gamma("log"))
      glm_loop <- function() {
        for (j in seq_len(GLM_COLS)) stats::glm.fit(cbind(1, d$z, xs[, j]), y, family = fam)
      }
      fs <- list(glm = glm_loop,
                 lrt = function() velto_screen(xs, y, f, covariates = d$z, parallel = FALSE),
                 wald = function() velto_screen(xs, y, f, covariates = d$z, test = "wald", parallel = FALSE),
                 score = function() velto_screen(xs, y, f, covariates = d$z, test = "score", parallel = FALSE))
      res[[f]] <- race(fs)
      res$loop[[f]] <- race(list(lrt = column_loop(xs, y, d$z, f, "lrt", FALSE),
                                 score = column_loop(xs, y, d$z, f, "score", FALSE)))
    }
  }
  saveRDS(res, out)
}

if (length(args) && args[1] == "child") {
  child(args[2], args[3], args[4])
  quit(save = "no")
}

work <- tempfile("velto-adjusted-")
dir.create(work)
floor_so <- file.path(work, paste0("adjusted-floor", .Platform$dynlib.ext))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", floor_so, "bench/adjusted-floor.c"),
                  stdout = FALSE, stderr = FALSE)
unlink("bench/adjusted-floor.o")
if (status != 0) stop("could not compile bench/adjusted-floor.c")
data_file <- file.path(work, "data.rds")
saveRDS(make_data(), data_file, compress = FALSE)
run <- function(task, threads) {
  out <- file.path(work, paste0(task, threads, ".rds"))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/adjusted.R", "child", task, data_file, out),
                    env = c(paste0("OMP_NUM_THREADS=", threads),
                            paste0("VELTO_ADJ_FLOOR=", floor_so),
                            paste0("VELTO_ADJ_P=", P), paste0("VELTO_ADJ_N=", N),
                            paste0("VELTO_ADJ_THREADS=", threads)))
  if (status != 0) stop("the child ", task, " failed")
  readRDS(out)
}
one <- run("one", 1L)
many <- run("many", THREADS)
team <- unique(c(4L, 8L)[c(4L, 8L) < THREADS])
loops <- vapply(team, function(t) run("loop", t)$lrt, numeric(1))

per_col <- function(t, cols) 1e3 * t / cols  # ms per column
b1 <- one$binomial
lines <- c(
  sprintf("n = %d, p = %d, k = %d covariates, %d threads; one-thread figures on %d columns, glm.fit loops on %d.",
          N, P, K, THREADS, SUBSET, GLM_COLS),
  "",
  "| quantity | figure |", "|---|---:|",
  sprintf("| binomial Wald, all %d threads: bigstatsr big_univLogReg / velto | %.1f× |", THREADS,
          many$binomial[["bigstatsr"]] / many$binomial[["wald"]]),
  sprintf("| binomial LRT, all %d threads: bigstatsr big_univLogReg / velto | %.1f× |", THREADS,
          many$binomial[["bigstatsr"]] / many$binomial[["lrt"]]))
for (f in c("binomial", "poisson", "gamma")) {
  g <- per_col(one[[f]][["glm"]], GLM_COLS)
  lines <- c(lines,
    sprintf("| %s: glm.fit loop, 1 thread (ms per column) | %.2f |", f, g),
    sprintf("| %s LRT: velto 1 thread (ms per column) | %.3f |", f, per_col(one[[f]][["lrt"]], SUBSET)),
    sprintf("| %s LRT: glm.fit loop (1 thread) / velto (%d threads) | %.0f× |", f, THREADS,
            g / per_col(many[[f]][["lrt"]], P)),
    sprintf("| %s Wald: glm.fit loop / velto, both 1 thread | %.1f× |", f,
            g / per_col(one[[f]][["wald"]], SUBSET)),
    sprintf("| %s LRT: column-loop parallel efficiency on %d threads | %.2f |", f, THREADS,
            per_col(one$loop[[f]][["lrt"]], SUBSET) /
              (THREADS * per_col(many$loop[[f]][["lrt"]], P))))
}
for (i in seq_along(team)) {
  lines <- c(lines, sprintf("| binomial LRT: column-loop parallel efficiency on %d threads | %.2f |",
                            team[i], per_col(one$loop$binomial[["lrt"]], SUBSET) /
                              (team[i] * 1e3 * loops[i])))
}
lines <- c(lines,
  sprintf("| binomial: LRT / score, column loops, 1 thread | %.1f× |",
          one$loop$binomial[["lrt"]] / one$loop$binomial[["score"]]),
  sprintf("| binomial: LRT / score, whole calls on %d columns, 1 thread | %.1f× |", SUBSET,
          b1[["lrt"]] / b1[["score"]]),
  sprintf("| binomial score column loop, 1 thread / floor (read x once, k multiply-adds per element) | %.2f |",
          one$loop$binomial[["score"]] / one$floor[["floor"]]),
  sprintf("| binomial score on %d threads (s for all %d columns) | %.2f |", THREADS, P,
          many$binomial[["score"]]))
cat(lines, sep = "\n")
writeLines(lines, file.path(work, "adjusted.md"))
cat("\n(written to ", file.path(work, "adjusted.md"), ")\n", sep = "")
