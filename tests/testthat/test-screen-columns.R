# The column-range screening behind velto_screen: the registered screenings'
# numbers bit for bit, per-column convergence, subsets and time limits.

# Each family's registered screening and the variant the column-range entry
# reproduces exactly (the threaded one; for binomial and Poisson both agree).
column_routines <- list(binomial = "logis_new", poisson = "poiss_new",
                        gamma = "gammas_new")

column_y <- function(family, n, seed = 2) {
  set.seed(seed)
  switch(family, binomial = rbinom(n, 1, 0.5), poisson = rpois(n, 3),
         gamma = rgamma(n, 2))
}

test_that("the column-range entry gives the registered screening's numbers bit for bit", {
  ns <- asNamespace("velto")
  x <- sim_x(300, 40)
  xi <- round(3 * x)
  storage.mode(xi) <- "integer"
  xl <- x > 0
  for (family in names(column_routines)) {
    y <- as.double(column_y(family, 300))
    routine <- get(column_routines[[family]], ns)
    for (m in list(x, xi, xl)) {
      src <- list(data = m, ld = nrow(m), nrow = nrow(m), ncol = ncol(m))
      ref <- routine(m, y, 1e-10, 25L, TRUE)
      got <- ns$screen_columns(src, y, family, 1e-10, 25L, TRUE, seq_len(ncol(m)))
      expect_identical(got$rows, ref, info = family)
      # Any set of columns, in any order, and a serial call.
      pick <- c(9L, 2L, 40L, 2L)
      got <- ns$screen_columns(src, y, family, 1e-10, 25L, FALSE, pick)
      expect_identical(got$rows, ref[pick, ], info = family)
      # Reading through a row index converts into the thread's buffer.
      rows <- c(300:151, 1:150)
      got <- ns$screen_columns(modifyList(src, list(rows = rows)), y[rows],
                               family, 1e-10, 25L, TRUE, seq_len(ncol(m)))
      expect_identical(got$rows, routine(m[rows, ], y[rows], 1e-10, 25L, TRUE),
                       info = family)
    }
  }
})

test_that("the screening's result does not depend on the thread count", {
  x <- sim_x(400, 90)
  one <- in_child(function(x, sim_y) {
    lapply(c(binomial = "binomial", poisson = "poisson", gamma = "gamma"),
           function(f) velto::velto_screen(x, sim_y(f, 400), f))
  }, list(x, column_y), env = c(OMP_NUM_THREADS = 1))
  many <- in_child(function(x, sim_y) {
    options(velto.block_columns = 7)
    lapply(c(binomial = "binomial", poisson = "poisson", gamma = "gamma"),
           function(f) velto::velto_screen(x, sim_y(f, 400), f))
  }, list(x, column_y), env = c(OMP_NUM_THREADS = 8))
  expect_identical(one, many)
})

test_that("each column reports its solves and convergence, and a stalled one warns", {
  skip_if_not_installed("MASS")
  boston <- MASS::Boston
  # The Gamma fit of crim on dis, which Fisher scoring converges linearly
  # and slowly, takes 6 of Newton's steps (rm 5); cut at 5 solves, it warns.
  expect_warning(s <- velto_screen(boston[, c("dis", "rm")], boston$crim, "gamma",
                                   maxiters = 5),
                 "1 column did not converge in 5 solves \\(the first: 'dis'\\)")
  expect_identical(s$converged, c(FALSE, TRUE))
  expect_identical(s$iterations[1], 5L)
  expect_lt(s$iterations[2], 6L)
  expect_warning(s <- velto_screen(boston[, "dis", drop = FALSE], boston$crim,
                                   "gamma"),
                 NA)
  expect_true(s$converged)
  expect_lt(s$iterations, 10L)
  g <- glm(crim ~ dis, Gamma("log"), boston,
           control = list(epsilon = 1e-14, maxit = 1000))
  # glm's Fisher scoring, stopped by the deviance, is itself only within
  # about 1e-7 of the maximum here.
  expect_equal(s$slope, unname(coef(g)[2]), tolerance = 1e-6)
  # Binomial and Poisson count their solves as glm counts iterations, the
  # last one included.
  for (family in c("binomial", "poisson")) {
    x <- sim_x(200, 3)
    y <- column_y(family, 200)
    s <- velto_screen(x, y, family)
    expect_true(all(s$converged))
    expect_true(all(s$iterations >= 2L & s$iterations < 50L))
    expect_warning(s1 <- velto_screen(x, y, family, maxiters = 1), "3 columns")
    expect_identical(s1$iterations, rep(1L, 3))
  }
})

test_that("ind.row and ind.col screen a part of x as if it were x", {
  x <- sim_x(120, 30)
  colnames(x) <- paste0("v", 1:30)
  y <- column_y("binomial", 120)
  rows <- c(5:100, 2L)
  cols <- c(30L, 4L, 11L)
  s <- velto_screen(x, y[rows], ind.row = rows, ind.col = cols)
  ref <- velto_screen(x[rows, cols], y[rows])
  expect_identical(s[, -1], ref[, -1])
  expect_identical(s$column, c("v30", "v4", "v11"))
  expect_identical(attr(s, "nobs"), length(rows))
  expect_error(velto_screen(x, y, ind.col = 31), "ind.col must be whole numbers between 1 and 30")
  expect_error(velto_screen(x, y, ind.row = c(1, NA)), "ind.row must be whole numbers between 1 and 120")
  expect_error(velto_screen(x, y, ind.row = 1:50), "y has length 120 but x has 50 rows")
  # A missing value outside the screened part does not matter; inside it is
  # refused with its column and row.
  x[7, 12] <- NA
  expect_identical(velto_screen(x, y, ind.col = 1:11)$slope,
                   velto_screen(x[, 1:11], y)$slope)
  expect_error(velto_screen(x, y, ind.col = 10:12),
               "missing value in column 'v12', row 7")
})

