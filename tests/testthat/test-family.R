# The family module against stats' family objects, over every family and
# link of the code table R and the library share: the functions stats
# defines must be R's to the last bit (the module copies R's guards and
# clamps), the derivatives stats does not define must be the derivatives of
# R's functions, and the observed information's weight must be the second
# derivative of the deviance.

ns <- asNamespace("velto")

# Per link, linear predictors on both sides of each threshold and clamp
# stats applies (logit's +-30, probit's and cauchit's linkinv bounds, the
# log link's floor at DBL_EPSILON, cloglog's 700, the invalid ranges).
family_etas <- list(
  logit = c(-40, -30, -29.9, -5, -0.3, 0, 0.7, 12, 30, 30.1, 45, NaN),
  probit = c(-10, -8.2, -8.1, -5.7, -5.6, -1, -0.6, 0, 1e-17, 0.5, 3, 8.2, 40),
  cauchit = c(-1e17, -1e15, -3, -1, -0.999, 0, 0.5, 1.001, 20, 1e16),
  log = c(-50, -36.1, -36, -2, 0, 1, 5, 50),
  cloglog = c(-40, -36, -10, -1, 0, 1, 3.6, 3.7, 10, 701),
  identity = c(-3, 0.2, 0.5, 2, 100),
  inverse = c(-2, 0.01, 0.5, 3, 0, Inf),
  sqrt = c(0.01, 0.5, 2, -1, 0),
  "1/mu^2" = c(0.01, 0.5, 2, 10, -1, 0)
)
family_mus <- c(1e-300, 1e-10, 0.001, 0.3, 0.5, 0.9, 1 - 1e-12, 1, 2, 7.5, 0, -1,
                Inf, NaN)

module_values <- function(family, link, eta, mu, y = rep(1, length(eta)),
                          wt = rep(1, length(eta))) {
  ns$family_values(ns$native_families[[family]]$code, ns$native_links[[link]],
                   as.double(eta), as.double(mu), as.double(y), as.double(wt))
}

# A response, fitted means and prior weights valid for the family's deviance.
deviance_data <- function(family) {
  mu <- c(1e-8, 0.02, 0.3, 0.5, 0.77, 0.999)
  y <- switch(family,
              binomial = , quasibinomial = c(0, 1, 0.25, 1, 0, 0.5),
              poisson = , quasipoisson = c(0, 3, 1, 0, 12, 2),
              gaussian = c(-1, 0, 0.3, 2, 0.77, 5),
              c(0.5, 3, 0.01, 1e-6, 0.77, 9))
  if (family == "Gamma") y[1L] <- 0  # the y == 0 branch of Gamma's deviance
  list(y = y, mu = mu, wt = c(1, 2.5, 0.5, 1, 3, 1))
}

test_that("every family and link equals stats' functions at every clamp", {
  for (family in names(ns$native_families)) for (link in names(ns$native_links)) {
    fam <- ns$native_families[[family]]$make(link = link)
    info <- paste(family, link)
    eta <- family_etas[[link]]
    n <- max(length(eta), length(family_mus))
    eta <- rep_len(eta, n)
    mu <- rep_len(family_mus, n)
    v <- module_values(family, link, eta, mu)
    expect_identical(v$linkinv, suppressWarnings(fam$linkinv(eta)), info = info)
    expect_identical(v$mu.eta, suppressWarnings(fam$mu.eta(eta)), info = info)
    expect_identical(v$variance, fam$variance(mu), info = info)
    expect_identical(v$valideta, vapply(eta, function(e) isTRUE(fam$valideta(e)), NA),
                     info = info)
    expect_identical(v$validmu, vapply(mu, function(m) isTRUE(fam$validmu(m)), NA),
                     info = info)
    # R's logit link refuses means outside [0, 1] where the module gives NaN.
    inside <- !is.na(mu) & mu >= 0 & mu <= 1
    expect_identical(v$linkfun[inside], suppressWarnings(fam$linkfun(mu[inside])),
                     info = info)
    d <- deviance_data(family)
    v <- module_values(family, link, rep(0.5, 6L), d$mu, d$y, d$wt)
    expect_identical(v$dev.resids, fam$dev.resids(d$y, d$mu, d$wt), info = info)
  }
})

