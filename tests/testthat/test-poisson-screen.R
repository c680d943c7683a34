# Per-column Poisson screening: poiss_new, poiss_cpp, poiss_parallel.

screen <- function(x, y, tol = 1e-10, maxiters = 100, parallel = FALSE) {
  velto:::poiss_new(x, y, tol, maxiters, parallel)
}

set.seed(5)
x_small <- cbind(rnorm(60), runif(60), rbinom(60, 1, 0.4))
y_small <- rpois(60, exp(0.2 + 0.6 * x_small[, 1]))

# The row of column xj after the starting step alone: constant weights
# ybar, so it is least squares of the working response, with
# ybar = sum(y) / n over every element of y.
start_row <- function(xj, y) {
  n <- length(xj)
  ybar <- sum(y) / n
  z <- (y[seq_len(n)] - ybar) / ybar + log(ybar)
  b <- unname(coef(lm(z ~ xj)))
  c(b, poisson_dev(y[seq_len(n)], exp(b[1] + b[2] * xj)))
}

test_that("the screening agrees with one glm per column on real data sets", {
  cases <- list(
    list(x = model.matrix(~ wool + tension, warpbreaks)[, -1], y = warpbreaks$breaks),
    list(x = model.matrix(~ spray, InsectSprays)[, -1], y = InsectSprays$count),
    list(x = x_small, y = y_small)
  )
  for (case in cases) {
    # A half-deviance change below 1e-10 leaves the coefficients and the
    # (one iterate old) deviance within about 1e-10 of the maximum.
    expect_equal(screen(case$x, case$y), unname(glm_screen(case$x, case$y, poisson)),
                 tolerance = 1e-8)
  }
})

test_that("maxiters of 1 or less takes only the starting step", {
  expected <- t(apply(x_small, 2, start_row, y = y_small))
  for (m in c(-3L, 0L, 1L)) {
    expect_equal(screen(x_small, y_small, tol = -1, maxiters = m), expected,
                 tolerance = 1e-12)
  }
})

test_that("a y longer than n enters the mean but not the fits", {
  y_long <- c(y_small, 40, 17)
  expected <- t(apply(x_small, 2, start_row, y = y_long))
  expect_equal(screen(x_small, y_long, maxiters = 1), expected, tolerance = 1e-12)
  expect_false(isTRUE(all.equal(expected, screen(x_small, y_small, maxiters = 1))))
})

test_that("maxiters = 2 takes exactly one Newton update", {
  newton_row <- function(xj, y) {
    b <- start_row(xj, y)[1:2]
    eta <- b[1] + b[2] * xj
    mu <- exp(eta)
    w <- pmax(mu, 1e-8)
    z <- (y - mu) / w + eta
    b_new <- unname(coef(lm(z ~ xj, weights = w)))
    c(b_new, poisson_dev(y, exp(b_new[1] + b_new[2] * xj)))
  }
  expected <- t(apply(x_small, 2, newton_row, y = y_small))
  # Not converged: the deviance is that of the returned coefficients.
  expect_equal(screen(x_small, y_small, tol = -1, maxiters = 2), expected,
               tolerance = 1e-10)
  # Converged at once: the deviance is that of the starting step.
  start <- t(apply(x_small, 2, start_row, y = y_small))
  expect_equal(screen(x_small, y_small, tol = Inf, maxiters = 2),
               cbind(expected[, 1:2], start[, 3]), tolerance = 1e-10)
})

test_that("a NaN tol never converges, like a negative one", {
  expect_identical(screen(x_small, y_small, tol = NaN, maxiters = 6),
                   screen(x_small, y_small, tol = -1, maxiters = 6))
})

test_that("degenerate inputs give the documented rows", {
  expect_identical(dim(screen(matrix(numeric(0), 10, 0), rpois(10, 2))), c(0L, 3L))
  for (m in c(1L, 5L)) {
    for (tol in c(-1, 1e-8)) {
      no_rows <- screen(matrix(numeric(0), 0, 2), numeric(0), tol = tol, maxiters = m)
      expect_identical(no_rows, matrix(c(NaN, NaN, NaN, NaN, 0, 0), 2, 3))
    }
  }
  all_nan <- matrix(NaN, ncol(x_small), 3)
  y_nan <- replace(y_small, 7, NaN)
  for (y in list(zero = numeric(60), negative = -y_small, nan = y_nan)) {
    expect_identical(screen(x_small, y), all_nan)
  }
  zero_col <- cbind(x_small[, 1], 0)
  for (m in c(1L, 5L)) {
    expect_true(all(is.nan(screen(zero_col, y_small, maxiters = m)[2, ])))
  }
})