test_that("a time limit stops a long screening between blocks", {
  # In a child of its own, so that the limit meets the screening alone (not
  # the test runner's handlers) and a memory checker on the runner does not
  # slow the clock.
  run <- function() {
    library(velto)
    set.seed(1)
    x <- matrix(rnorm(2000 * 50), 2000)
    y <- rbinom(2000, 1, 0.5)
    # Enough repeats of the columns for about four seconds.
    once <- stats::median(replicate(3, {
      system.time(velto_screen(x, y, parallel = FALSE))[["elapsed"]]
    }))
    reps <- ceiling(4 / max(once, 1e-3))
    stopped <- function(limit, cols, block) {
      old <- options(velto.block_columns = block)
      on.exit(options(old))
      began <- proc.time()[["elapsed"]]
      message <- tryCatch({
        setTimeLimit(elapsed = limit, transient = TRUE)
        velto_screen(x, y, parallel = FALSE, ind.col = cols)
        "finished"
      }, error = function(e) conditionMessage(e))
      setTimeLimit()
      list(message = message, seconds = proc.time()[["elapsed"]] - began)
    }
    cols <- rep(1:50, reps)
    list(full = once * reps,
         # Blocks of an eighth: the limit stops the screening after one of them.
         blocks = stopped(1, cols, ceiling(length(cols) / 8)),
         # One block of about 1.5 seconds stops at its end.
         single = stopped(0.2, rep(1:50, ceiling(reps * 1.5 / 4)), length(cols)))
  }
  out <- in_child(run, env = c(OMP_NUM_THREADS = 1), timeout = 120)
  expect_match(out$blocks$message, "time limit")
  expect_lt(out$blocks$seconds, 0.75 * out$full)
  expect_match(out$single$message, "time limit")
})

test_that("the column-range entry refuses malformed arguments with an R error", {
  ns <- asNamespace("velto")
  x <- sim_x(10, 3)
  y <- as.double(column_y("binomial", 10))
  ok <- list(data = x, ld = 10, nrow = 10, ncol = 3)
  call <- function(src = ok, yy = y, family = "binomial", cols = 1:3) {
    ns$screen_columns(src, yy, family, 1e-8, 25L, TRUE, cols)
  }
  cases <- list(
    list(quote(call(src = 1)), "source must be a list"),
    list(quote(call(yy = 1:10)), "y must be a double vector"),
    list(quote(call(cols = c(1, 2))), "cols must be an integer vector"),
    list(quote(call(cols = c(1L, 4L))), "column 4 is outside x's 3 columns"),
    list(quote(call(cols = 0L)), "column 0 is outside"),
    list(quote(call(family = "quasipoisson")), "family \"quasipoisson\" has no column screening"),
    list(quote(call(yy = y[-1])), "y has 9 elements but 10 rows of x are screened"),
    list(quote(call(src = modifyList(ok, list(ld = -1)))), "source\\$ld must be a non-negative"),
    list(quote(call(src = modifyList(ok, list(ncol = 4)))), "fewer elements than its dimensions"),
    list(quote(call(src = modifyList(ok, list(rows = 11L)), yy = 1)), "row 11 is outside x's 10 rows"),
    list(quote(call(src = modifyList(ok, list(data = matrix("a", 10, 3))))), "double, integer or logical"),
    list(quote(call(src = list(file = "/nonexistent/x.bk", type = "double", offset = 0,
                               ld = 10, nrow = 10, ncol = 3))),
         "cannot read the backing file '/nonexistent/x.bk'"),
    list(quote(call(src = list(file = "x", type = "code", offset = 0, ld = 10,
                               nrow = 10, ncol = 3))), "code table of 256 doubles"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # The R session goes on, and a correct call still works.
  expect_identical(dim(call()$rows), c(3L, 3L))
})

test_that("a constant column is aliased: NA, no solves, no warning, in every family", {
  for (family in names(column_routines)) {
    y <- column_y(family, 60)
    x <- cbind(ok = sim_x(60, 1)[, 1], three = 3, zero = 0, tiny = 1 + 1e-13 * (1:60))
    s <- expect_silent(velto_screen(x, y, family))
    expect_true(all(is.na(as.matrix(s[2:4, c("slope", "statistic", "p.value")]))),
                info = family)
    expect_identical(s$iterations[2:4], c(0L, 0L, 0L), info = family)
    expect_identical(s[1, ], velto_screen(x[, 1, drop = FALSE], y, family)[1, ],
                     info = family)
  }
})

test_that("the likelihood-ratio statistic is never below 0", {
  # y all 0: every column's deviance sits a hair above the null deviance 0.
  s <- velto_screen(sim_x(40, 3), rep(0, 40), "binomial")
  expect_identical(s$statistic, c(0, 0, 0))
  expect_identical(s$p.value, c(1, 1, 1))
})
