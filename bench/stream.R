# Row-streamed fits: a logistic fit of a bigstatsr FBM (doubles, file in the
# page cache) against the same fit of the matrix in memory, their times and
# the peak resident memory of each fit beside the matrix's size; then the
# same fit in row shards on 2 and 4 local workers (one thread each) against
# one process with as many threads in all (ratio: time over its time). Results go to bench/stream.md.
#   Rscript bench/stream.R [n p threads]
# Needs bigstatsr, callr, future and about 8 n p bytes of disk in tempdir().
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1L) as.integer(args[1L]) else 1000000L
p <- if (length(args) >= 2L) as.integer(args[2L]) else 50L
threads <- if (length(args) >= 3L) as.integer(args[3L]) else 2L

file <- tempfile(fileext = ".bk")
on.exit(unlink(c(file, sub("\\.bk$", ".rds", file), paste0(file, ".y.rds"))))
set.seed(1)
X <- bigstatsr::FBM(n, p, backingfile = sub("\\.bk$", "", file))
for (j in seq_len(p)) X[, j] <- if (j == 1L) 1 else rnorm(n)
y <- rbinom(n, 1, plogis(0.3 + X[, 2] - 0.5 * X[, 3]))
saveRDS(y, paste0(file, ".y.rds"))

# One fit in a fresh child: its time and the peak resident memory it adds
# (VmHWM reset before the fit; the file's cached pages are not the
# process's own).
child_fit <- function(kind, file, n, p, threads, workers = 0L) {
  callr::r(function(kind, file, n, p, workers) {
    library(velto)
    status <- function(key) {
      line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    y <- readRDS(paste0(file, ".y.rds"))
    X <- bigstatsr::FBM(n, p, backingfile = sub("\\.bk$", "", file), create_bk = FALSE)
    x <- if (startsWith(kind, "memory")) X[] else X
    cl <- if (workers > 0L) {
      Sys.setenv(OMP_NUM_THREADS = "1")
      parallel::makePSOCKcluster(workers)
    }
    fit <- function() {
      if (workers > 0L) {
        velto_glm_fit(x, y, family = binomial(), workers = cl, shards = 4L)
      } else if (kind == "memory-iteration") {
        # The iteration alone, without the final QR a streamed fit lacks.
        velto:::glm_fit_engine(x, y, NULL, NULL, NULL, NULL, NULL, binomial(),
                               list(), TRUE, TRUE, with_qr = FALSE)
      } else velto_glm_fit(x, y, family = binomial())
    }
    invisible(fit())  # warm: the file's pages and the workers' packages
    invisible(gc())
    base <- status("VmRSS")
    writeLines("5", "/proc/self/clear_refs")
    t <- numeric(3)
    for (i in 1:3) t[i] <- system.time(f <- fit())[["elapsed"]]
    peak <- status("VmHWM") - base
    if (!is.null(cl)) parallel::stopCluster(cl)
    list(time = median(t), peak = peak, coef = unname(f$coefficients),
         bytes = f$shards$bytes_per_round, iter = f$iter)
  }, list(kind, file, n, p, workers), env = c(callr::rcmd_safe_env(),
                                               OMP_NUM_THREADS = as.character(threads)))
}

mem <- child_fit("memory", file, n, p, threads)
iter <- child_fit("memory-iteration", file, n, p, threads)
str <- child_fit("file", file, n, p, threads)
one2 <- child_fit("file", file, n, p, 2L)
one <- child_fit("file", file, n, p, 4L)
w2 <- child_fit("file", file, n, p, 2L, workers = 2L)
w4 <- child_fit("file", file, n, p, 4L, workers = 4L)
size <- 8 * n * p
mb <- function(b) sprintf("%.0f MB", b / 2^20)
lines <- c(
  "# Row-streamed fits (bench/stream.R)", "",
  sprintf("Logistic velto_glm_fit, n = %d, p = %d (the matrix: %s), %d iterations; medians of 3.",
          n, p, mb(size), str$iter), "",
  "| fit | threads | seconds | ratio | peak memory added |",
  "|---|---|---|---|---|",
  sprintf("| in memory (with the final QR) | %d | %.2f | 1 | %s |", threads, mem$time, mb(mem$peak)),
  sprintf("| in memory, the iteration alone | %d | %.2f | %.2f | %s |", threads,
          iter$time, iter$time / mem$time, mb(iter$peak)),
  sprintf("| streamed from the FBM | %d | %.2f | %.2f (%.2f of the iteration alone) | %s |",
          threads, str$time, str$time / mem$time, str$time / iter$time, mb(str$peak)),
  sprintf("| streamed, one process | 2 | %.2f | 1 | %s |", one2$time, mb(one2$peak)),
  sprintf("| 4 shards on 2 workers | 2 x 1 | %.2f | %.2f | %s (parent) |", w2$time,
          w2$time / one2$time, mb(w2$peak)),
  sprintf("| streamed, one process | 4 | %.2f | 1 | %s |", one$time, mb(one$peak)),
  sprintf("| 4 shards on 4 workers | 4 x 1 | %.2f | %.2f | %s (parent) |", w4$time,
          w4$time / one$time, mb(w4$peak)),
  "",
  sprintf("Bytes per step with 4 shards: %.0f sent, %.0f received.", w4$bytes[1], w4$bytes[2]),
  sprintf("Largest relative difference of the coefficients, streamed vs in memory: %.1e; 2 vs 4 workers identical: %s.",
          max(abs(str$coef - mem$coef) / pmax(abs(mem$coef), 1e-3)),
          identical(w2$coef, w4$coef)))
writeLines(lines)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
out <- if (length(self)) file.path(dirname(self), "stream.md") else "stream.md"
writeLines(lines, out)
