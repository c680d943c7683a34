# Screening across worker processes against one process on all the cores.
# With T threads in all, one process runs T OpenMP threads, and W = 2 and 4
# PSOCK workers run T / W each; x is an in-memory matrix (each worker is
# sent its columns) or a bigstatsr FBM (each worker maps the file and is sent
# only column indices). Also the fixed cost of one worker call: a screening
# of a few columns per range, whose time is all sending, starting and
# assembling. Rounds are interleaved and the median reported.
#   Rscript bench/workers.R [n p threads rounds]
args <- as.integer(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1L) args[1L] else 10000L
p <- if (length(args) >= 2L) args[2L] else 40000L
threads <- if (length(args) >= 3L) args[3L] else 12L
rounds <- if (length(args) >= 4L) args[4L] else 3L
# Read when the OpenMP runtime starts, that is when velto is loaded.
Sys.setenv(OMP_NUM_THREADS = threads)
library(velto)
for (pkg in c("future", "parallelly", "bigstatsr")) {
  if (!requireNamespace(pkg, quietly = TRUE)) stop("bench/workers.R needs ", pkg)
}

set.seed(1)
x <- matrix(rnorm(n * p), n, p)
y <- rbinom(n, 1, plogis(0.5 * x[, 1L] - 0.5 * x[, 2L]))
file <- tempfile("workers-bench")
fbm <- bigstatsr::as_FBM(x, backingfile = file)
on.exit(unlink(paste0(file, c(".bk", ".rds"))))

elapsed <- function(expr) system.time(expr)[["elapsed"]]
sizes <- c(2L, 4L)
started <- numeric()
clusters <- lapply(sizes, function(w) {
  t0 <- proc.time()[["elapsed"]]
  cl <- parallelly::makeClusterPSOCK(
    w, rscript_envs = c(OMP_NUM_THREADS = as.character(threads %/% w)))
  parallel::clusterEvalQ(cl, library(velto))
  started[[as.character(w)]] <<- proc.time()[["elapsed"]] - t0
  cl
})
names(clusters) <- sizes

ref <- velto_screen(x, y)
for (w in names(clusters)) {
  stopifnot(identical(velto_screen(x, y, workers = clusters[[w]]), ref),
            identical(velto_screen(fbm, y, workers = clusters[[w]]), ref))
}

cases <- c("one process", paste(sizes, "workers, in memory"),
           paste(sizes, "workers, FBM"))
times <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, cases))
for (r in seq_len(rounds)) {
  # The order rotates, so no case always follows the same one.
  for (k in (seq_along(cases) + r - 2L) %% length(cases) + 1L) {
    case <- cases[k]
    w <- sub(" .*", "", case)
    times[r, k] <- if (case == "one process") {
      elapsed(velto_screen(x, y))
    } else if (grepl("memory", case)) {
      elapsed(velto_screen(x, y, workers = clusters[[w]]))
    } else {
      elapsed(velto_screen(fbm, y, workers = clusters[[w]]))
    }
  }
}
med <- apply(times, 2L, stats::median)

# The fixed cost of a call: 4 ranges per worker of 1 column each, so each
# worker makes 4 calls one after the other and the screening itself is
# negligible; the time over 4 is one call's cost (sending y and the
# settings, the worker's velto_screen, the result's return and assembly).
tiny <- sapply(names(clusters), function(w) {
  k <- 4L * as.integer(w)
  stats::median(replicate(5L, elapsed(velto_screen(fbm, y, ind.col = seq_len(k),
                                                   workers = clusters[[w]]))))
})
per_call <- tiny / 4
for (cl in clusters) parallel::stopCluster(cl)

cat(sprintf("velto_screen, binomial, n = %d, p = %d (%.1f GB of doubles), %d threads in all; median of %d interleaved rounds\n",
            n, p, 8 * n * p / 2^30, threads, rounds))
cat(sprintf("  %-22s %7.2f s   speed-up %4.2f\n", cases, med, med[[1L]] / med))
cat(sprintf("  cluster start-up (%s workers, loading velto): %.2f s\n",
            names(started), started))
cat(sprintf("  fixed cost of one worker call (%s workers): %.0f ms\n",
            names(per_call), 1000 * per_call))
cat(sprintf("  one column on one thread: %.3f ms\n",
            1000 * med[[1L]] * threads / p))
