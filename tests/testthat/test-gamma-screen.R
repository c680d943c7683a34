screen <- function(x, y, tol = 1e-14, maxiters = 200L, parallel = FALSE) {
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
    res <- screen(mt_x, mt_y, parallel = parallel)
    expect_identical(dim(res), c(ncol(mt_x), 4L))
    # Both converged; glm_screen is iterated to 1e-14, the dispersion's glm
    # to its default 1e-8, so it agrees only to about 1e-7.
    expect_equal(res[, 1:3], unname(ref), tolerance = 1e-8, info = parallel)
    expect_equal(res[, 4], disp, tolerance = 1e-6, info = parallel)
  }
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
      expect_equal(screen(mt_x, mt_y, 1e-8, maxiters, parallel = parallel),
                   unname(ls), tolerance = 1e-10, info = c(parallel, maxiters))
    }
  }
})

test_that("edge sizes give the documented rows", {
  for (parallel in c(FALSE, TRUE)) {
    expect_identical(dim(screen(matrix(0, 5, 0), 1:5, parallel = parallel)), c(0L, 4L))
    res <- screen(matrix(0, 0, 3), numeric(0), parallel = parallel)
    expect_identical(res[, 1:3], cbind(NaN, NaN, rep(0, 3)), info = parallel)
    expect_identical(1 / res[, 4], rep(-Inf, 3), info = parallel)  # 0 / -2
    # Two rows fit exactly: the Pearson sum is 0 up to rounding, divided by 0.
    res <- screen(sim_x(2, 2), c(1.5, 0.7), parallel = parallel)
    expect_true(all(res[, 4] == Inf | is.nan(res[, 4])), info = parallel)
    expect_equal(res[, 3], c(0, 0), tolerance = 1e-12, info = parallel)
  }
})

test_that("a constant column does not disturb the other rows", {
  for (parallel in c(FALSE, TRUE)) {
    res <- screen(cbind(mt_x[, 1], 3, mt_x[, 2]), mt_y, parallel = parallel)
    expect_identical(res[-2, ], screen(mt_x[, 1:2], mt_y, parallel = parallel),
                     info = parallel)
    expect_false(all(is.finite(res[2, ])), info = parallel)
  }
})

test_that("the limit stops every column, also at the largest int", {
  y <- replace(mt_y, 3, 0)
  for (parallel in c(FALSE, TRUE)) {
    res <- screen(mt_x[, 1:3], y, 1e-8, 5L, parallel = parallel)
    expect_false(any(is.finite(res[, 1:2])), info = parallel)
    big <- screen(mt_x, mt_y, 1e-8, .Machine$integer.max, parallel = parallel)
    expect_identical(big, screen(mt_x, mt_y, 1e-8, 1000L, parallel = parallel),
                     info = parallel)
  }
})
