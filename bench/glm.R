# velto_glm_fit against glm.fit (and fastglm's Cholesky methods, when
# installed): at the formula level, glm(f, family, data, method =
# velto_glm_fit) against glm(f, family, data), model frame included; at the
# engine level, the fitting functions on a model matrix. Each thread count
# runs in a child process (OMP_NUM_THREADS is read when OpenMP starts), peer
# and velto interleaved in one process, medians of a few rounds. Peak memory
# of one fit of each, in a process of its own.
#
#   Rscript bench/glm.R            (writes bench/glm-results.rds, prints a table)
source("bench/lib.R")

cases <- list(
  list(name = "n = 100,000, p = 50", n = 1e5, p = 50L, factors = FALSE),
  list(name = "n = 100,000, factors (p = 50)", n = 1e5, p = 50L, factors = TRUE),
  list(name = "n = 10,000, p = 500", n = 1e4, p = 500L, factors = FALSE))
families <- list(logistic = binomial(), poisson = poisson(), gamma = Gamma("log"))

# A data frame of p - 1 predictors (or, with factors, five numeric columns
# and five factors of ten levels: 5 + 5 * 9 = 50 columns with the intercept)
# and the family's response.
make_data <- function(case, family, seed = 1) {
  set.seed(seed)
  n <- case$n
  if (case$factors) {
    d <- as.data.frame(matrix(rnorm(n * 4), n, 4))
    for (k in 1:5) d[[paste0("f", k)]] <- factor(sample(10, n, TRUE))
  } else {
    d <- as.data.frame(matrix(rnorm(n * (case$p - 1L)), n, case$p - 1L))
  }
  X <- stats::model.matrix(~ ., d)
  beta <- rnorm(ncol(X)) / sqrt(ncol(X))
  eta <- drop(X %*% beta)
  d$y <- switch(family,
    logistic = rbinom(n, 1, plogis(0.3 + 0.8 * eta)),
    poisson = rpois(n, exp(0.5 + 0.4 * eta)),
    gamma = rgamma(n, shape = 2, rate = 2 / exp(0.5 + 0.4 * eta)))
  list(data = d, X = X)
}

timing_child <- function(case_index, family, level) {
  suppressPackageStartupMessages(library(velto))
  case <- cases[[case_index]]
  fam <- families[[family]]
  dd <- make_data(case, family)
  d <- dd$data
  X <- dd$X
  y <- d$y
  methods <- if (level == "formula") {
    list(glm = function() glm(y ~ ., fam, d),
         velto = function() glm(y ~ ., fam, d, method = velto::velto_glm_fit))
  } else {
    m <- list(glm.fit = function() glm.fit(X, y, family = fam),
              velto = function() velto::velto_glm_fit(X, y, family = fam))
    if (requireNamespace("fastglm", quietly = TRUE)) {
      m$fastglm_2 <- function() fastglm::fastglm(X, y, family = fam, method = 2L)
      m$fastglm_3 <- function() fastglm::fastglm(X, y, family = fam, method = 3L)
    }
    m
  }
  r <- race(methods, reps = 3L, budget = 20)
  v <- r$values
  r$times$max_rel_coef <- vapply(names(v), function(k) {
    a <- coef(v[[k]]); b <- coef(v[[1L]])
    max(abs(a - b) / pmax(abs(b), 1e-12))
  }, numeric(1))
  r$times
}

# The final QR's share of a fit: velto_glm_fit with the QR against the
# engine's iteration alone.
qr_child <- function() {
  suppressPackageStartupMessages(library(velto))
  dd <- make_data(cases[[1L]], "logistic")
  X <- dd$X
  y <- dd$data$y
  w <- runif(nrow(X))
  z <- rnorm(nrow(X))
  good <- rep(1L, nrow(X))
  piv <- seq_len(ncol(X))
  r <- race(list(
    fit = function() velto::velto_glm_fit(X, y, family = binomial()),
    qr = function() velto:::glm_qr(X, w, z, good, piv)), reps = 5L)
  r$times
}

memory_child <- function(method) {
  suppressPackageStartupMessages(library(velto))
  dd <- make_data(cases[[1L]], "logistic")
  X <- dd$X
  y <- dd$data$y
  rm(dd)
  run <- switch(method,
    glm.fit = function() glm.fit(X, y, family = binomial()),
    velto = function() velto::velto_glm_fit(X, y, family = binomial()))
  invisible(gc(FALSE))
  rss_reset()
  base <- rss_field("VmRSS")
  fit <- run()
  (rss_field("VmHWM") - base) / (8 * length(X))
}

a <- commandArgs(trailingOnly = TRUE)
if (length(a) && a[1] == "child") {
  out <- a[length(a)]
  value <- switch(a[2],
    timing = timing_child(as.integer(a[3]), a[4], a[5]),
    qr = qr_child(),
    memory = memory_child(a[3]))
  saveRDS(value, out)
  quit(save = "no")
}

dir <- tempfile("velto-glm-bench")
dir.create(dir)
Sys.setenv(VELTO_BENCH_DIR = dir)
child <- function(args, threads) {
  out <- file.path(dir, "out.rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", "bench/glm.R", "child", args, out),
                    env = c(paste0("OMP_NUM_THREADS=", threads),
                            paste0("R_LIBS=", Sys.getenv("R_LIBS"))))
  if (status != 0) stop("child ", paste(args, collapse = " "), " failed")
  readRDS(out)
}
all_threads <- as.integer(Sys.getenv("VELTO_BENCH_THREADS", threads_all()))
rows <- list()
for (ci in seq_along(cases)) for (family in names(families)) {
  for (level in c("formula", "engine")) {
    if (level == "formula" && cases[[ci]]$p > 50L) next
    for (threads in unique(c(1L, all_threads))) {
      t <- child(c("timing", ci, family, level), threads)
      t$case <- cases[[ci]]$name
      t$family <- family
      t$level <- level
      t$threads <- threads
      t$speedup <- t$median[1L] / t$median
      rows[[length(rows) + 1L]] <- t
      print(t, row.names = FALSE)
    }
  }
}
timings <- do.call(rbind, rows)
qr_share <- child("qr", 1L)
memory <- c(glm.fit = child(c("memory", "glm.fit"), 1L),
            velto = child(c("memory", "velto"), 1L))
saveRDS(list(timings = timings, qr = qr_share, memory = memory),
        "bench/glm-results.rds")
cat("\nFinal QR against a whole fit (logistic, n = 100,000, p = 50, 1 thread):\n")
print(qr_share, row.names = FALSE)
cat("\nPeak memory of one fit, in multiples of the model matrix:\n")
print(memory)
