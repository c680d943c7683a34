fit <- function(x, y, tol = 1e-14, maxiters = 200L) {
  gamma_cpp(x, y, tol, maxiters)
}

aq <- na.omit(airquality)
gamma_data <- list(
  trees = list(x = as.matrix(trees[c("Girth", "Height")]), y = trees$Volume),
  airquality = list(x = as.matrix(aq[c("Solar.R", "Wind", "Temp")]), y = aq$Ozone)
)

test_that("the fit matches glm on real positive responses", {
  for (name in names(gamma_data)) {
    d <- gamma_data[[name]]
    f <- fit(d$x, d$y)
    ref <- glm_ref(d$x, d$y, Gamma(link = "log"))
    s <- summary(ref)
    # Both are iterated to convergence; what is left is rounding of two
    # solvers (glm's QR, velto's one LDLT inverse), about 1e-12 observed.
    expect_equal(f$coefficients, unname(coef(ref)), tolerance = 1e-9, info = name)
    expect_equal(f$deviance, deviance(ref), tolerance = 1e-9, info = name)
    # glm's dispersion is the Pearson estimate, as phi is.
    expect_equal(f$phi, s$dispersion, tolerance = 1e-9, info = name)
    expect_equal(f$vcov, unname(s$cov.scaled), tolerance = 1e-9, info = name)
    expect_equal(f$se, unname(sqrt(diag(s$cov.scaled))), tolerance = 1e-9,
                 info = name)
  }
})

test_that("the reported iterations follow the pass counter", {
  d <- gamma_data$trees
  cases <- list(
    list(tol = 1e-8, maxiters = 0L, iterations = 1L),
    list(tol = 1e-8, maxiters = -5L, iterations = 1L),
    list(tol = 0, maxiters = 7L, iterations = 8L),
    list(tol = -1, maxiters = 3L, iterations = 4L)
  )
  for (cs in cases) {
    f <- fit(d$x, d$y, cs$tol, cs$maxiters)
    expect_identical(f$iterations, cs$iterations, info = deparse(cs))
  }
  # The pass that meets tol is counted, and a larger limit changes nothing.
  f <- fit(d$x, d$y, 1e-8, 100L)
  expect_identical(fit(d$x, d$y, 1e-8, f$iterations), f)
  expect_identical(fit(d$x, d$y, 1e-8, .Machine$integer.max), f)
})

test_that("without passes the fit is least squares of log y", {
  d <- gamma_data$airquality
  f <- fit(d$x, d$y, 1e-8, 0L)
  ls <- lm.fit(cbind(1, d$x), log(d$y))
  expect_equal(f$coefficients, unname(ls$coefficients), tolerance = 1e-10)
  mu <- exp(ls$fitted.values)
  expect_equal(f$deviance, sum(Gamma()$dev.resids(d$y, mu, 1)), tolerance = 1e-10)
  expect_equal(f$phi, sum(((d$y - mu) / mu)^2) / (nrow(d$x) - 4), tolerance = 1e-10)
})

test_that("a zero or negative response runs to the limit with NaN results", {
  d <- gamma_data$trees
  for (bad in c(0, -2)) {
    f <- fit(d$x, replace(d$y, 5, bad), 1e-8, 6L)
    expect_identical(f$iterations, 7L, info = bad)
    expect_true(all(is.nan(f$coefficients)), info = bad)
  }
})

test_that("an intercept-only fit of a constant response stops at pass 1", {
  f <- fit(matrix(0, 6, 0), rep(2.5, 6), 1e-8, .Machine$integer.max)
  expect_equal(f$coefficients, log(2.5), tolerance = 1e-14)
  expect_identical(f$iterations, 1L)
  expect_equal(f$deviance, 0, tolerance = 1e-14)
  expect_equal(f$phi, 0, tolerance = 1e-14)
})

test_that("too few rows leave phi without residual degrees of freedom", {
  x <- sim_x(3, 2)
  f <- fit(x, c(1.5, 0.4, 2.2), 1e-8, 10L)
  expect_identical(f$phi, Inf)
  expect_true(all(f$se == Inf))

  # Two equal rows with different responses: no exact fit, a negative
  # denominator, and the coefficient with a positive pivot gets a NaN se.
  f <- fit(matrix(1, 2, 2), c(1, 4), 1e-8, 10L)
  expect_lt(f$phi, 0)
  expect_true(any(is.nan(f$se)))

  f <- fit(matrix(0, 0, 2), numeric(0), 1e-8, 10L)
  expect_identical(f$coefficients, c(0, 0, 0))
  expect_identical(f$deviance, 0)
  expect_identical(f$iterations, 1L)
  expect_identical(f$vcov, matrix(0, 3, 3))
})
