# Every family and link of the family table in velto_screen, with and without
# a covariate, by every test and input, against glm per column; the same
# model by every path; the families that cannot be screened.

# The links each family of the table is screened with: those stats offers.
screen_links <- list(
  binomial = c("logit", "probit", "cauchit", "log", "cloglog"),
  quasibinomial = c("logit", "probit"),
  poisson = c("log", "identity", "sqrt"),
  quasipoisson = c("log", "identity"),
  Gamma = c("inverse", "identity", "log"),
  inverse.gaussian = c("1/mu^2", "inverse", "identity", "log"),
  gaussian = c("identity", "log", "inverse")
)

# A small fixture per family whose means stay inside every link's range: x
# and the covariate on [-1, 1], means a little away from their bounds.
family_fixture <- function(family, n = 60, seed = 11) {
  set.seed(seed)
  x <- matrix(runif(n * 3, -1, 1), n, 3, dimnames = list(NULL, c("a", "b", "c")))
  z <- runif(n, -1, 1)
  x[, 3] <- 0.6 * x[, 3] + 0.4 * z
  s <- 0.5 * x[, 1] + 0.3 * z
  y <- switch(family,
    binomial = , quasibinomial = rbinom(n, 1, 0.3 + 0.15 * s),
    poisson = , quasipoisson = rpois(n, 4 + 1.5 * s),
    Gamma = rgamma(n, shape = 3, rate = 3 / (2 + 0.8 * s)),
    inverse.gaussian = {
      mu <- 1.5 + 0.4 * s
      v <- rnorm(n)^2
      r <- mu + mu^2 * v / 8 - mu / 8 * sqrt(16 * mu * v + mu^2 * v^2)
      ifelse(runif(n) <= mu / (mu + r), r, mu^2 / r)
    },
    gaussian = 3 + s + rnorm(n, sd = 0.5))
  list(x = x, z = z, y = y)
}

# glm's maximum polished by Newton's steps on the score: for a
# non-canonical link glm's Fisher scoring stops short of it by up to 1e-6
# relative, more than the table's tolerance.
polished <- function(X, y, family, start = NULL) {
  b <- glm.fit(X, y, family = family, start = start,
               control = list(epsilon = 1e-14, maxit = 500))$coefficients
  score <- function(b) {
    eta <- drop(X %*% b)
    mu <- family$linkinv(eta)
    drop(crossprod(X, (y - mu) * family$mu.eta(eta) / family$variance(mu)))
  }
  for (it in 1:4) {
    H <- vapply(seq_along(b), function(k) {
      e <- replace(0 * b, k, 1e-6 * max(1, abs(b[k])))
      (score(b + e) - score(b - e)) / (2 * e[k])
    }, numeric(length(b)))
    b <- b - solve(H, score(b))
  }
  b
}

# Per column, glm's answer to each test: the estimate at the maximum, the
# likelihood-ratio statistic as anova(test = "Chisq"/"F"), the t or z
# value of summary(), and Rao's score statistic at the covariate-only
# model's maximum over its dispersion (anova(test = "Rao") with that
# dispersion).
glm_family_reference <- function(fx, family, covariate) {
  control <- list(epsilon = 1e-14, maxit = 500)
  Z <- if (covariate) cbind(1, fx$z) else matrix(1, length(fx$y), 1L)
  dispersed <- !family$family %in% c("binomial", "poisson")
  b0 <- polished(Z, fx$y, family)
  eta0 <- drop(Z %*% b0)
  mu0 <- family$linkinv(eta0)
  w0 <- family$mu.eta(eta0)^2 / family$variance(mu0)
  r0 <- (fx$y - mu0) / family$mu.eta(eta0)
  phi0 <- if (dispersed) sum(w0 * r0^2) / (length(fx$y) - ncol(Z)) else 1
  t(vapply(seq_len(ncol(fx$x)), function(j) {
    X <- cbind(Z, fx$x[, j])
    g0 <- glm.fit(Z, fx$y, family = family, control = control, start = b0)
    g <- glm(fx$y ~ X - 1, family = family, control = control, start = c(b0, 0))
    lrt <- if (dispersed) {
      anova(glm(fx$y ~ Z - 1, family = family, control = control, start = b0), g,
            test = "F")$F[2L]
    } else g0$deviance - g$deviance
    score <- sum(w0 * r0^2) - sum(stats::lm.wfit(X, r0, w0)$residuals^2 * w0)
    b <- polished(X, fx$y, family, start = c(b0, 0))
    c(estimate = b[[ncol(X)]], lrt = lrt,
      wald = b[[ncol(X)]] / summary(g)$coefficients[ncol(X), 2L],
      score = score / phi0)
  }, numeric(4)))
}

# The inputs the table reads x from: the matrix, a file-backed FBM, and a
# larger matrix of which ind.row selects the fixture's rows.
family_inputs <- function(fx) {
  n <- nrow(fx$x)
  padded <- rbind(fx$x, matrix(99, 5, 3))[c(n + 1:2, seq_len(n), n + 3:5), ]
  inputs <- list(matrix = list(x = fx$x),
                 ind.row = list(x = padded, ind.row = 2L + seq_len(n)))
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    inputs$FBM <- list(x = bigstatsr::as_FBM(fx$x))
  }
  inputs
}

