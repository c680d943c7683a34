# Cost of velto_screen's blocks (with their checks for interrupts and time
# limits, and the progress bar) against one native call on all columns, both
# reading x in place through the column-range entry at the same tolerance
# and limit; and the registered screening (which copies x) beside them.
# Rounds are interleaved and the median taken, since the machine may be
# shared. Run after installing, once per thread count:
#   OMP_NUM_THREADS=1 Rscript bench/block-overhead.R [n p rounds]
library(velto)
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1L] else 2000L
p <- if (length(args) >= 2L) args[2L] else 20000L
rounds <- if (length(args) >= 3L) args[3L] else 5L

set.seed(1)
x <- matrix(rnorm(n * p), n, p)
eta <- 0.5 * x[, 1L] - 0.5 * x[, 2L]
ys <- list(binomial = rbinom(n, 1, plogis(eta)),
           poisson = rpois(n, exp(eta)),
           gamma = rgamma(n, shape = 2, rate = 2 / exp(eta)))
ns <- asNamespace("velto")
# The blocks draw their progress bar (into the null device), as an
# interactive session would.
options(velto.progress = TRUE)

cat(sprintf("n = %d, p = %d, OMP_NUM_THREADS = %s, median of %d interleaved rounds\n",
            n, p, Sys.getenv("OMP_NUM_THREADS", "unset"), rounds))
for (name in names(ys)) {
  fam <- ns$resolve_family(name, "screen")
  y <- as.double(ys[[name]])
  tol <- fam$screen_tol(ns$null_deviance(y, fam))
  limit <- fam$screen_limit(50L)
  src <- ns$screen_source(x)
  runs <- list(
    one = function() ns$screen_columns(src$source, y, name, tol, limit, TRUE, src$cols),
    blocks = function() {
      sink(nullfile())
      on.exit(sink())
      ns$screen_lrt(x, y, ns$screen_plan(name, tol, 50L, TRUE, NULL, "lrt", "fail",
                                         "never"))
    },
    registered = function() {
      routine <- c(binomial = "logis_new", poisson = "poiss_new", gamma = "gammas_new")
      ns[[routine[[name]]]](x, y, tol, limit, TRUE)
    })
  for (r in runs) r()
  times <- replicate(rounds, vapply(runs, function(r) {
    system.time(r())[["elapsed"]]
  }, numeric(1)))
  med <- apply(times, 1L, stats::median)
  best <- apply(times, 1L, min)
  cat(sprintf("%-8s one call %.3f s  blocks %.3f s  overhead %+.1f %% (fastest rounds: %+.1f %%)  (registered, copying x: %.3f s)\n",
              name, med[["one"]], med[["blocks"]],
              100 * (med[["blocks"]] / med[["one"]] - 1),
              100 * (best[["blocks"]] / best[["one"]] - 1), med[["registered"]]))
}
