# velto_fit's Newton steps on the observed information, for links that are
# not their variance function's canonical one. Fisher scoring converges only
# linearly there, and on these Gamma-log fits of R's data sets it crawls:
# before Newton's steps none converged within velto_fit's 50 solves, and
# glm itself stops short of the maximum (by 3e-7 relative on Boston), so the
# reference is glm at epsilon = 1e-14 polished by Newton's steps of its own
# (its score with a Jacobian by differences) and glm's standard errors at
# that point.

# The engine's settings by name, as run_glm_engine gives them.
engine_control <- function(step_epsilon = 0, newton = FALSE) {
  list(epsilon = 1e-10, maxit = 50, tol = 1e-11, trace = FALSE,
       step_epsilon = step_epsilon, newton = newton)
}

# Newton's steps on glm's score X' (y - mu) mu.eta / V, kept while they
# shrink it; each gains about eight digits.
polished <- function(beta, X, y, family) {
  score <- function(b) {
    eta <- drop(X %*% b)
    mu <- family$linkinv(eta)
    drop(crossprod(X, (y - mu) * family$mu.eta(eta) / family$variance(mu)))
  }
  for (k in 1:4) {
    J <- vapply(seq_along(beta), function(j) {
      h <- 1e-6 * max(1, abs(beta[[j]]))
      e <- replace(numeric(length(beta)), j, h)
      (score(beta + e) - score(beta - e)) / (2 * h)
    }, numeric(length(beta)))
    next_beta <- beta - solve(J, score(beta))
    if (!(sum(abs(score(next_beta))) < sum(abs(score(beta))))) break
    beta <- next_beta
  }
  beta
}

test_that("Gamma-log fits that crawl under Fisher scoring converge within 25 solves", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("boot")
  cases <- list(
    "Animals brain ~ body" = list(MASS::Animals, "brain", "body"),
    "Boston crim ~ dis" = list(MASS::Boston, "crim", "dis"),
    "hirose time ~ volt + cens" = list(boot::hirose, "time", c("volt", "cens"))
  )
  for (name in names(cases)) {
    d <- cases[[name]][[1L]]
    y <- d[[cases[[name]][[2L]]]]
    x <- as.matrix(d[, cases[[name]][[3L]], drop = FALSE])
    family <- Gamma("log")
    f <- velto_fit(x, y, family)  # at the default maxiters
    expect_true(f$converged, info = name)
    expect_lte(f$iter, 25L)
    g <- glm(y ~ x, family, control = list(epsilon = 1e-14, maxit = 1000))
    ref <- polished(coef(g), cbind(1, x), y, family)
    at_ref <- suppressWarnings(glm(y ~ x, family, start = ref,
                                   control = list(maxit = 1)))
    expect_equal(unname(coef(f)), unname(ref), tolerance = 1e-9, info = name)
    expect_equal(unname(coef(f)), unname(coef(g)), tolerance = 1e-6, info = name)
    # The covariance is the expected information's, as glm reports it.
    expect_equal(unname(vcov(f)), unname(vcov(at_ref)), tolerance = 1e-7, info = name)
    expect_equal(deviance(f), deviance(g), tolerance = 1e-12, info = name)
  }
})

test_that("a step whose observed information is not positive definite is Fisher's", {
  # gaussian(link = "log") from coefficients where every fitted mean is below
  # half its response: there each observed weight mu (2 mu - y) is negative,
  # so the first step falls back to Fisher scoring; the others are Newton's.
  X <- cbind(1, mtcars$wt, mtcars$hp)
  y <- mtcars$mpg
  n <- length(y)
  family <- gaussian("log")
  start <- c(1, 0, 0)
  mu <- exp(drop(X %*% start))
  expect_true(all(mu * (2 * mu - y) < 0))
  codes <- native_glm_family(family)
  fit <- glm_irls(X, y, rep(1, n), rep(0, n), drop(X %*% start), start, codes,
                  engine_control(step_epsilon = 1e-20, newton = TRUE))
  iter <- fit$info$iter
  expect_true(fit$info$converged)
  expect_identical(fit$newton_steps, as.integer(iter) - 1L)
  g <- glm(mpg ~ wt + hp, family, mtcars, control = list(epsilon = 1e-14))
  expect_equal(fit$coefficients, unname(coef(g)), tolerance = 1e-8)
  # Fisher scoring alone (velto_glm_fit's iteration) takes no Newton step.
  fisher <- glm_irls(X, y, rep(1, n), rep(0, n), drop(X %*% start), start, codes,
                     engine_control(step_epsilon = 1e-20, newton = FALSE))
  expect_identical(fisher$newton_steps, 0L)
})

test_that("canonical links and families given by R functions take Fisher's steps", {
  X <- cbind(1, log(trees$Girth))
  y <- trees$Volume
  n <- length(y)
  run <- function(family, eta) {
    codes <- native_glm_family(family)
    fam <- if (!is.null(codes)) codes else list(
      function(eta, with_deviance) {
        mu <- family$linkinv(eta)
        list(mu, sum(family$dev.resids(y, mu, rep(1, n))), 1)
      },
      function(eta, mu) list(family$mu.eta(eta), family$variance(mu)))
    glm_irls(X, y, rep(1, n), rep(0, n), eta, NULL, fam, engine_control(newton = TRUE))
  }
  expect_identical(run(Gamma(), 1 / y)$newton_steps, 0L)
  expect_identical(run(poisson(), log(y))$newton_steps, 0L)
  quasi_log <- quasi(link = "log", variance = "mu^2")
  expect_identical(run(quasi_log, log(y))$newton_steps, 0L)
  expect_gt(run(Gamma("log"), log(y))$newton_steps, 0L)
})
