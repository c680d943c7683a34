# Inputs glm cannot fit, one row each: velto_glm_fit must end as glm.fit
# does. `refused` is the pattern velto's error must match (glm refuses too;
# `glm_says` when glm's own message matches it as well); without it glm
# answers, and velto must give glm's coefficients and warnings. `all_na`:
# glm.fit fails inside itself ("object 'fit' not found"), velto keeps its
# warned answer of NA coefficients.
set.seed(1)
xx <- rnorm(20)
yy <- rpois(20, 2)
X <- cbind(1, xx)
ig <- data.frame(x = c(.5, 3, 1.6, .8, 1.7, .2, 1.1, 1.1, 1.3, 1.9),
                 y = c(1, 2.34, .28, 1.18, 1.18, .89, .65, .82, .05, .22))
with_first <- function(v, first) c(first, v[-1L])
Xchar <- X
storage.mode(Xchar) <- "character"

glm_input_cases <- list(
  list(name = "inverse.gaussian(identity) with means below zero",
       fit = function(m) glm(y ~ x, inverse.gaussian("identity"), ig, method = m),
       refused = "NA/NaN/Inf in 'x'", glm_says = TRUE),
  list(name = "an Inf offset",
       fit = function(m) glm(yy ~ xx, poisson, offset = with_first(rep(0, 20), Inf), method = m),
       refused = "NA/NaN/Inf in 'offset' \\(element 1 is Inf\\)"),
  list(name = "a -Inf offset",
       fit = function(m) glm(yy ~ xx, poisson, offset = with_first(rep(0, 20), -Inf), method = m),
       refused = "NA/NaN/Inf in 'offset' \\(element 1 is -Inf\\)"),
  list(name = "an NA offset given to the fitting function",
       fit = function(m) m(X, yy, family = poisson(), offset = with_first(rep(0, 20), NA)),
       refused = "NA/NaN/Inf in 'offset' \\(element 1 is NA\\)"),
  list(name = "an Inf weight",
       fit = function(m) glm(yy ~ xx, poisson, weights = with_first(rep(1, 20), Inf), method = m),
       refused = "NA/NaN/Inf in 'weights' \\(element 1 is Inf\\)"),
  list(name = "an NA weight",
       fit = function(m) m(X, yy, family = poisson(), weights = with_first(rep(1, 20), NA)),
       refused = "^NAs in V\\(mu\\)$", glm_says = TRUE),
  list(name = "an Inf response",
       fit = function(m) m(X, with_first(yy, Inf)),
       refused = "NA/NaN/Inf in 'y'", glm_says = TRUE),
  list(name = "an NA response",
       fit = function(m) m(X, with_first(yy, NA)),
       refused = "NA/NaN/Inf in 'y'", glm_says = TRUE),
  list(name = "a factor response with gaussian",
       fit = function(m) glm(factor(yy > 2) ~ xx, gaussian, method = m),
       refused = "y is a factor: the gaussian family needs a numeric response"),
  list(name = "a factor response with binomial",
       fit = function(m) glm(factor(yy > 2) ~ xx, binomial, method = m)),
  list(name = "a character x",
       fit = function(m) m(Xchar, yy, family = poisson()),
       refused = "'x' must be a numeric matrix, not a character one"),
  list(name = "a two-column response with quasi()",
       fit = function(m) glm(cbind(yy, 5) ~ xx, quasi(), method = m),
       refused = "^\\(subscript\\) logical subscript too long$", glm_says = TRUE),
  list(name = "a non-integer Poisson response",
       fit = function(m) glm(I(yy + 0.5) ~ xx, poisson, method = m)),
  list(name = "a negative prior weight (the row is left out)",
       fit = function(m) m(X, yy, family = poisson(), weights = with_first(rep(1, 20), -1))),
  list(name = "every weight zero",
       fit = function(m) m(X, yy, family = poisson(), weights = rep(0, 20)),
       all_na = TRUE),
  list(name = "no rows",
       fit = function(m) m(X[0, ], yy[0], family = poisson()),
       all_na = TRUE))

# The value of expr (or its error) and the distinct warnings it gave.
outcome_of <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(tryCatch(expr, error = identity),
                               warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = sort(unique(seen)))
}

