# Poisson regression fit: poisson_cpp.

fit <- function(x, y, tol = 1e-10, maxiters = 100) {
  velto:::poisson_cpp(x, y, tol, maxiters)
}

# A small count fixture with a continuous and a binary predictor.
set.seed(3)
x_small <- cbind(rnorm(40), rbinom(40, 1, 0.5))
y_small <- rpois(40, exp(0.5 + 0.4 * x_small[, 1] - 0.3 * x_small[, 2]))
X_small <- cbind(1, x_small)

test_that("the fit agrees with glm on warpbreaks and InsectSprays", {
  cases <- list(
    list(formula = breaks ~ wool * tension, data = warpbreaks),
    list(formula = count ~ spray, data = InsectSprays)
  )
  for (case in cases) {
    g <- glm(case$formula, family = poisson, data = case$data,
             control = list(epsilon = 1e-14, maxit = 200))
    x <- model.matrix(g)[, -1]
    y <- model.response(model.frame(g))
    r <- fit(x, y, tol = 1e-10)
    # Both converge to the same maximum; what is left is rounding in the
    # normal equations, far below 1e-10.
    expect_equal(r$coefficients, unname(coef(g)), tolerance = 1e-10)
    expect_equal(r$dev, deviance(g), tolerance = 1e-12)
    # vcov comes from the weights before the last update: with a deviance
    # change below 1e-10 that last update moves beta by about 1e-5, so the
    # standard errors agree to about 1e-8 relative.
    expect_equal(r$se, unname(sqrt(diag(summary(g)$cov.unscaled))),
                 tolerance = 1e-6)
  }
})

test_that("the counter counts the first step as two", {
  # tol = -1 never stops on the deviance change, so the limit decides.
  cases <- data.frame(maxiters = c(-5L, 0L, 1L, 2L, 3L, 7L),
                      iters = c(2L, 2L, 2L, 2L, 3L, 7L))
  one_step <- fit(x_small, y_small, tol = -1, maxiters = 2)
  for (k in seq_len(nrow(cases))) {
    r <- fit(x_small, y_small, tol = -1, maxiters = cases$maxiters[k])
    expect_identical(r$iters, cases$iters[k])
    if (cases$iters[k] == 2L) expect_identical(r, one_step)
  }
})

test_that("vcov is the inverse information of the last step's starting weights", {
  # After one step all weights are mean(y): vcov is the inverse of ybar X'X.
  r2 <- fit(x_small, y_small, tol = -1, maxiters = 2)
  expect_equal(r2$vcov, solve(mean(y_small) * crossprod(X_small)),
               tolerance = 1e-12)
  # The second step's A is built from the means the first step left.
  r3 <- fit(x_small, y_small, tol = -1, maxiters = 3)
  mu1 <- drop(exp(X_small %*% r2$coefficients))
  expect_equal(r3$vcov, solve(crossprod(X_small, mu1 * X_small)),
               tolerance = 1e-10)
  # dev is the deviance at the returned coefficients.
  expect_equal(r3$dev, poisson_dev(y_small, exp(drop(X_small %*% r3$coefficients))),
               tolerance = 1e-12)
})

test_that("a change exactly equal to tol stops the loop", {
  # The fit is deterministic, so the change after the second step is the
  # difference of the deviances returned after two and after three steps.
  dev2 <- fit(x_small, y_small, tol = -1, maxiters = 2)$dev
  dev3 <- fit(x_small, y_small, tol = -1, maxiters = 3)$dev
  delta <- abs(dev2 - dev3)
  expect_gt(delta, 0)
  expect_identical(fit(x_small, y_small, tol = delta, maxiters = 50)$iters, 3L)
  expect_gt(fit(x_small, y_small, tol = delta * (1 - 2^-52), maxiters = 50)$iters, 3L)
})

test_that("a NaN tol stops after the first step and a negative one never", {
  expect_identical(fit(x_small, y_small, tol = NaN, maxiters = 50),
                   fit(x_small, y_small, tol = -1, maxiters = 2))
  expect_identical(fit(x_small, y_small, tol = -1, maxiters = 40)$iters, 40L)
})

test_that("with no columns the first step is the intercept-only fit", {
  r <- fit(matrix(numeric(0), length(y_small), 0), y_small, tol = 1e-8)
  expect_identical(r$iters, 2L)
  # Every weight of the first step is mean(y), so vcov is 1 / sum(y).
  expect_equal(r$coefficients, log(mean(y_small)), tolerance = 1e-14)
  expect_equal(r$vcov, matrix(1 / sum(y_small)), tolerance = 1e-14)
})

test_that("an all-zero response gives NaN with weights at the floor", {
  r <- fit(x_small, numeric(nrow(x_small)), maxiters = 10)
  expect_true(all(is.nan(r$coefficients)))
  expect_true(is.nan(r$dev))
  expect_identical(r$iters, 2L)
  expect_equal(r$vcov, solve(1e-8 * crossprod(X_small)), tolerance = 1e-10)
})

test_that("zero and negative responses add no logarithm to the deviance", {
  y <- y_small
  y[c(1, 5, 9)] <- c(0, -1, -2.5)
  r <- fit(x_small, y, tol = -1, maxiters = 4)
  mu <- exp(drop(X_small %*% r$coefficients))
  expect_equal(r$dev, poisson_dev(y, mu), tolerance = 1e-12)
})

test_that("a design without rows is refused", {
  expect_error(fit(matrix(numeric(0), 0, 2), numeric(0)),
               "x has no rows; a Poisson fit needs at least one observation",
               class = "std::invalid_argument")
})
