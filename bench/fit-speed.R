# velto_fit on the IRLS engine against the registered routine it used to
# call (logistic_cpp, poisson_cpp, gamma_cpp) and against glm.fit, at
# n = 100,000, p = 50, interleaved in one process; medians of 3 rounds.
# The thread count is this process's OMP_NUM_THREADS.
# Then the R code around velto_glm_fit's engine (PART=overhead for that
# alone).
#   OMP_NUM_THREADS=4 Rscript bench/fit-speed.R
#   OMP_NUM_THREADS=1 PART=overhead Rscript bench/fit-speed.R
suppressPackageStartupMessages(library(velto))
set.seed(1)
n <- 100000L; p <- 50L
x <- matrix(rnorm(n * p), n, p) / sqrt(p)
eta <- drop(x %*% rnorm(p, sd = 0.5))
cases <- list(
  binomial = list(y = rbinom(n, 1, plogis(eta)), family = binomial(),
                  routine = function(x, y) velto:::logistic_cpp(x, y, 1e-8, 50L)),
  poisson = list(y = rpois(n, exp(eta)), family = poisson(),
                 routine = function(x, y) velto:::poisson_cpp(x, y, 1e-8, 51L)),
  gamma = list(y = rgamma(n, 2, 2 / exp(eta)), family = Gamma("log"),
               routine = function(x, y) velto:::gamma_cpp(x, y, 1e-12, 49L)))
X <- cbind(1, x)
time1 <- function(f) system.time(f())[["elapsed"]]
for (name in names(cases)[Sys.getenv("PART") != "overhead"]) {
  cs <- cases[[name]]
  methods <- list(velto_fit = function() velto_fit(x, cs$y, cs$family),
                  routine = function() cs$routine(x, cs$y),
                  glm.fit = function() glm.fit(X, cs$y, family = cs$family))
  t <- replicate(3L, vapply(methods, time1, numeric(1)))
  med <- apply(t, 1L, stats::median)
  f <- velto_fit(x, cs$y, cs$family)
  cat(sprintf("%-8s velto_fit %.3f s (%d solves), old routine %.3f s, glm.fit %.3f s\n",
              name, med[["velto_fit"]], f$iter, med[["routine"]], med[["glm.fit"]]))
}

# The R code around velto_glm_fit's engine: a fit's time less the time in
# its native calls (the iteration, the final QR, the start and the closing
# sums), each timed by a wrapper put in velto's namespace for the run; the
# model matrix carries model.matrix()'s row names, as glm's does. Means of
# 20 fits after one warm-up.
ns <- asNamespace("velto")
native <- intersect(c("glm_irls", "glm_qr", "family_glm_summary", "native_glm_start"),
                    ls(ns, all.names = TRUE))
spent <- 0
clock <- function() as.numeric(Sys.time())
for (f in native) local({
  inner <- get(f, ns)
  timed <- function(...) {
    t0 <- clock()
    on.exit(spent <<- spent + clock() - t0)
    inner(...)
  }
  unlockBinding(f, ns)
  assign(f, timed, ns)
  lockBinding(f, ns)
})
dimnames(X) <- list(as.character(seq_len(n)), c("(Intercept)", paste0("V", seq_len(p))))
for (name in names(cases)) {
  cs <- cases[[name]]
  velto_glm_fit(X, cs$y, family = cs$family)
  spent <- 0
  t0 <- clock()
  for (i in 1:20) velto_glm_fit(X, cs$y, family = cs$family)
  total <- (clock() - t0) / 20
  cat(sprintf("%-8s velto_glm_fit %.1f ms, of which R around the engine %.1f ms\n",
              name, 1e3 * total, 1e3 * (total - spent / 20)))
}
