# The R interface's block overhead: the exported screening function against
# one routine call on all columns, same data, same thread count.
source("bench/lib.R")
a <- child_args()
suppressPackageStartupMessages(library(velto))
rows <- list()
for (family in names(bench_families)) {
  for (n in c(2000L, 20000L)) {
    x <- read_design(sprintf("scr_%dx10000", n), if (n == 2000L) NULL else 2000L)
    y <- make_response(family, x, seed = 21, n_effects = 5)
    f <- velto_screen_fun(family)
    name <- bench_families[[family]]$velto
    # The same work both ways: the exported function's tolerance and limit
    # given explicitly, its limit translated as it translates it.
    vf <- getFromNamespace("velto_families", "velto")[[name]]
    limit <- vf$screen_limit(MAXIT)
    r <- race(list(
      routine = function() f(x, y, TOL, limit, TRUE),
      velto_screen = function() velto::velto_screen(x, y, name, tol = TOL,
                                                    maxiters = MAXIT)),
      reps = 5L, budget = 30)
    t <- setNames(r$times$median, r$times$method)
    rows[[length(rows) + 1L]] <- data.frame(family = family, n = n, p = ncol(x),
      routine = t[["routine"]], exported = t[["velto_screen"]],
      overhead = t[["velto_screen"]] / t[["routine"]] - 1)
  }
}
saveRDS(do.call(rbind, rows), a$out)