test_that("every family and link is screened as glm fits it, by every test and input", {
  worst <- c(estimate = 0, statistic = 0)
  for (name in names(screen_links)) {
    fx <- family_fixture(name)
    inputs <- family_inputs(fx)
    for (link in screen_links[[name]]) {
      family <- get(name, envir = asNamespace("stats"))(link = link)
      for (covariate in c(FALSE, TRUE)) {
        ref <- glm_family_reference(fx, family, covariate)
        for (test in c("lrt", "wald", "score")) for (input in names(inputs)) {
          what <- sprintf("%s(%s), %s, %s, %s", name, link,
                          if (covariate) "covariate" else "no covariate", test, input)
          args <- c(inputs[[input]], list(y = fx$y, family = family, test = test,
                                          covariates = if (covariate) fx$z))
          s <- do.call(velto_screen, args)
          expect_true(all(s$converged), info = what)
          # Every column by its name (an FBM's as glm names a matrix's
          # unnamed columns), on all the fixture's rows.
          expect_identical(s$column, if (input == "FBM") paste0("x", 1:3) else colnames(fx$x),
                           info = what)
          nobs <- if (is.null(s$nobs)) rep(attr(s, "nobs"), nrow(s)) else s$nobs
          expect_equal(nobs, rep(nrow(fx$x), 3), info = what)
          est <- if (is.null(s$estimate)) s$slope else s$estimate
          # Relative, against 1 for a statistic near 0.
          gap <- abs(s$statistic - ref[, test]) / pmax(1, abs(ref[, test]))
          expect_lt(max(gap), 1e-6, label = what)
          worst[["statistic"]] <- max(worst[["statistic"]], gap)
          if (test != "score") {
            gap <- abs(est - ref[, "estimate"]) / abs(ref[, "estimate"])
            expect_lt(max(gap), 1e-6, label = what)
            worst[["estimate"]] <- max(worst[["estimate"]], gap)
          }
          p <- if (test == "score") stats::pchisq(s$statistic, 1, lower.tail = FALSE)
               else if (test == "wald" && name %in% c("binomial", "poisson"))
                 2 * stats::pnorm(-abs(s$statistic))
               else if (test == "wald") 2 * stats::pt(-abs(s$statistic), 60 - 2 - covariate)
               else if (name %in% c("binomial", "poisson"))
                 stats::pchisq(s$statistic, 1, lower.tail = FALSE)
               else stats::pf(s$statistic, 1, 60 - 2 - covariate, lower.tail = FALSE)
          expect_equal(s$p.value, p, tolerance = 1e-12, info = what)
        }
      }
    }
  }
  if (nzchar(Sys.getenv("VELTO_SHOW_WORST"))) print(worst)
})

test_that("one model gives one answer by every path", {
  for (name in c("binomial", "poisson", "gamma", "gaussian")) {
    fx <- family_fixture(if (name == "gamma") "Gamma" else name, n = 200, seed = 5)
    u <- velto_screen(fx$x, fx$y, name)
    for (test in c("lrt", "wald")) {
      a <- velto_screen(fx$x, fx$y, name, test = test, missing = "mean")
      expect_equal(a$estimate, u$slope, tolerance = 1e-8, info = name)
      if (test == "lrt") {
        expect_lt(max(abs(a$statistic - u$statistic) / pmax(1, u$statistic)), 1e-8,
                  label = name)
      }
    }
  }
  # The covariate-only fit the columns are tested against is velto_glm_fit's
  # (to 1e-6: velto_glm_fit stops short of the maximum by 8e-8 relative for
  # inverse.gaussian's identity link, where the screening's fit is within
  # 1e-10 of it).
  for (name in names(screen_links)) {
    fx <- family_fixture(name)
    for (link in screen_links[[name]]) {
      family <- get(name, envir = asNamespace("stats"))(link = link)
      s <- velto_screen(fx$x, fx$y, family, covariates = fx$z, test = "score")
      g <- velto_glm_fit(cbind(1, fx$z), fx$y, family = family,
                         control = list(epsilon = 1e-14, maxit = 100))
      expect_equal(unname(coef(attr(s, "covariate.fit"))), unname(g$coefficients),
                   tolerance = 1e-6, info = paste(name, link))
      expect_equal(deviance(attr(s, "covariate.fit")), g$deviance, tolerance = 1e-10,
                   info = paste(name, link))
    }
  }
})

test_that("a family evaluated through R functions is refused, naming those that can be screened", {
  fx <- family_fixture("poisson")
  offer <- "velto_screen screens the families binomial, quasibinomial, poisson, quasipoisson, Gamma, inverse.gaussian and gaussian"
  expect_error(velto_screen(fx$x, fx$y, quasi(link = "log", variance = "mu^2")),
               paste0("^family: quasi\\(link = \"log\"\\) cannot be screened; ", offer))
  mine <- poisson()
  mine$linkinv <- function(eta) pmax(exp(eta), 1e-10)
  expect_error(velto_screen(fx$x, fx$y, mine, covariates = fx$z), offer)
  skip_if_not_installed("MASS")
  expect_error(velto_screen(fx$x, fx$y, MASS::negative.binomial(2)),
               "^family: Negative Binomial\\(2\\)\\(link = \"log\"\\) cannot be screened")
  bin <- family_fixture("binomial")
  expect_error(velto_screen(bin$x, bin$y, binomial("probit"), firth = "always"),
               "^firth = \"always\" is Firth's logistic fit; binomial\\(link = \"probit\"\\) has none")
})
