# The gaussian screening against its peers: a glm.fit loop (one thread, on a
# subset of the columns, scaled to all of them) and bigstatsr's
# big_univLinReg at the same core count on the same FBM, with and without
# k = 10 covariates. n = 20,000, p = 10,000 by default.
#
#   OMP_NUM_THREADS=4 Rscript bench/gaussian.R
#   VELTO_BENCH_LIBS=/lib/base:/lib/new OMP_NUM_THREADS=4 Rscript bench/gaussian.R
#
# The thread count is read by OpenMP when R starts, so it is set in the
# shell; bigstatsr gets the same number of cores. The data are written once
# (an FBM and an .rds) and every round runs in a child process per build
# (VELTO_BENCH_LIBS: libraries holding builds of velto, separated by ":";
# by default the library of R_LIBS), the builds alternating round by round
# so that the machine's load falls on both alike; their idle OpenMP threads
# sleep (OMP_WAIT_POLICY=passive, as on a shared machine) unless the shell
# sets the policy. Timings are medians of the rounds. big_univLinReg sets
# the process's OpenMP thread count to 1 when it returns, so velto runs
# first in every round and the count is restored after bigstatsr.
suppressPackageStartupMessages(library(bigstatsr))
N <- as.integer(Sys.getenv("VELTO_GAUSS_N", "20000"))
P <- as.integer(Sys.getenv("VELTO_GAUSS_P", "10000"))
K <- 10L
THREADS <- as.integer(Sys.getenv("OMP_NUM_THREADS", "1"))
ROUNDS <- as.integer(Sys.getenv("VELTO_GAUSS_ROUNDS", "3"))
LOOP_COLS <- 100L

restore_threads <- function() {
  if (requireNamespace("RhpcBLASctl", quietly = TRUE)) {
    RhpcBLASctl::omp_set_num_threads(THREADS)
  }
}

# One round in a child: each contender once, with and without covariates;
# the first round also the largest relative difference from bigstatsr.
child_round <- function(dir, first, out) {
  suppressPackageStartupMessages(library(velto))
  X <- big_attach(file.path(dir, "x.rds"))
  d <- readRDS(file.path(dir, "yz.rds"))
  x <- X[]
  res <- list()
  for (covariates in c(FALSE, TRUE)) {
    zc <- if (covariates) d$z else NULL
    fs <- list(
      velto_matrix = function() velto_screen(x, d$y, "gaussian", covariates = zc, test = "wald"),
      velto_fbm = function() velto_screen(X, d$y, "gaussian", covariates = zc, test = "wald"),
      bigstatsr = function() big_univLinReg(X, d$y, covar.train = zc, ncores = THREADS)
    )
    if (!covariates) fs$velto_unadjusted <- function() velto_screen(X, d$y, "gaussian")
    agree <- NA_real_
    if (first) {
      # Same numbers as bigstatsr's: the slope, its standard error and t.
      v <- fs$velto_fbm()
      b <- fs$bigstatsr()
      restore_threads()
      agree <- max(abs(c(v$estimate - b$estim, v$std.error - b$std.err,
                         v$statistic - b$score)) / abs(c(b$estim, b$std.err, b$score)))
    }
    t <- vapply(names(fs), function(m) {
      s <- system.time(fs[[m]]())[["elapsed"]]
      restore_threads()
      s
    }, double(1))
    res[[length(res) + 1L]] <- data.frame(covariates = covariates, method = names(t),
                                          seconds = unname(t), agree = agree)
  }
  saveRDS(do.call(rbind, res), out)
}

args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[[1L]] == "child") {
  child_round(args[[2L]], args[[3L]] == "1", args[[4L]])
  quit(save = "no")
}

dir <- tempfile("gaussian-bench")
dir.create(dir)
set.seed(42)
freq <- runif(P, 0.05, 0.5)
x <- vapply(freq, function(f) as.double(rbinom(N, 2, f)), double(N))
z <- matrix(rnorm(N * K), N, K)
y <- drop(0.3 * z[, 1] - 0.2 * z[, 2] + 0.1 * x[, 1] + rnorm(N))
X <- as_FBM(x, backingfile = file.path(dir, "x"))
invisible(X$save())
saveRDS(list(y = y, z = z), file.path(dir, "yz.rds"))

# glm.fit on each of LOOP_COLS columns, scaled to P.
glm_loop <- function(design) {
  cols <- seq_len(LOOP_COLS)
  t <- system.time(for (j in cols) {
    stats::glm.fit(cbind(design, x[, j]), y, family = gaussian())
  })[["elapsed"]]
  t * P / LOOP_COLS
}
loops <- c(glm_loop(matrix(1, N, 1)), glm_loop(cbind(1, z)))
rm(x)
invisible(gc())

libs <- strsplit(Sys.getenv("VELTO_BENCH_LIBS"), ":", fixed = TRUE)[[1L]]
builds <- if (length(libs)) setNames(libs, basename(libs)) else c(velto = Sys.getenv("R_LIBS"))
# Idle threads sleep rather than spin, as on a shared machine, unless the
# shell says otherwise.
wait <- if (nzchar(Sys.getenv("OMP_WAIT_POLICY"))) character() else "OMP_WAIT_POLICY=passive"
runs <- list()
for (r in seq_len(ROUNDS)) for (b in names(builds)) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", "bench/gaussian.R", "child", dir, as.integer(r == 1L), out),
                    env = c(paste0("R_LIBS=", builds[[b]]), wait))
  if (status != 0) stop("the child of build ", b, " failed")
  one <- readRDS(out)
  one$build <- b
  one$round <- r
  runs[[length(runs) + 1L]] <- one
}
runs <- do.call(rbind, runs)

lines <- character()
for (b in names(builds)) for (covariates in c(FALSE, TRUE)) {
  rb <- runs[runs$build == b & runs$covariates == covariates, ]
  t <- tapply(rb$seconds, rb$method, stats::median)
  agree <- max(rb$agree, na.rm = TRUE)
  loop <- loops[[covariates + 1L]]
  label <- if (covariates) sprintf("%d covariates", K) else "no covariates"
  lines <- c(lines,
    sprintf("%s: %s (n = %d, p = %d, %d threads, median of %d rounds):", b, label, N, P,
            THREADS, ROUNDS),
    sprintf("  velto matrix %.3f s, velto FBM %.3f s%s, big_univLinReg %.3f s, glm.fit loop %.1f s (scaled from %d columns)",
            t[["velto_matrix"]], t[["velto_fbm"]],
            if (!covariates) sprintf(", velto unadjusted (FBM) %.3f s", t[["velto_unadjusted"]]) else "",
            t[["bigstatsr"]], loop, LOOP_COLS),
    sprintf("  glm.fit loop / velto FBM: %.0fx; big_univLinReg / velto FBM: %.2fx%s; largest relative difference from big_univLinReg: %.1e",
            loop / t[["velto_fbm"]], t[["bigstatsr"]] / t[["velto_fbm"]],
            if (!covariates) sprintf(" (unadjusted %.2fx)", t[["bigstatsr"]] / t[["velto_unadjusted"]]) else "",
            agree))
}
writeLines(lines)
unlink(dir, recursive = TRUE)
