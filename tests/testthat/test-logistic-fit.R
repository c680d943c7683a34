# Two real data sets with binary responses, as numeric designs.
infert_xy <- function() {
  list(x = unname(as.matrix(infert[, c("age", "parity", "induced",
                                       "spontaneous")])),
       y = infert$case)
}
birthwt_xy <- function() {
  d <- MASS::birthwt
  x <- model.matrix(~ age + lwt + factor(race) + smoke + ptl + ht + ui + ftv,
                    d)[, -1]
  list(x = unname(x), y = d$low)
}

# Fitted means and the guarded negative log-likelihood, evaluated in R in the
# fit's own order so that values can be compared bit for bit.
logistic_mean <- function(eta) 1 / (exp(-eta) + 1)
guarded_L <- function(y, mu) {
  L <- 0
  for (i in seq_along(y)) {
    L <- L - log(if (y[i] > 0.5) mu[i] + 1e-16 else (1 - mu[i]) + 1e-16)
  }
  L
}

test_that("the fit agrees with glm on real data", {
  for (d in list(infert_xy(), birthwt_xy())) {
    f <- logistic_cpp(d$x, d$y, 1e-14, 100L)
    g <- glm_ref(d$x, d$y, binomial())
    expect_lt(f$iters, 100L)
    # Both iterate to the same optimum far below glm's own epsilon, so
    # coefficients and deviance agree to rounding of the normal equations.
    expect_equal(f$coefficients, unname(coef(g)), tolerance = 1e-10)
    expect_equal(f$dev, deviance(g), tolerance = 1e-12)
    # vcov comes from the weights one step before the final update. The loop
    # stops when L has settled to tol, where L is flat: the iterate before
    # the last is off by about sqrt(tol * L), some 1e-7 relative here.
    expect_equal(f$se, unname(sqrt(diag(vcov(g)))), tolerance = 1e-6)
    expect_equal(f$vcov, unname(vcov(g)), tolerance = 1e-6)
  }
})

test_that("maxiters of 1 or less runs the first step only", {
  d <- infert_xy()
  X <- cbind(1, d$x)
  A0 <- 0.25 * crossprod(X)
  beta1 <- solve(A0, crossprod(X, 2 * (d$y - 0.5)))
  for (m in list(1L, 0L, -5L, NA_integer_)) {
    f <- logistic_cpp(d$x, d$y, 1e-8, m)
    expect_identical(f$iters, 1L)
    expect_equal(f$coefficients, drop(beta1), tolerance = 1e-12)
    expect_equal(f$vcov, solve(A0), tolerance = 1e-12)
    mu <- logistic_mean(drop(X %*% f$coefficients))
    expect_equal(f$dev, 2 * guarded_L(d$y, mu), tolerance = 1e-12)
  }
})

test_that("maxiters = 2 makes one further step whose vcov uses the first mu", {
  d <- infert_xy()
  X <- cbind(1, d$x)
  first <- logistic_cpp(d$x, d$y, 1e-8, 1L)
  mu1 <- logistic_mean(drop(X %*% first$coefficients))
  w <- pmax(mu1 * (1 - mu1), 1e-8)
  A <- crossprod(X, w * X)
  z <- (d$y - mu1) / w + drop(X %*% first$coefficients)
  f <- logistic_cpp(d$x, d$y, 1e10, 2L)
  expect_identical(f$iters, 2L)
  expect_equal(f$coefficients, drop(solve(A, crossprod(X, w * z))),
               tolerance = 1e-10)
  expect_equal(f$vcov, solve(A), tolerance = 1e-10)
})

test_that("the first step from mu = 0.5 gives (2k - n) / (0.25 n) with p = 0", {
  x0 <- matrix(0, 8, 0)
  for (k in c(0, 3, 4, 8)) {
    y <- rep(c(1, 0), c(k, 8 - k))
    f <- logistic_cpp(x0, y, 1e-8, 1L)
    expect_equal(f$coefficients, (2 * k - 8) / (0.25 * 8))
    expect_equal(f$vcov, matrix(1 / (0.25 * 8), 1, 1))
  }
})

test_that("an all-zero response with no columns stops after 16 steps", {
  f <- logistic_cpp(matrix(0, 10, 0), rep(0, 10), 1e-6, 100L)
  expect_identical(f$iters, 16L)
  expect_equal(f$coefficients, -19.03, tolerance = 1e-3)
  # Separation is not detected: the intercept falls by about 1 per step.
  f15 <- logistic_cpp(matrix(0, 10, 0), rep(0, 10), 1e-6, 15L)
  expect_equal(f15$coefficients - f$coefficients, 1, tolerance = 0.1)
})

test_that("a ratio equal to tol does not stop the loop", {
  # With p = 0 every eta is the intercept, so R reproduces L bit for bit.
  y <- c(1, 0, 0, 1, 1, 1, 0, 1, 1)
  x0 <- matrix(0, length(y), 0)
  b1 <- logistic_cpp(x0, y, 1e-8, 1L)$coefficients
  b2 <- logistic_cpp(x0, y, -1, 2L)$coefficients
  L1 <- guarded_L(y, rep(logistic_mean(b1), length(y)))
  L2 <- guarded_L(y, rep(logistic_mean(b2), length(y)))
  ratio <- abs(L2 - L1) / (abs(L1) + 0.1)
  expect_gt(ratio, 0)
  expect_identical(logistic_cpp(x0, y, ratio, 3L)$iters, 3L)
  expect_identical(logistic_cpp(x0, y, ratio * (1 + 1e-12), 3L)$iters, 2L)
})

test_that("tol of zero, negative or NaN runs to maxiters", {
  d <- infert_xy()
  for (tol in c(0, -1, NaN)) {
    expect_identical(logistic_cpp(d$x, d$y, tol, 7L)$iters, 7L)
  }
})

test_that("n = 0 gives zero coefficients, vcov and deviance", {
  f <- logistic_cpp(matrix(0, 0, 2), numeric(0), 1e-6, 10L)
  expect_identical(f$iters, 2L)
  expect_identical(f$coefficients, c(0, 0, 0))
  expect_identical(f$vcov, matrix(0, 3, 3))
  expect_identical(f$se, c(0, 0, 0))
  expect_identical(f$dev, 0)
})

test_that("responses are classified by 0.5 in the deviance but enter z as they are", {
  x <- matrix(c(-1, 0.5, 2, -0.3, 1.2, 0.1), 6, 1)
  y07 <- c(0, 0.7, 1, 0, 1, 0.7)
  y1 <- c(0, 1, 1, 0, 1, 1)
  f07 <- logistic_cpp(x, y07, 1e-8, 1L)
  f1 <- logistic_cpp(x, y1, 1e-8, 1L)
  expect_false(isTRUE(all.equal(f07$coefficients, f1$coefficients)))
  X <- cbind(1, x)
  mu <- logistic_mean(drop(X %*% f07$coefficients))
  expect_equal(f07$dev, 2 * guarded_L(y1, mu), tolerance = 1e-12)
})
