# One solve's normal equations, X'WX and X'Wz, at n = 100,000, p = 50 and
# n = 10,000, p = 500, on one thread and on all: velto's kernel on both of
# its paths (AVX2/FMA and portable), the fixed fits' Eigen kernel
# (NormalEquations), R's crossprod, and the measured floor of bench/
# normal-floor.c at the same instruction set (a bare loop that reads X once
# and does the multiply-adds of X'WX). For reference, fastglm's Cholesky
# fits (one solve of theirs is about a fit's time over its iterations).
# Run from the package root after installing velto:
#   Rscript bench/normal-kernel.R [output.md]
# Every thread count runs in its own child process (OMP_NUM_THREADS is read
# when the OpenMP runtime starts); times are medians of interleaved rounds.
source("bench/lib.R")
a <- commandArgs(trailingOnly = TRUE)

sizes <- list(c(n = 100000, p = 50), c(n = 10000, p = 500))

make_case <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  eta <- drop(x %*% (rnorm(p) / sqrt(p)))
  list(x = x, w = runif(n), z = rnorm(n), y = as.numeric(rbinom(n, 1, plogis(eta))))
}

child <- function(so, out) {
  suppressPackageStartupMessages(library(velto))
  dyn.load(so)
  ne <- getFromNamespace("normal_equations", "velto")
  forced <- function(f) {
    Sys.setenv(VELTO_KERNEL = "portable")
    on.exit(Sys.unsetenv("VELTO_KERNEL"))
    f()
  }
  rows <- list()
  for (s in sizes) {
    n <- s[["n"]]; p <- s[["p"]]
    cs <- make_case(n, p, seed = p)
    # Formations per timed call: about a second of the kernel's work on
    # one thread, so R's call costs vanish.
    reps <- max(2L, as.integer(2e9 / (n * p * (p + 1) / 2)))
    per <- function(f) function() f(reps)
    methods <- list(
      kernel = per(function(k) ne(cs$x, cs$w, cs$z, k)),
      kernel_portable = per(function(k) forced(function() ne(cs$x, cs$w, cs$z, k))),
      eigen = per(function(k) ne(cs$x, cs$w, cs$z, k, "eigen")),
      floor_avx2 = per(function(k) .Call("velto_bench_normal_floor", cs$x, 1L, k)),
      floor_baseline = per(function(k) .Call("velto_bench_normal_floor", cs$x, 0L, k)),
      crossprod = function() for (k in seq_len(max(1L, reps %/% 10L)))
        list(crossprod(cs$x, cs$w * cs$x), crossprod(cs$x, cs$w * cs$z)))
    r <- race(methods, reps = 5L, budget = 20)
    t <- setNames(r$times$median, r$times$method)
    t[-match("crossprod", names(t))] <- t[-match("crossprod", names(t))] / reps
    t[["crossprod"]] <- t[["crossprod"]] / max(1L, reps %/% 10L)
    path <- ne(cs$x[1:2, , drop = FALSE], cs$w[1:2], cs$z[1:2])$path
    if (requireNamespace("fastglm", quietly = TRUE)) {
      X <- cbind(1, cs$x)
      fits <- list(fastglm_llt = function() fastglm::fastglm(X, cs$y, family = binomial(), method = 2L),
                   fastglm_ldlt = function() fastglm::fastglm(X, cs$y, family = binomial(), method = 3L))
      f <- race(fits, reps = 3L, budget = 20)
      for (m in names(fits)) {
        iters <- f$values[[m]]$iter
        t[[paste0(m, "_fit")]] <- f$times$median[f$times$method == m]
        t[[paste0(m, "_solve")]] <- t[[paste0(m, "_fit")]] / iters
      }
    }
    rows[[length(rows) + 1L]] <- data.frame(n = n, p = p, method = names(t),
                                            ms = 1000 * unname(t), path = path)
  }
  saveRDS(do.call(rbind, rows), out)
}

if (length(a) >= 2 && a[1] == "child") {
  child(a[2], a[3])
  quit(save = "no")
}

out_md <- if (length(a)) a[1] else "bench/normal-kernel.md"
work <- file.path(tempdir(), "velto-normal-kernel")
dir.create(work, showWarnings = FALSE)
so <- file.path(work, paste0("normal-floor", .Platform$dynlib.ext))
omp <- c("PKG_CFLAGS='$(SHLIB_OPENMP_CFLAGS)'", "PKG_LIBS='$(SHLIB_OPENMP_CFLAGS)'")
obj <- file.path(work, "normal-floor.c")
file.copy("bench/normal-floor.c", obj, overwrite = TRUE)
if (system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, obj),
            stdout = FALSE, env = omp) != 0)
  stop("could not compile bench/normal-floor.c")

threads <- c(1L, threads_all())
res <- do.call(rbind, lapply(threads, function(k) {
  out <- file.path(work, sprintf("threads-%d.rds", k))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/normal-kernel.R", "child", so, out),
                    env = paste0("OMP_NUM_THREADS=", k))
  if (status != 0) stop("the child on ", k, " threads failed")
  cbind(threads = k, readRDS(out))
}))

# One row per size and thread count: milliseconds, and the kernel's ratio to
# the floor at its own instruction set.
wide <- reshape(res[, c("threads", "n", "p", "method", "ms")], direction = "wide",
                idvar = c("threads", "n", "p"), timevar = "method")
names(wide) <- sub("^ms\\.", "", names(wide))
wide$kernel_vs_floor <- wide$kernel / wide$floor_avx2
wide$portable_vs_floor <- wide$kernel_portable / wide$floor_baseline
wide$eigen_vs_kernel <- wide$eigen / wide$kernel
fmt <- function(v) if (is.numeric(v)) formatC(v, digits = 3, format = "fg") else v
tab <- as.data.frame(lapply(wide, fmt), check.names = FALSE)
lines <- c(
  "# One solve's normal equations (bench/normal-kernel.R)",
  "",
  sprintf("%s; kernel path on this CPU: %s; OMP_WAIT_POLICY: %s; load average when done: %s.",
          format(Sys.time(), "%Y-%m-%d %H:%M"), res$path[1],
          Sys.getenv("OMP_WAIT_POLICY", "unset"),
          paste(scan("/proc/loadavg", what = "", n = 3, quiet = TRUE), collapse = " ")),
  "Milliseconds per formation of A = X'WX and b = X'Wz; fastglm's columns are",
  "whole logistic fits and their time per iteration (`_solve`).",
  "",
  paste("|", paste(names(tab), collapse = " | "), "|"),
  paste("|", paste(rep("---", ncol(tab)), collapse = " | "), "|"),
  apply(tab, 1, function(r) paste("|", paste(r, collapse = " | "), "|")))
writeLines(lines, out_md)
writeLines(lines)