test_that("the derivatives are those of stats' mu.eta and variance", {
  # Central differences away from the clamps: accurate to about 1e-9.
  smooth <- list(logit = c(-20, -3, -0.4, 0.8, 6), probit = c(-6, -2, 0.3, 1.5, 7),
                 cauchit = c(-50, -2, -0.2, 0.9, 30), log = c(-30, -2, 0.1, 4),
                 cloglog = c(-20, -2, 0.2, 1.5, 3), identity = c(-2, 0.3, 8),
                 inverse = c(-3, 0.05, 0.4, 6), sqrt = c(0.02, 0.7, 5),
                 "1/mu^2" = c(0.02, 0.6, 9))
  slope <- function(f, x) {
    h <- 1e-5 * abs(x)
    (f(x + h) - f(x - h)) / (2 * h)
  }
  for (family in names(ns$native_families)) for (link in names(ns$native_links)) {
    fam <- ns$native_families[[family]]$make(link = link)
    info <- paste(family, link)
    eta <- smooth[[link]]
    mu <- rep_len(c(0.05, 0.4, 0.9), length(eta))
    v <- module_values(family, link, eta, mu)
    expect_equal(v$mu.eta.deriv, slope(fam$mu.eta, eta), tolerance = 1e-7, info = info)
    expect_equal(v$variance.deriv, slope(fam$variance, mu), tolerance = 1e-7,
                 info = info)
  }
})

test_that("the observed information's weight is the deviance's curvature in eta", {
  # w (1 + (y - mu) c) with w = mu.eta^2 / V must be d^2/deta^2 of half the
  # unit deviance (minus the log-likelihood up to the dispersion): this pins
  # the sign and the factor c, and c = 0 for the canonical links.
  points <- list(logit = c(-2, 0.4), probit = c(-1, 0.7), cauchit = c(-1.5, 0.8),
                 log = c(-1.2, 0.3), cloglog = c(-1.4, 0.2), identity = c(0.3, 0.6),
                 inverse = c(1.5, 3), sqrt = c(0.5, 0.8), "1/mu^2" = c(1.5, 4))
  for (family in names(ns$native_families)) for (link in names(ns$native_links)) {
    fam <- ns$native_families[[family]]$make(link = link)
    info <- paste(family, link)
    eta <- points[[link]]
    mu <- fam$linkinv(eta)
    if (!fam$validmu(mu)) next  # a link that leaves the family's range here
    y <- switch(family, binomial = , quasibinomial = c(1, 0),
                poisson = , quasipoisson = c(4, 0), c(2.5, 0.1))
    v <- module_values(family, link, eta, mu, y)
    w <- fam$mu.eta(eta)^2 / fam$variance(mu)
    half_dev <- function(e) fam$dev.resids(y, fam$linkinv(e), 1) / 2
    h <- 1e-4 * pmax(1, abs(eta))
    curvature <- (half_dev(eta + h) - 2 * half_dev(eta) + half_dev(eta - h)) / h^2
    expect_equal(w * (1 + (y - mu) * v$observed.factor), curvature, tolerance = 1e-5,
                 info = info)
    if (v$canonical) expect_identical(v$observed.factor, c(0, 0), info = info)
  }
})

