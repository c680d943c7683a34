# Peak memory of one method on the largest case, in a process of its own:
# the resident high-water mark is reset after the data are in place, so the
# figure is what the call itself adds. Arguments: kind (fit or screen),
# family, method.
source("bench/lib.R")
a <- child_args()
kind <- a$args[1]; family <- a$args[2]; method <- a$args[3]
suppressPackageStartupMessages(library(velto))
fam <- r_family(family)

if (kind == "fit") {
  x <- read_design("fit_100000x50")
  y <- make_response(family, x, seed = 11)
  X <- if (method == "velto") NULL else cbind(1, x)
  vfit <- velto_fit_fun(family)
  run <- switch(method,
    velto = function() vfit(x, y, TOL, MAXIT),
    glm.fit = function() glm.fit(X, y, family = fam),
    speedglm = function() speedglm::speedglm.wfit(y, X, family = fam),
    fastglm_qr = function() fastglm::fastglm(X, y, family = fam),
    fastglm_llt = function() fastglm::fastglm(X, y, family = fam, method = 2L))
} else {
  x <- read_design("scr_20000x10000")
  y <- make_response(family, x, seed = 21, n_effects = 5)
  f <- velto_screen_fun(family)
  # The peak does not depend on the number of updates (every buffer is
  # allocated before the column loop), so velto runs one update per column.
  run <- switch(method,
    velto_serial = function() f(x, y, TOL, 1L, FALSE),
    velto_parallel = function() f(x, y, TOL, 1L, TRUE),
    glm_loop = function() for (j in 1:20) glm.fit(cbind(1, x[, j]), y, family = fam),
    bigstatsr = {
      X <- bigstatsr::as_FBM(x)
      function() bigstatsr::big_univLogReg(X, y, ncores = 1L)
    })
}
invisible(gc(FALSE))
ok <- rss_reset()
base <- rss_field("VmRSS")
res <- run()
peak <- rss_field("VmHWM")
saveRDS(data.frame(kind = kind, family = family, method = method,
                   x_bytes = 8 * length(x), n = nrow(x), p = ncol(x),
                   base = base, peak = peak, added = peak - base,
                   reset_ok = ok, threads = Sys.getenv("OMP_NUM_THREADS")),
        a$out)