for (case in glm_input_cases) {
  test_that(paste("bad input as glm has it:", case$name), {
    g <- outcome_of(case$fit(stats::glm.fit))
    v <- outcome_of(case$fit(velto_glm_fit))
    if (!is.null(case$refused)) {
      expect_s3_class(g$value, "error")
      expect_s3_class(v$value, "error")
      expect_match(conditionMessage(v$value), case$refused)
      if (isTRUE(case$glm_says)) expect_match(conditionMessage(g$value), case$refused)
    } else if (isTRUE(case$all_na)) {
      expect_match(conditionMessage(g$value), "object 'fit' not found")
      expect_true(all(is.na(coef(v$value))))
      expect_true("no observations informative at iteration 1" %in% v$warnings)
    } else {
      expect_false(inherits(v$value, "error"))
      expect_equal(coef(v$value), coef(g$value), tolerance = 1e-8)
      expect_identical(v$warnings, g$warnings)
    }
  })
}

test_that("a non-finite x is refused wherever the fit stops", {
  # The first formation of the normal equations finds it, whatever the
  # row's weight; a fit that ends before one (no informative rows) looks
  # at x itself.
  cases <- list(
    list(row = 3, value = Inf, weights = rep(1, 20), family = poisson()),
    list(row = 3, value = NaN, weights = replace(rep(1, 20), 3, 0), family = poisson()),
    list(row = 20, value = -Inf, weights = rep(0, 20), family = poisson()))
  for (case in cases) {
    Xbad <- X
    Xbad[case$row, 2] <- case$value
    expect_error(velto_glm_fit(Xbad, yy, weights = case$weights, family = case$family),
                 "NA/NaN/Inf in 'x'", fixed = TRUE)
  }
})

test_that("velto_fit refuses what the engine refuses", {
  expect_error(velto_fit(ig$x, ig$y, inverse.gaussian("identity")),
               "NA/NaN/Inf in 'x' times the working weights")
})

test_that("the engine reads its settings by name and refuses others", {
  X <- cbind(1, mtcars$wt)
  y <- mtcars$mpg
  n <- length(y)
  codes <- native_glm_family(gaussian())
  ctl <- glm_engine_control(glm.control())
  run <- function(control) glm_irls(X, y, rep(1, n), rep(0, n), rep(mean(y), n), NULL,
                                    codes, control)
  fit <- run(rev(ctl))  # order does not matter
  expect_equal(fit$coefficients, unname(coef(lm(mpg ~ wt, mtcars))), tolerance = 1e-10)
  expect_identical(fit$info$status, "ok")
  expect_true(fit$info$converged)
  expect_identical(fit$info$stop_reason, "none")
  expect_error(run(ctl[-6L]), "control\\$newton is missing")
  expect_error(run(c(ctl, epsilom = 1e-8)), 'control has "epsilom", not one of')
  expect_error(run(c(ctl, maxit = 3)), "control\\$maxit is given twice")
  expect_error(run(unname(ctl)), "control must be a named list")
  expect_error(run(modifyList(ctl, list(trace = NA))), "control\\$trace must be TRUE or FALSE")
})

test_that("stats' initialize, run natively, starts the fit as glm.fit's", {
  X <- cbind(1, mtcars$wt)
  w <- rep(c(1, 2, 0, 1), 8)
  cases <- list(
    list(family = binomial(), y = mtcars$am),                   # integer 0/1
    list(family = binomial("probit"), y = replace(mtcars$vs, 30, 0.5)),  # 1 of 2 trials
    list(family = poisson(), y = as.integer(mtcars$carb)),
    list(family = Gamma("log"), y = mtcars$mpg))
  for (case in cases) {
    g <- glm.fit(X, case$y, weights = w, family = case$family)
    v <- velto_glm_fit(X, case$y, weights = w, family = case$family)
    expect_identical(v$y, g$y)
    expect_equal(v$coefficients, g$coefficients, tolerance = 1e-8)
    expect_equal(v$aic, g$aic, tolerance = 1e-10)
  }
  # Where stats' code stops or warns, it is stats' code that runs.
  expect_warning(velto_glm_fit(X, c(0.3, mtcars$am[-1]), family = binomial()),
                 "non-integer #successes in a binomial glm!")
  expect_error(velto_glm_fit(X, c(2, mtcars$am[-1]), family = binomial()),
               "y values must be 0 <= y <= 1")
  expect_error(velto_glm_fit(X, c(-1, mtcars$carb[-1]), family = poisson()),
               "negative values not allowed for the 'Poisson' family")
  expect_error(velto_glm_fit(X, c(0, mtcars$mpg[-1]), family = Gamma()),
               "non-positive values not allowed for the 'Gamma' family")
  # A start outside the family's range, found by the engine.
  expect_error(velto_glm_fit(X, mtcars$mpg, family = Gamma("inverse"),
                             etastart = rep(-1, 32)),
               "cannot find valid starting values: please specify some")
})
