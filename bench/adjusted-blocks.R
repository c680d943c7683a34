# The cost of the adjusted screening's blocks (interrupts and progress
# between them): a screening in blocks of the default size against one
# block, interleaved, medians of 5 rounds. n = 20,000, p = 2,048 genotype
# columns (8 blocks), k = 10 covariates; threads from OMP_NUM_THREADS.
#
#   OMP_NUM_THREADS=4 Rscript bench/adjusted-blocks.R
suppressPackageStartupMessages(library(velto))
set.seed(1)
n <- 20000L; p <- 2048L; k <- 10L
x <- matrix(as.double(rbinom(n * p, 2, 0.3)), n, p)
z <- matrix(rnorm(n * k), n, k)
y <- rbinom(n, 1, plogis(0.3 * z[, 1]))
for (test in c("lrt", "score")) {
  t <- matrix(NA_real_, 5L, 2L)
  for (r in 1:5) {
    options(velto.block_columns = NULL)
    t[r, 1] <- system.time(velto_screen(x, y, covariates = z, test = test))[["elapsed"]]
    options(velto.block_columns = p)
    t[r, 2] <- system.time(velto_screen(x, y, covariates = z, test = test))[["elapsed"]]
  }
  m <- apply(t, 2, stats::median)
  cat(sprintf("%s: blocks %.3f s, one block %.3f s, overhead %+.1f %%\n",
              test, m[1], m[2], 100 * (m[1] / m[2] - 1)))
}
