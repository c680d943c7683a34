# The R code around velto_glm_fit's engine, velto_glm() against glm() with
# the model frame, and small fits against glm.fit() and glm(), for two builds
# in one run: each part runs in a child process per build, the builds
# alternating part by part, twice, so that the machine's load falls on both.
#
#   VELTO_BENCH_LIBS=/lib/base:/lib/new Rscript bench/glm-overhead.R
#   (prints the tables; VELTO_BENCH_THREADS, default 8, for the formula
#   level's second thread count; VELTO_BENCH_PARTS=small:overhead, say,
#   for some parts only)
source("bench/lib.R")

n_big <- 1e5
p_big <- 50L
families <- list(binomial = binomial(), poisson = poisson(), Gamma = Gamma("log"))

# A fit's time less the time in its native calls (the iteration, the final
# QR, the start and the closing sums), each timed by a wrapper put in
# velto's namespace for the run; the model matrix and y carry the names
# glm's do. Means of 20 fits after two; gc.time() over the same fits.
overhead_child <- function() {
  ns <- asNamespace("velto")
  native <- intersect(c("glm_irls", "glm_qr", "family_glm_summary", "native_glm_start"),
                      ls(ns, all.names = TRUE))
  spent <- 0
  for (f in native) local({
    inner <- get(f, ns)
    timed <- function(...) {
      t0 <- now()
      on.exit(spent <<- spent + now() - t0)
      inner(...)
    }
    unlockBinding(f, ns)
    assign(f, timed, ns)
    lockBinding(f, ns)
  })
  rows <- list()
  for (family in names(families)) {
    dd <- glm_bench_data(n_big, p_big, family)
    X <- dd$X
    y <- stats::setNames(dd$data$y, rownames(X))
    fam <- families[[family]]
    fit <- function() velto::velto_glm_fit(X, y, weights = NULL, offset = NULL, family = fam)
    fit(); fit()
    spent <- 0
    g0 <- gc.time()[[3L]]
    t0 <- now()
    for (i in 1:20) fit()
    total <- (now() - t0) / 20
    rows[[length(rows) + 1L]] <- data.frame(family = family, fit_ms = 1e3 * total,
      native_ms = 1e3 * spent / 20, r_ms = 1e3 * (total - spent / 20),
      gc_ms = 1e3 * (gc.time()[[3L]] - g0) / 20)
  }
  do.call(rbind, rows)
}

formula_child <- function() {
  rows <- list()
  for (family in names(families)) {
    d <- glm_bench_data(n_big, p_big, family)$data
    fam <- families[[family]]
    r <- race(list(velto_glm = function() velto::velto_glm(y ~ ., fam, d),
                   glm = function() glm(y ~ ., fam, d)), reps = 3L, budget = 20, min_reps = 2L)$times
    rows[[length(rows) + 1L]] <- data.frame(family = family,
      velto_glm_s = r$median[r$method == "velto_glm"], glm_s = r$median[r$method == "glm"])
  }
  out <- do.call(rbind, rows)
  out$ratio <- out$glm_s / out$velto_glm_s
  out
}

# Small fits, logistic: the fitting functions on the model matrix and the
# formula level. The four alternate in blocks of max(10, 4e4 / n) fits, 7
# rounds after a warm-up, and each takes its median block (a moment of load
# on the machine falls on one block, not on one method).
small_child <- function() {
  rows <- list()
  for (n in c(50, 500, 5000)) for (p in c(2L, 10L)) {
    dd <- glm_bench_data(n, p, "binomial")
    X <- dd$X
    y <- dd$data$y
    d <- dd$data
    reps <- max(10L, as.integer(4e4 / n))
    block <- function(f) {
      t0 <- now()
      for (i in seq_len(reps)) f()
      (now() - t0) / reps
    }
    fs <- list(v = function() velto::velto_glm_fit(X, y, family = binomial()),
               g = function() glm.fit(X, y, family = binomial()),
               vf = function() velto::velto_glm(y ~ ., binomial, d),
               gf = function() glm(y ~ ., binomial, d))
    for (f in fs) f()
    t <- apply(replicate(7L, vapply(fs, block, numeric(1))), 1L, stats::median)
    v <- t[["v"]]; g <- t[["g"]]; vf <- t[["vf"]]; gf <- t[["gf"]]
    rows[[length(rows) + 1L]] <- data.frame(n = n, p = p, velto_ms = 1e3 * v,
      glm.fit_ms = 1e3 * g, ratio = g / v, velto_glm_ms = 1e3 * vf, glm_ms = 1e3 * gf,
      formula_ratio = gf / vf)
  }
  do.call(rbind, rows)
}

a <- commandArgs(trailingOnly = TRUE)
if (length(a) && a[1] == "child") {
  suppressPackageStartupMessages(library(velto))
  saveRDS(switch(a[2], overhead = overhead_child(), formula = formula_child(),
                 small = small_child()), a[3])
  quit(save = "no")
}

threads <- as.integer(Sys.getenv("VELTO_BENCH_THREADS", "8"))
builds <- bench_builds()
child <- function(what, t, lib) build_child("glm-overhead.R", what, t, lib)
res <- list()
parts <- list(list("overhead", 1L), list("formula", 1L), list("formula", threads),
              list("small", 1L))
# VELTO_BENCH_PARTS: the parts to run, separated by ":" (all by default).
only <- strsplit(Sys.getenv("VELTO_BENCH_PARTS"), ":", fixed = TRUE)[[1L]]
if (length(only)) parts <- Filter(function(part) part[[1L]] %in% only, parts)
for (round in 1:2) for (part in parts) {
  order <- if (round == 1L) names(builds) else rev(names(builds))
  for (b in order) {
    r <- child(part[[1L]], part[[2L]], builds[[b]])
    r$build <- b
    r$threads <- part[[2L]]
    r$round <- round
    res[[part[[1L]]]] <- rbind(res[[part[[1L]]]], r)
  }
}
cat(sprintf("load average: %s\n", paste(readLines("/proc/loadavg"), collapse = "")))
for (part in names(res)) {
  cat("\n", part, "\n", sep = "")
  print(res[[part]], row.names = FALSE, digits = 3)
}
