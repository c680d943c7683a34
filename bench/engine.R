# The glm engine in one run: velto_glm_fit against fastglm's Cholesky
# methods and glm.fit on a model matrix, glm(method = velto_glm_fit)
# against glm() with the model frame, and small fits against glm.fit, on
# one thread and on VELTO_BENCH_THREADS (default 8). Each thread count runs
# in a child process; OMP_WAIT_POLICY=passive, as on a shared machine.
#
#   Rscript bench/engine.R        (prints the tables, writes bench/engine-results.rds)
#   VELTO_BENCH_LIBS=/lib/base:/lib/new Rscript bench/engine.R    (two builds)
source("bench/lib.R")

sizes <- list(list(n = 1e5, p = 50L), list(n = 1e4, p = 500L))
families <- list(logistic = binomial(), poisson = poisson(), gamma = Gamma("log"))

engine_child <- function() {
  suppressPackageStartupMessages(library(velto))
  rows <- list()
  for (s in sizes) for (family in names(families)) {
    fam <- families[[family]]
    dd <- glm_bench_data(s$n, s$p, family)
    X <- dd$X
    y <- dd$data$y
    m <- list(velto = function() velto_glm_fit(X, y, family = fam),
              fastglm_2 = function() fastglm::fastglm(X, y, family = fam, method = 2L),
              fastglm_3 = function() fastglm::fastglm(X, y, family = fam, method = 3L),
              glm.fit = function() glm.fit(X, y, family = fam))
    r <- race(m, reps = 3L, budget = 10, min_reps = 1L)$times
    r$n <- s$n; r$p <- s$p; r$family <- family
    rows[[length(rows) + 1L]] <- r
    if (s$p == 50L) {
      d <- dd$data
      r <- race(list(velto_glm = function() velto_glm(y ~ ., fam, d),
                     glm = function() glm(y ~ ., fam, d)), reps = 3L, budget = 10, min_reps = 1L)$times
      r$n <- s$n; r$p <- s$p; r$family <- family
      rows[[length(rows) + 1L]] <- r
    }
  }
  do.call(rbind, rows)
}

small_child <- function() {
  suppressPackageStartupMessages(library(velto))
  rows <- list()
  for (n in c(50, 500, 5000)) for (p in c(2L, 10L)) {
    dd <- glm_bench_data(n, p, "logistic")
    X <- dd$X
    y <- dd$data$y
    reps <- max(20L, as.integer(2e5 / n))
    one <- function(f) {
      f()
      t0 <- now()
      for (i in seq_len(reps)) f()
      (now() - t0) / reps
    }
    v <- one(function() velto_glm_fit(X, y, family = binomial()))
    g <- one(function() glm.fit(X, y, family = binomial()))
    rows[[length(rows) + 1L]] <- data.frame(n = n, p = p, velto_ms = 1e3 * v,
                                            glm.fit_ms = 1e3 * g, ratio = g / v)
  }
  do.call(rbind, rows)
}

a <- commandArgs(trailingOnly = TRUE)
if (length(a) && a[1] == "child") {
  saveRDS(switch(a[2], engine = engine_child(), small = small_child()), a[3])
  quit(save = "no")
}

threads <- as.integer(Sys.getenv("VELTO_BENCH_THREADS", "8"))
# VELTO_BENCH_LIBS: libraries holding two builds of velto, separated by ":",
# whose children alternate thread count by thread count, so that the
# machine's load falls on both alike; by default the library of R_LIBS.
builds <- bench_builds()
child <- function(what, t, lib) build_child("engine.R", what, t, lib)
res <- list()
for (t in unique(c(1L, threads))) for (b in names(builds)) {
  e <- child("engine", t, builds[[b]])
  e$threads <- t
  e$build <- b
  res$engine <- rbind(res$engine, e)
}
for (b in names(builds)) {
  s <- child("small", 1L, builds[[b]])
  s$build <- b
  res$small <- rbind(res$small, s)
}
saveRDS(res, "bench/engine-results.rds")
wide <- reshape(res$engine[c("method", "median", "n", "p", "family", "threads", "build")],
                idvar = c("n", "p", "family", "threads", "build"), timevar = "method",
                direction = "wide")
names(wide) <- sub("median.", "", names(wide), fixed = TRUE)
wide$fastglm_best <- pmin(wide$fastglm_2, wide$fastglm_3)
wide$vs_fastglm <- wide$fastglm_best / wide$velto
wide$vs_glm.fit <- wide$glm.fit / wide$velto
wide$velto_glm_vs_glm <- wide$glm / wide$velto_glm
cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
print(wide[order(wide$threads, wide$p, wide$family, wide$build), ], row.names = FALSE, digits = 3)
print(res$small, row.names = FALSE, digits = 3)
