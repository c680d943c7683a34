# `threads =` sets the team for the call only: the answer does not depend on
# it, the process's setting is back afterwards (after an error too), and
# the call itself runs on the team it was given.

threads_data <- function() {
  set.seed(11)
  x <- matrix(rnorm(400 * 6), 400, 6)
  list(x = x, y = rbinom(400, 1, plogis(x[, 1] - x[, 2])))
}

test_that("each interface gives the same answer on 1 and 3 threads and puts the setting back", {
  d <- threads_data()
  calls <- list(
    screen = function(t) velto_screen(d$x, d$y, threads = t),
    adjusted = function(t) velto_screen(d$x[, -1], d$y, covariates = d$x[, 1],
                                        test = "wald", threads = t),
    fit = function(t) coef(velto_fit(d$x, d$y, threads = t)),
    glm_fit = function(t) coef(velto_glm_fit(cbind(1, d$x), d$y, family = binomial(),
                                             threads = t)),
    glm = function(t) coef(velto_glm(y ~ x, binomial, data = d, threads = t))
  )
  before <- velto:::current_threads()
  for (name in names(calls)) {
    expect_identical(calls[[name]](1), calls[[name]](3), info = name)
    expect_identical(velto:::current_threads(), before, info = name)
  }
})

test_that("the call runs on the team it was given, and an error restores the setting", {
  before <- velto:::current_threads()
  seen <- NULL
  fam <- binomial()
  # A family with a function of its own runs it in R between the native steps.
  fam$aic <- function(...) {
    seen <<- velto:::current_threads()
    binomial()$aic(...)
  }
  d <- threads_data()
  velto_glm_fit(cbind(1, d$x), d$y, family = fam, threads = 2)
  expect_identical(seen, 2L)
  expect_error(velto_fit(d$x, d$y[-1], threads = 2))
  expect_identical(velto:::current_threads(), before)
})

test_that("a threads value that is not a whole number of at least 1 is refused", {
  d <- threads_data()
  for (bad in list(0, 1.5, "2", NA, c(1, 2), Inf)) {
    expect_error(velto_screen(d$x, d$y, threads = bad),
                 "threads must be NULL or a single whole number of at least 1",
                 info = deparse(bad))
  }
})
