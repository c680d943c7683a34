# Sparse x against the same data dense, in one run: the unadjusted
# screening of a 20,000 x 20,000 matrix with 5 % non-zeros (binomial and
# poisson), and velto_fit at that density on n = 20,000 rows and P columns,
# chosen so that the dense fit takes a few seconds. Both sides run on the
# same threads (OMP_NUM_THREADS, set before R starts). Writes
# bench/sparse.md.
#
#   OMP_NUM_THREADS=4 R_LIBS=<lib> Rscript bench/sparse.R
suppressPackageStartupMessages({
  library(velto)
  library(Matrix)
})
N <- 20000L
P_SCREEN <- 20000L
P_FIT <- 1000L
DENSITY <- 0.05

timed <- function(expr) {
  gc()
  t <- system.time(value <- expr)[["elapsed"]]
  list(value = value, seconds = t)
}

set.seed(1)
xs <- rsparsematrix(N, P_SCREEN, DENSITY, rand.x = function(k) rpois(k, 2) + 1)
xd <- as.matrix(xs)
eta <- 0.3 * (xd[, 1] - xd[, 2])
ys <- list(binomial = rbinom(N, 1, plogis(eta - 0.2)),
           poisson = rpois(N, exp(eta)))
rows <- list()
for (f in names(ys)) {
  s <- timed(velto_screen(xs, ys[[f]], f))
  d <- timed(velto_screen(xd, ys[[f]], f))
  # A slope near 0 is rounding against its own size; measured against its
  # standard error (the slope over the root of the statistic) it is not.
  se <- abs(d$value$slope) / sqrt(d$value$statistic)
  diff <- max(abs(s$value$slope - d$value$slope) / se, na.rm = TRUE)
  dev <- max(abs(s$value$deviance - d$value$deviance) / d$value$deviance, na.rm = TRUE)
  rows[[length(rows) + 1L]] <- data.frame(
    task = sprintf("screen %s, %d x %d", f, N, P_SCREEN), sparse_s = s$seconds,
    dense_s = d$seconds, ratio = d$seconds / s$seconds, slope_diff = diff,
    deviance_diff = dev)
}
rm(xd)

xf <- xs[, seq_len(P_FIT)]
xfd <- as.matrix(xf)
beta <- rnorm(P_FIT, 0, 0.05)
y <- rbinom(N, 1, plogis(as.vector(xfd %*% beta) - 0.5))
s <- timed(velto_fit(xf, y, "binomial"))
d <- timed(velto_fit(xfd, y, "binomial"))
rows[[length(rows) + 1L]] <- data.frame(
  task = sprintf("velto_fit binomial, %d x %d", N, P_FIT), sparse_s = s$seconds,
  dense_s = d$seconds, ratio = d$seconds / s$seconds,
  slope_diff = max(abs(coef(s$value) - coef(d$value)) / d$value$se),
  deviance_diff = abs(s$value$deviance - d$value$deviance) / d$value$deviance)

out <- do.call(rbind, rows)
print(out, digits = 3)
lines <- c("# Sparse x against the same data dense", "",
           sprintf("OMP_NUM_THREADS=%s, density %g, %s.", Sys.getenv("OMP_NUM_THREADS"),
                   DENSITY, format(Sys.Date())), "",
           paste("| task | sparse (s) | dense (s) | dense / sparse |",
                 "max coefficient diff (SEs) | max deviance diff (rel.) |"),
           "|---|---|---|---|---|---|",
           sprintf("| %s | %.2f | %.2f | %.1f | %.1e | %.1e |", out$task, out$sparse_s,
                   out$dense_s, out$ratio, out$slope_diff, out$deviance_diff))
writeLines(lines, "bench/sparse.md")
