# The adjusted screening on every input: the same genotypes (n = 20,000
# rows, p = 2,000 columns, k = 10 covariates, binomial) as a double R
# matrix, an integer R matrix, a double FBM and an FBM.code256 (in the page
# cache), for the score and the Wald test, each timed against the double
# matrix in one process, interleaved round by round, medians of 3 rounds.
#
#   OMP_NUM_THREADS=4 Rscript bench/adjusted-inputs.R
#
# On a shared machine the figures are noisy.
suppressPackageStartupMessages({
  library(velto)
  library(bigstatsr)
})
N <- as.integer(Sys.getenv("VELTO_ADJ_N", "20000"))
P <- as.integer(Sys.getenv("VELTO_ADJ_P", "2000"))
K <- 10L
ROUNDS <- 3L

set.seed(42)
freq <- runif(P, 0.05, 0.5)
g <- vapply(freq, function(f) rbinom(N, 2, f), integer(N))
z <- matrix(rnorm(N * K), N, K)
y <- rbinom(N, 1, plogis(0.3 * z[, 1] - 1 + 0.2 * (g[, 1] - 2 * freq[1])))
inputs <- list(
  "double matrix" = g + 0,
  "integer matrix" = g,
  "FBM (double)" = as_FBM(g + 0, backingfile = tempfile()),
  "FBM.code256" = local({
    G <- FBM.code256(N, P, code = c(0, 1, 2, rep(NA, 253)), backingfile = tempfile())
    G[] <- as.raw(g)
    G
  }))

out <- list()
for (test in c("score", "wald")) {
  t <- matrix(NA_real_, ROUNDS, length(inputs), dimnames = list(NULL, names(inputs)))
  for (r in seq_len(ROUNDS)) {
    for (m in names(inputs)) {
      t[r, m] <- system.time(velto_screen(inputs[[m]], y, covariates = z,
                                          test = test))[["elapsed"]]
    }
  }
  med <- apply(t, 2, stats::median)
  out[[test]] <- data.frame(test = test, input = names(med), seconds = med,
                            ratio = med / med[["double matrix"]], row.names = NULL)
}
res <- do.call(rbind, out)
cat(sprintf("n = %d, p = %d, k = %d, binomial, %s threads\n", N, P, K,
            Sys.getenv("OMP_NUM_THREADS", "all")))
print(res, digits = 3, row.names = FALSE)
