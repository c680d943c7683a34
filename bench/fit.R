# Full fits: velto against glm.fit, speedglm and fastglm on the same x and y,
# interleaved in this one process. The thread count is this process's
# OMP_NUM_THREADS. Saves a data frame of medians and answer differences.
source("bench/lib.R")
a <- child_args()
suppressPackageStartupMessages(library(velto))
peers <- peers_available()

cases <- list(
  list(design = "fit_100000x50", cols = 10L),
  list(design = "fit_100000x50", cols = 50L),
  list(design = "fit_10000x500", cols = 500L))

deviance_of <- function(f) if (!is.null(f$dev)) f$dev else f$deviance

rows <- list()
for (family in names(bench_families)) {
  fam <- r_family(family)
  vfit <- velto_fit_fun(family)
  for (cs in cases) {
    x <- read_design(cs$design, cs$cols)
    y <- make_response(family, x, seed = 11)
    X <- cbind(1, x)  # the peers take the design matrix; velto builds its own
    methods <- list(
      velto = function() vfit(x, y, TOL, MAXIT),
      glm.fit = function() glm.fit(X, y, family = fam))
    if (peers[["speedglm"]])
      methods$speedglm = function() speedglm::speedglm.wfit(y, X, family = fam)
    if (peers[["fastglm"]]) {
      methods$fastglm_qr = function() fastglm::fastglm(X, y, family = fam)
      methods$fastglm_llt = function() fastglm::fastglm(X, y, family = fam, method = 2L)
      methods$fastglm_ldlt = function() fastglm::fastglm(X, y, family = fam, method = 3L)
    }
    r <- race(methods, reps = 5L, budget = 20)
    ref <- r$values$glm.fit
    ref_coef <- unname(ref$coefficients)
    r$times$coef_diff <- vapply(r$times$method, function(k)
      max(abs(unname(r$values[[k]]$coefficients) - ref_coef)), numeric(1))
    r$times$dev_diff <- vapply(r$times$method, function(k)
      abs(deviance_of(r$values[[k]]) - ref$deviance), numeric(1))
    r$times$rel_dev_diff <- r$times$dev_diff / ref$deviance
    r$times$iters <- vapply(r$times$method, function(k) {
      v <- r$values[[k]]
      it <- c(v$iters, v$iterations, v$iter)
      if (length(it)) as.numeric(it[1]) else NA_real_
    }, numeric(1))
    rows[[length(rows) + 1L]] <- cbind(family = family, n = nrow(x), p = ncol(x),
                                       r$times)
    message(sprintf("fit %s n=%d p=%d threads=%s done", family, nrow(x), ncol(x),
                    Sys.getenv("OMP_NUM_THREADS")))
  }
}
saveRDS(do.call(rbind, rows), a$out)
