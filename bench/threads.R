# Threads of the in-place screening: the whole call's parallel efficiency on
# all cores, and the speed-up on 4 threads while other processes keep every
# core busy (a shared machine), for the dynamic hand-out of columns against
# the registered screenings' static split.
#   Rscript bench/threads.R efficiency [threads rounds]
#   Rscript bench/threads.R shared [busy rounds]
# Each thread count runs in its own child process (the count is read when the
# OpenMP runtime starts); parents interleave the children round by round and
# take medians. The machine may be shared with other work: the figures are
# noisy, read them as ratios taken at the same time.
args <- commandArgs(trailingOnly = TRUE)
mode <- if (length(args)) args[1L] else "efficiency"
rscript <- file.path(R.home("bin"), "Rscript")
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))

data_for <- function(family, n, p) {
  set.seed(1)
  x <- matrix(rnorm(n * p), n, p)
  eta <- 0.5 * x[, 1L] - 0.5 * x[, 2L]
  y <- switch(family, binomial = rbinom(n, 1, plogis(eta)),
              poisson = rpois(n, exp(eta)),
              gamma = rgamma(n, shape = 2, rate = 2 / exp(eta)))
  list(x = x, y = as.double(y))
}

# A child: times `what` on the data once after a warm-up, prints seconds.
if (mode == "child") {
  library(velto)
  options(velto.progress = FALSE)
  family <- args[2L]
  what <- args[3L]
  d <- data_for(family, as.integer(args[4L]), as.integer(args[5L]))
  ns <- asNamespace("velto")
  fam <- ns$resolve_family(family)
  run <- switch(what,
    screen = function() velto_screen(d$x, d$y, family),
    serial = function() velto_screen(d$x, d$y, family, parallel = FALSE),
    static = function() {
      tol <- fam$screen_tol(ns$null_deviance(d$y, fam))
      routine <- c(binomial = "logis_new", poisson = "poiss_new", gamma = "gammas_new")
      ns[[routine[[family]]]](d$x, d$y, tol, fam$screen_limit(50L), TRUE)
    })
  run()
  cat(system.time(run())[["elapsed"]], "\n")
  quit(save = "no")
}

child <- function(threads, family, what, n, p) {
  out <- system2(rscript, c(shQuote(self), "child", family, what, n, p),
                 env = sprintf("OMP_NUM_THREADS=%d", threads), stdout = TRUE)
  as.numeric(out[length(out)])
}

if (mode == "efficiency") {
  threads <- if (length(args) >= 2L) as.integer(args[2L]) else parallel::detectCores()
  rounds <- if (length(args) >= 3L) as.integer(args[3L]) else 3L
  n <- 20000L
  p <- 2000L
  cat(sprintf("whole-call efficiency of velto_screen, n = %d, p = %d, 1 against %d threads, median of %d rounds; load average before: %s\n",
              n, p, threads, rounds, readLines("/proc/loadavg")))
  for (family in c("binomial", "poisson", "gamma")) {
    t <- replicate(rounds, c(one = child(1L, family, "screen", n, p),
                             many = child(threads, family, "screen", n, p),
                             static = child(threads, family, "static", n, p)))
    med <- apply(t, 1L, stats::median)
    cat(sprintf("%-8s 1 thread %.2f s  %d threads %.3f s  speed-up %.1f  efficiency %.2f  (registered screening, static split and copy: %.3f s, efficiency %.2f)\n",
                family, med[["one"]], threads, med[["many"]],
                med[["one"]] / med[["many"]],
                med[["one"]] / med[["many"]] / threads, med[["static"]],
                med[["one"]] / med[["static"]] / threads))
  }
}

if (mode == "shared") {
  busy <- if (length(args) >= 2L) as.integer(args[2L]) else parallel::detectCores()
  rounds <- if (length(args) >= 3L) as.integer(args[3L]) else 5L
  n <- 20000L
  p <- 400L
  # One busy loop per core, each its own process, killed by its id at exit.
  pids <- vapply(seq_len(busy), function(i) {
    as.integer(system("sh -c 'while :; do :; done' > /dev/null 2>&1 & echo $!",
                      intern = TRUE))
  }, integer(1))
  on.exit(tools::pskill(pids), add = TRUE)
  Sys.sleep(1)
  cat(sprintf("gamma, n = %d, p = %d, %d busy processes, 4 threads, median of %d rounds\n",
              n, p, busy, rounds))
  t <- replicate(rounds, c(serial = child(4L, "gamma", "serial", n, p),
                           static = child(4L, "gamma", "static", n, p),
                           dynamic = child(4L, "gamma", "screen", n, p)))
  med <- apply(t, 1L, stats::median)
  cat(sprintf("serial %.2f s  static split %.2f s (%.1fx)  velto_screen, dynamic %.2f s (%.1fx)\n",
              med[["serial"]], med[["static"]], med[["serial"]] / med[["static"]],
              med[["dynamic"]], med[["serial"]] / med[["dynamic"]]))
  tools::pskill(pids)
}

# A package that calls omp_set_num_threads() sets the count for the whole
# process: velto_screen's time before and after bigstatsr's big_univLogReg()
# with ncores = 1, after one with ncores = 4, and after restoring the count
# with RhpcBLASctl, all in one process started with OMP_NUM_THREADS=4.
if (mode == "bigstatsr") {
  if (Sys.getenv("OMP_NUM_THREADS") != "4") {
    out <- system2(rscript, c(shQuote(self), "bigstatsr"),
                   env = "OMP_NUM_THREADS=4", stdout = TRUE)
    writeLines(out)
    quit(save = "no")
  }
  library(velto)
  options(velto.progress = FALSE)
  d <- data_for("binomial", 20000L, 400L)
  X <- bigstatsr::as_FBM(d$x[, 1:20])
  timed <- function() {
    stats::median(replicate(3, system.time(velto_screen(d$x, d$y))[["elapsed"]]))
  }
  fresh <- timed()
  invisible(bigstatsr::big_univLogReg(X, d$y, ncores = 1))
  after1 <- timed()
  count1 <- RhpcBLASctl::omp_get_max_threads()
  invisible(bigstatsr::big_univLogReg(X, d$y, ncores = 4))
  after4 <- timed()
  RhpcBLASctl::omp_set_num_threads(4L)
  restored <- timed()
  cat(sprintf("velto_screen on OMP_NUM_THREADS=4, binomial n = 20000, p = 400: fresh %.2f s; after big_univLogReg(ncores = 1) %.2f s (omp_get_max_threads() = %d); after big_univLogReg(ncores = 4) %.2f s; after RhpcBLASctl::omp_set_num_threads(4) %.2f s\n",
              fresh, after1, count1, after4, restored))
}
