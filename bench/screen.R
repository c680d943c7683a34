# Per-column screenings: velto (serial and parallel) against a loop of
# glm.fit over the columns and, for the logistic family, bigstatsr's
# big_univLogReg on the same data in an FBM. One process per thread count
# (OMP_NUM_THREADS; bigstatsr gets the same count as its ncores).
#
# Column sets: at n = 20,000 the one- and two-thread runs and the efficiency
# runs use the first EFF_COLS columns (the columns are exchangeable and each
# is fitted on its own, so time is linear in their number); the all-core run
# also takes all 10,000. The glm.fit loop runs on the first LOOP_COLS
# columns and is scaled to the column count it is compared with.
source("bench/lib.R")
a <- child_args()
mode <- a$args[1]  # "one", "two" or "all"
suppressPackageStartupMessages(library(velto))
peers <- peers_available()
threads <- as.integer(Sys.getenv("OMP_NUM_THREADS"))
EFF_COLS <- c(`2000` = 10000L, `20000` = 2000L)
# The bare exp/log loop over the same columns with the same static split,
# five rounds a column (about a screening's updates): what this machine
# allows such a loop, beside velto's efficiency.
dyn.load(file.path(bench_dir(), paste0("floor", .Platform$dynlib.ext)))
FLOOR_ROUNDS <- 5L
LOOP_COLS <- 200L

glm_loop <- function(x, y, fam, cols) {
  out <- matrix(NA_real_, length(cols), 3)
  for (k in seq_along(cols)) {
    g <- glm.fit(cbind(1, x[, cols[k]]), y, family = fam)
    out[k, ] <- c(g$coefficients, g$deviance)
  }
  out
}

# The routine with a one-element y fails its length check after converting
# x and y, so this times the conversion alone.
conversion <- function(f, x, y, parallel) function() {
  msg <- tryCatch({ f(x, y[1], TOL, MAXIT, parallel); "" },
                  error = function(e) conditionMessage(e))
  if (!grepl("element", msg)) stop("conversion probe did not stop at the length check")
  NULL
}

screen_methods <- function(family, x, y, with_peers, serial) {
  f <- velto_screen_fun(family)
  fam <- r_family(family)
  m <- list(velto_parallel = function() f(x, y, TOL, MAXIT, TRUE),
            conversion = conversion(f, x, y, TRUE),
            bare_loop = function() .Call("velto_bench_floor_columns", x, FLOOR_ROUNDS))
  if (serial) m$velto_serial <- function() f(x, y, TOL, MAXIT, FALSE)
  if (with_peers) {
    cols <- seq_len(min(LOOP_COLS, ncol(x)))
    m$glm_loop <- function() glm_loop(x, y, fam, cols)
    if (family == "logistic" && peers[["bigstatsr"]]) {
      X <- bigstatsr::as_FBM(x)
      m$bigstatsr <- function() bigstatsr::big_univLogReg(X, y, ncores = threads)
    }
  }
  m
}

compare <- function(values, loop_cols) {
  ref <- values$glm_loop
  k <- nrow(ref)
  d <- function(v) if (is.null(v)) NA_real_ else max(abs(v[seq_len(k), 1:3] - ref[, 1:3]))
  out <- c(velto_serial = d(values$velto_serial),
           velto_parallel = d(values$velto_parallel))
  if (!is.null(values$bigstatsr))
    out["bigstatsr"] <- max(abs(values$bigstatsr$estim[seq_len(k)] - ref[, 2]))
  out
}

rows <- list()
for (family in names(bench_families)) {
  for (n in c(2000L, 20000L)) {
    design <- sprintf("scr_%dx10000", n)
    eff <- EFF_COLS[[as.character(n)]]
    x <- read_design(design, eff)
    y <- make_response(family, x, seed = 21, n_effects = 5)
    full <- eff == 10000L
    sets <- list(list(name = "eff", x = x,
                      peers = mode == "one" || (mode == "all" && full),
                      serial = mode == "one"))
    if (mode == "all" && !full)
      sets[[2]] <- list(name = "full", x = NULL, peers = TRUE, serial = FALSE)
    for (s in sets) {
      if (is.null(s$x)) { x <- NULL; gc(FALSE); s$x <- read_design(design) }
      r <- race(screen_methods(family, s$x, y, s$peers, s$serial),
                reps = 5L, budget = 45)
      t <- r$times
      diffs <- if (s$peers) compare(r$values) else numeric()
      t$max_diff_vs_glm <- unname(diffs[t$method])
      rows[[length(rows) + 1L]] <- cbind(family = family, n = n,
        p = ncol(s$x), set = s$name, threads = threads,
        loop_cols = min(LOOP_COLS, ncol(s$x)), t)
      message(sprintf("screen %s n=%d p=%d threads=%d done", family, n,
                      ncol(s$x), threads))
    }
    x <- s <- r <- NULL; gc(FALSE)
  }
}
saveRDS(do.call(rbind, rows), a$out)