test_that("R's code table is checked against the library's", {
  expect_null(ns$check_family_codes())
  links <- ns$native_links
  links[c("probit", "cauchit")] <- links[c("cauchit", "probit")]
  expect_error(ns$check_family_codes(links = links),
               "link \"probit\" is 3 in R, 2 in the library")
  expect_error(ns$check_family_codes(links = links[-9L]), "R names 8 links")
  families <- ns$native_families
  families$quasipoisson$dispersion <- FALSE
  expect_error(ns$check_family_codes(families = families),
               "\"quasipoisson\" estimates its dispersion in the library only")
  families <- ns$native_families
  families$Gamma$variance <- "mu^3"
  expect_error(ns$check_family_codes(families = families),
               "\"Gamma\" has variance \"mu\\^2\" in the library only")
  families <- ns$native_families
  names(families)[5L] <- "gamma"
  expect_error(ns$check_family_codes(families = families),
               "family \"Gamma\" is missing in R")
  expect_error(ns$family_values(8L, 1L, 0, 0.5, 1, 1), "unknown family or link code")
})

test_that("glm.fit's closing sums are stats' for every family and link", {
  set.seed(5)
  m <- 40
  # Means in (0, 1) for the families and links of probabilities.
  mu_of <- function(family, link) {
    if (family %in% c("binomial", "quasibinomial") ||
        link %in% c("logit", "probit", "cauchit", "cloglog")) runif(m, 0.05, 0.95)
    else runif(m, 0.5, 4)
  }
  y_of <- function(family, mu) switch(family,
    binomial = rbinom(m, 1, mu), quasibinomial = rbinom(m, 5, mu) / 5,
    poisson = , quasipoisson = rpois(m, mu), gaussian = rnorm(m, mu),
    Gamma = rgamma(m, 2, 2 / mu), inverse.gaussian = mu * rgamma(m, 4, 4))
  for (family in names(ns$native_families)) for (link in names(ns$native_links)) {
    fam <- tryCatch(ns$native_families[[family]]$make(link = link), error = function(e) NULL)
    if (is.null(fam)) next
    codes <- ns$native_glm_family(fam)
    expect_true(attr(codes, "aic"))
    mu <- mu_of(family, link)
    eta <- fam$linkfun(mu)
    y <- y_of(family, mu)
    wt <- runif(m, 0.5, 2)
    n <- rep(1, m)
    if (family == "binomial") {
      # Counts: cbind(successes, failures) makes y proportions of n trials.
      n <- rep(c(1, 4), length.out = m)
      y <- rbinom(m, n, mu) / n
      wt <- n
    }
    offset <- fam$linkfun(mu_of(family, link))
    dev <- sum(fam$dev.resids(y, mu, wt))
    for (intercept in c(TRUE, FALSE)) {
      info <- paste(family, link, if (intercept) "intercept" else "offset")
      v <- ns$family_glm_summary(codes, as.double(y), n, mu, eta, wt, offset, dev,
                                 intercept, attr(codes, "aic"))
      wtdmu <- if (intercept) sum(wt * y) / sum(wt) else fam$linkinv(offset)
      expect_equal(v$null.deviance, sum(fam$dev.resids(y, wtdmu, wt)), tolerance = 1e-12,
                   info = info)
      expect_equal(v$residuals, (y - mu) / fam$mu.eta(eta), tolerance = 1e-12, info = info)
      expect_equal(v$aic, as.double(fam$aic(y, n, mu, wt, dev)), tolerance = 1e-12,
                   info = info)
    }
  }
  # A Poisson y that is not whole makes stats' aic warn: left to stats.
  fam <- poisson()
  v <- ns$family_glm_summary(ns$native_glm_family(fam), c(0.5, 2), c(1, 1), c(1, 2),
                             log(c(1, 2)), c(1, 1), c(0, 0), 1, TRUE, TRUE)
  expect_identical(v$aic, NA_real_)
})

test_that("a family whose aic is not stats' own keeps its aic", {
  fam <- poisson()
  fam$aic <- function(y, n, mu, wt, dev) 123
  fit <- velto_glm_fit(cbind(1, 1:10), c(2, 3, 1, 5, 4, 6, 8, 7, 9, 12), family = fam)
  expect_identical(fit$aic, 123 + 2 * 2)
  expect_false(attr(ns$native_glm_family(fam), "aic"))
  expect_true(attr(ns$native_glm_family(poisson()), "aic"))
})
