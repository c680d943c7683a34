# The floor of a screening update (one exp and one log per observation, a
# bare loop compiled with R's own flags, as velto is) against velto's
# measured time per column per update. velto's per-update time is the
# difference between two serial runs with a tolerance that never stops
# (every column then makes exactly the requested number of updates),
# divided by the columns and the extra updates: start-up and conversion
# cancel. One thread.
source("bench/lib.R")
a <- child_args()
suppressPackageStartupMessages(library(velto))
so <- file.path(bench_dir(), paste0("floor", .Platform$dynlib.ext))
dyn.load(so)

K1 <- 3L; K2 <- 13L; COLS <- c(`2000` = 1000L, `20000` = 200L)
rows <- list()
for (n in c(2000L, 20000L)) {
  x <- read_design(sprintf("scr_%dx10000", n), COLS[[as.character(n)]])
  rounds <- as.integer(1e8 / n)
  fl <- function() .C("velto_bench_floor", x[, 1], n, rounds, out = 0)$out
  for (family in names(bench_families)) {
    y <- make_response(family, x, seed = 21, n_effects = 5)
    f <- velto_screen_fun(family)
    r <- race(list(floor = fl,
                   k1 = function() f(x, y, -1, K1, FALSE),
                   k2 = function() f(x, y, -1, K2, FALSE)), reps = 5L)
    t <- setNames(r$times$median, r$times$method)
    per_obs_floor <- t[["floor"]] / (as.numeric(n) * rounds)
    per_update <- (t[["k2"]] - t[["k1"]]) / (ncol(x) * (K2 - K1))
    rows[[length(rows) + 1L]] <- data.frame(family = family, n = n,
      floor_ns_per_obs = 1e9 * per_obs_floor,
      velto_ns_per_obs_update = 1e9 * per_update / n,
      ratio = per_update / (per_obs_floor * n))
  }
}
saveRDS(do.call(rbind, rows), a$out)
