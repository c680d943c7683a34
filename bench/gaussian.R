# The gaussian screening against its peers: a glm.fit loop (one thread, on a
# subset of the columns, scaled to all of them) and bigstatsr's
# big_univLinReg at the same core count on the same FBM, with and without
# k = 10 covariates. n = 20,000, p = 10,000 by default.
#
#   OMP_NUM_THREADS=4 Rscript bench/gaussian.R
#
# The thread count is read by OpenMP when R starts, so it is set in the
# shell; bigstatsr gets the same number of cores. Timings are medians of a
# few rounds, the contenders interleaved. big_univLinReg sets the process's
# OpenMP thread count to 1 when it returns, so velto runs first in every
# round and the count is restored after bigstatsr.
suppressPackageStartupMessages({
  library(velto)
  library(bigstatsr)
})
N <- as.integer(Sys.getenv("VELTO_GAUSS_N", "20000"))
P <- as.integer(Sys.getenv("VELTO_GAUSS_P", "10000"))
K <- 10L
THREADS <- as.integer(Sys.getenv("OMP_NUM_THREADS", "1"))
ROUNDS <- 3L
LOOP_COLS <- 100L

set.seed(42)
freq <- runif(P, 0.05, 0.5)
x <- vapply(freq, function(f) as.double(rbinom(N, 2, f)), double(N))
z <- matrix(rnorm(N * K), N, K)
y <- drop(0.3 * z[, 1] - 0.2 * z[, 2] + 0.1 * x[, 1] + rnorm(N))
X <- as_FBM(x)

restore_threads <- function() {
  if (requireNamespace("RhpcBLASctl", quietly = TRUE)) {
    RhpcBLASctl::omp_set_num_threads(THREADS)
  }
}

race <- function(fs) {
  t <- matrix(NA_real_, ROUNDS, length(fs), dimnames = list(NULL, names(fs)))
  for (r in seq_len(ROUNDS)) {
    for (m in names(fs)) {
      t[r, m] <- system.time(fs[[m]]())[["elapsed"]]
      restore_threads()
    }
  }
  apply(t, 2, stats::median)
}

# glm.fit on each of LOOP_COLS columns, scaled to P.
glm_loop <- function(design) {
  cols <- seq_len(LOOP_COLS)
  t <- system.time(for (j in cols) {
    stats::glm.fit(cbind(design, x[, j]), y, family = gaussian())
  })[["elapsed"]]
  t * P / LOOP_COLS
}

lines <- character()
for (covariates in c(FALSE, TRUE)) {
  zc <- if (covariates) z else NULL
  design <- cbind(rep(1, N), zc)
  label <- if (covariates) sprintf("%d covariates", K) else "no covariates"
  fs <- list(
    velto_matrix = function() velto_screen(x, y, "gaussian", covariates = zc, test = "wald"),
    velto_fbm = function() velto_screen(X, y, "gaussian", covariates = zc, test = "wald"),
    bigstatsr = function() big_univLinReg(X, y, covar.train = zc, ncores = THREADS)
  )
  if (!covariates) {
    fs$velto_unadjusted <- function() velto_screen(X, y, "gaussian")
  }
  # Same numbers as bigstatsr's: the slope, its standard error and t.
  v <- fs$velto_fbm()
  b <- fs$bigstatsr()
  restore_threads()
  agree <- max(abs(c(v$estimate - b$estim, v$std.error - b$std.err, v$statistic - b$score)) /
                 abs(c(b$estim, b$std.err, b$score)))
  t <- race(fs)
  loop <- glm_loop(design)
  lines <- c(lines,
    sprintf("%s (n = %d, p = %d, %d threads):", label, N, P, THREADS),
    sprintf("  velto matrix %.3f s, velto FBM %.3f s%s, big_univLinReg %.3f s, glm.fit loop %.1f s (scaled from %d columns)",
            t[["velto_matrix"]], t[["velto_fbm"]],
            if (!covariates) sprintf(", velto unadjusted (FBM) %.3f s", t[["velto_unadjusted"]]) else "",
            t[["bigstatsr"]], loop, LOOP_COLS),
    sprintf("  glm.fit loop / velto FBM: %.0fx; big_univLinReg / velto FBM: %.2fx; largest relative difference from big_univLinReg: %.1e",
            loop / t[["velto_fbm"]], t[["bigstatsr"]] / t[["velto_fbm"]], agree))
}
writeLines(lines)
