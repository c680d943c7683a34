screen <- function(x, y, parallel, tol = 1e-14, maxiters = 200L) {
  gammas_new(x, y, tol, maxiters, parallel)
}

mt_x <- as.matrix(mtcars[-1])
mt_y <- mtcars$mpg

test_that("each row matches glm on that column", {
  ref <- glm_screen(mt_x, mt_y, Gamma(link = "log"))
  disp <- vapply(seq_len(ncol(mt_x)), function(j) {
    summary(glm(mt_y ~ mt_x[, j], family = Gamma(link = "log")))$dispersion
  }, numeric(1))
  for (parallel in c(FALSE, TRUE)) {
    res <- screen(mt_x, mt_y, parallel)
    expect_identical(dim(res), c(ncol(mt_x), 4L))
    # Both converged; glm_screen is iterated to 1e-14, the dispersion's glm
    # to its default 1e-8, so it agrees only to about 1e-7.
    expect_equal(res[, 1:3], unname(ref), tolerance = 1e-8, info = parallel)
    expect_equal(res[, 4], disp, tolerance = 1e-6, info = parallel)
  }
})

test_that("serial and threaded rows agree to rounding, threads identically", {
  x <- sim_x(200, 13, seed = 4)
  set.seed(5)
  y <- rgamma(200, shape = 3, rate = 3 / exp(0.5 + 0.3 * x[, 2] - 0.2 * x[, 7]))
  out <- screen_across_threads("gammas_new", x, y, 1e-12, 100L)
  # The variants evaluate the deviance with different logarithms; only the
  # last bits differ (about 1e-13 observed).
  expect_equal(out$threads_1, out$serial, tolerance = 1e-11)
  expect_identical(out$threads_2, out$threads_1)
  expect_identical(out$threads_16, out$threads_1)
})

test_that("without passes each row is least squares of log y", {
  ls <- t(vapply(seq_len(ncol(mt_x)), function(j) {
    b <- lm.fit(cbind(1, mt_x[, j]), log(mt_y))$coefficients
    mu <- exp(b[1] + b[2] * mt_x[, j])
    c(b, sum(Gamma()$dev.resids(mt_y, mu, 1)),
      sum(((mt_y - mu) / mu)^2) / (nrow(mt_x) - 2))
  }, numeric(4)))
  for (parallel in c(FALSE, TRUE)) {
    for (maxiters in c(0L, -3L)) {
      expect_equal(screen(mt_x, mt_y, parallel, 1e-8, maxiters), unname(ls),
                   tolerance = 1e-10, info = c(parallel, maxiters))
    }
  }
})

test_that("edge sizes give the documented rows", {
  for (parallel in c(FALSE, TRUE)) {
    expect_identical(dim(screen(matrix(0, 5, 0), 1:5, parallel)), c(0L, 4L))
    res <- screen(matrix(0, 0, 3), numeric(0), parallel)
    expect_identical(res[, 1:3], cbind(NaN, NaN, rep(0, 3)), info = parallel)
    expect_identical(1 / res[, 4], rep(-Inf, 3), info = parallel)  # 0 / -2
    # Two rows fit exactly: the Pearson sum is 0 up to rounding, divided by 0.
    res <- screen(sim_x(2, 2), c(1.5, 0.7), parallel)
    expect_true(all(res[, 4] == Inf | is.nan(res[, 4])), info = parallel)
    expect_equal(res[, 3], c(0, 0), tolerance = 1e-12, info = parallel)
  }
})

test_that("a constant column does not disturb the other rows", {
  for (parallel in c(FALSE, TRUE)) {
    res <- screen(cbind(mt_x[, 1], 3, mt_x[, 2]), mt_y, parallel)
    expect_identical(res[-2, ], screen(mt_x[, 1:2], mt_y, parallel),
                     info = parallel)
    expect_false(all(is.finite(res[2, ])), info = parallel)
  }
})

test_that("the limit stops every column, also at the largest int", {
  y <- replace(mt_y, 3, 0)
  for (parallel in c(FALSE, TRUE)) {
    res <- screen(mt_x[, 1:3], y, parallel, 1e-8, 5L)
    expect_false(any(is.finite(res[, 1:2])), info = parallel)
    big <- screen(mt_x, mt_y, parallel, 1e-8, .Machine$integer.max)
    expect_identical(big, screen(mt_x, mt_y, parallel, 1e-8, 1000L),
                     info = parallel)
  }
})

test_that("a y shorter than x's rows is refused by both variants", {
  for (parallel in c(FALSE, TRUE)) {
    expect_error(screen(mt_x, mt_y[-1], parallel),
                 "y has 31 elements but x has 32 rows",
                 class = "std::invalid_argument")
  }
})

test_that("a thread's buffers that cannot be allocated give std::bad_alloc", {
  # Ten million threads' buffers of a million rows cannot be had; they are
  # allocated before the regions, so the failure reaches R instead of ending
  # the process.
  run <- function() {
    x <- matrix(1, 1e6, 1)
    tryCatch(velto:::gammas_new(x, rep(1, 1e6), 1e-8, 10L, TRUE),
             error = function(e) c(class(e)[1], conditionMessage(e)))
  }
  expect_identical(in_child(run, env = c(OMP_NUM_THREADS = "10000000")),
                   c("std::bad_alloc", "std::bad_alloc"))
})
