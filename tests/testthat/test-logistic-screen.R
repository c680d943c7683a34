# One Newton update of a column's two-parameter model, in R, from eta and mu.
newton_update <- function(x, y, eta, mu) {
  w <- pmax((1 - mu) * mu, 1e-8)
  z <- (y - mu) / w + eta
  unname(drop(solve(crossprod(cbind(1, x), w * cbind(1, x)),
             crossprod(cbind(1, x), w * z))))
}
half_dev <- function(y, eta) {
  mu <- 1 / (exp(-eta) + 1)
  -sum(log(ifelse(y > 0.5, mu + 1e-16, (1 - mu) + 1e-16)))
}

infert_x <- function() {
  unname(as.matrix(infert[, c("age", "parity", "induced", "spontaneous",
                              "pooled.stratum")]))
}

test_that("each row agrees with a per-column glm", {
  for (d in list(list(x = infert_x(), y = infert$case),
                 list(x = unname(as.matrix(MASS::birthwt[, c("age", "lwt", "ptl",
                                                              "ftv")])),
                      y = MASS::birthwt$low))) {
    s <- logis_new(d$x, d$y, 1e-12, 100L, FALSE)
    # Converged far below glm's epsilon; the reported deviance is that of the
    # iterate before the last, within 2 * tol of the final one.
    expect_equal(s, unname(glm_screen(d$x, d$y, binomial())), tolerance = 1e-9)
  }
})

test_that("maxiters of 1 or less gives the least-squares start", {
  x <- infert_x()
  y <- infert$case
  start <- t(apply(x, 2, function(xj) coef(lm(ifelse(y > 0.5, 2, -2) ~ xj))))
  for (m in c(1L, 0L, -3L)) {
    s <- logis_new(x, y, 1e-8, m, FALSE)
    expect_equal(s[, 1:2], unname(start), tolerance = 1e-12)
    expect_equal(s[, 3], 2 * apply(cbind(s[, 1:2], t(x)), 1, function(r)
      half_dev(y, r[1] + r[2] * r[-(1:2)])), tolerance = 1e-12)
  }
})

test_that("maxiters = 2 makes exactly one Newton update", {
  x <- infert_x()
  y <- infert$case
  start <- logis_new(x, y, 1e-8, 1L, FALSE)
  s <- logis_new(x, y, 1e10, 2L, FALSE)
  for (j in seq_len(ncol(x))) {
    eta <- start[j, 1] + start[j, 2] * x[, j]
    expect_equal(s[j, 1:2], newton_update(x[, j], y, eta, 1 / (exp(-eta) + 1)),
                 tolerance = 1e-10)
    # Converged at once under tol = 1e10: the deviance is the start's.
    expect_identical(s[j, 3], start[j, 3])
  }
})

test_that("negative or NaN tol runs every column to maxiters", {
  x <- infert_x()
  y <- infert$case
  for (tol in c(-1, NaN)) {
    s <- logis_new(x, y, tol, 4L, FALSE)
    expect_identical(s, logis_new(x, y, 0 * -Inf, 4L, FALSE))
    expect_equal(s[, 3], 2 * vapply(seq_len(ncol(x)), function(j)
      half_dev(y, s[j, 1] + s[j, 2] * x[, j]), 0), tolerance = 1e-12)
  }
})

test_that("degenerate shapes and columns give the documented rows", {
  expect_identical(dim(logis_new(matrix(0, 5, 0), rep(1, 5), 1e-8, 10L, TRUE)),
                   c(0L, 3L))
  expect_identical(logis_new(matrix(0, 0, 2), numeric(0), 1e-8, 10L, TRUE),
                   matrix(c(NaN, NaN, NaN, NaN, 0, 0), 2, 3))
  x <- cbind(infert_x()[, 1], 0)
  s <- logis_new(x, infert$case, 1e-8, 25L, TRUE)
  expect_identical(s[2, ], c(NaN, NaN, NaN))
  expect_true(all(is.finite(s[1, ])))
})

test_that("a NaN response poisons the updates but counts as 0 in the start", {
  x <- infert_x()
  y <- infert$case
  yn <- replace(y, 3, NaN)
  expect_true(all(is.nan(logis_new(x, yn, 1e-8, 25L, FALSE))))
  expect_identical(logis_new(x, yn, 1e-8, 1L, FALSE),
                   logis_new(x, replace(y, 3, 0), 1e-8, 1L, FALSE))
})
