# Cost of screening in blocks against one routine call on all columns.
# Prints the time of each and their ratio for every family. Run after
# installing: Rscript bench/block-overhead.R [n p reps]
library(velto)
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1L] else 2000L
p <- if (length(args) >= 2L) args[2L] else 20000L
reps <- if (length(args) >= 3L) args[3L] else 5L

set.seed(1)
x <- matrix(rnorm(n * p), n, p)
eta <- 0.5 * x[, 1L] - 0.5 * x[, 2L]
ys <- list(binomial = rbinom(n, 1, plogis(eta)),
           poisson = rpois(n, exp(eta)),
           gamma = rgamma(n, shape = 2, rate = 2 / exp(eta)))
ns <- asNamespace("velto")

timed <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(reps), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}

cat(sprintf("n = %d, p = %d, block = %d columns, OMP_NUM_THREADS = %s, best of %d\n",
            n, p, ns$block_columns(n, p), Sys.getenv("OMP_NUM_THREADS", "unset"), reps))
for (name in names(ys)) {
  fam <- ns$resolve_family(name)
  y <- ys[[name]]
  tol <- fam$screen_tol(ns$null_deviance(y, fam))
  limit <- fam$screen_limit(50L)
  one <- timed(fam$screen(x, y, tol, limit, TRUE))
  blocked <- timed(ns$screen_blocks(x, y, fam, tol, limit, TRUE))
  cat(sprintf("%-8s one call %.3f s  blocks %.3f s  overhead %+.1f %%\n",
              name, one, blocked, 100 * (blocked / one - 1)))
}
