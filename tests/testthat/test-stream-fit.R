# Fits of a file-backed design, its rows streamed from the file, against the
# same fits in memory. Blocks of 700 rows make the sums run over several
# blocks, the last one short.

stream_data <- function(n = 2000, seed = 7) {
  set.seed(seed)
  x <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.4), c = runif(n, -1, 1))
  # A column aliased with the intercept and the first two.
  x <- cbind(x, d = 1 + x[, "a"] - 2 * x[, "b"])
  list(x = x, w = runif(n, 0.5, 2), off = rnorm(n, sd = 0.05), n = n)
}

# A response for each family near its link's linear predictor.
stream_response <- function(family, eta, n) {
  mu <- family$linkinv(eta)
  switch(family$family,
         gaussian = mu + rnorm(n, sd = 0.3),
         binomial = rbinom(n, 1, mu),
         poisson = rpois(n, mu),
         Gamma = rgamma(n, shape = 4, rate = 4 / mu),
         inverse.gaussian = statmod_free_invgauss(n, mu))
}

# Inverse Gaussian draws (Michael, Schucany and Haas) with shape 5.
statmod_free_invgauss <- function(n, mu, shape = 5) {
  v <- rnorm(n)^2
  x <- mu + mu^2 * v / (2 * shape) - mu / (2 * shape) *
    sqrt(4 * mu * shape * v + mu^2 * v^2)
  ifelse(runif(n) <= mu / (mu + x), x, mu^2 / x)
}

stream_families <- list(
  list(family = gaussian(), eta = function(x) 1 + 0.5 * x[, 1] - x[, 2]),
  list(family = gaussian("log"), eta = function(x) 1 + 0.2 * x[, 1]),
  list(family = binomial(), eta = function(x) 0.3 + x[, 1] - x[, 2]),
  list(family = binomial("probit"), eta = function(x) -0.2 + 0.5 * x[, 1]),
  list(family = poisson(), eta = function(x) 0.5 + 0.3 * x[, 1] - 0.2 * x[, 2]),
  list(family = poisson("sqrt"), eta = function(x) 2 + 0.3 * x[, 1]),
  list(family = Gamma(), eta = function(x) 1 + 0.1 * x[, 1] + 0.2 * x[, 2]),
  list(family = Gamma("log"), eta = function(x) 0.5 + 0.3 * x[, 1]),
  list(family = inverse.gaussian(), eta = function(x) 1 + 0.1 * x[, 3]),
  list(family = inverse.gaussian("log"), eta = function(x) 0.2 + 0.2 * x[, 1]))

# Relative difference, entrywise, scaled by the larger of |a| and 1e-3.
rel_diff <- function(a, b) {
  ok <- !is.na(a)
  expect_identical(is.na(b), !ok)
  max(abs(a[ok] - b[ok]) / pmax(abs(a[ok]), 1e-3))
}

# The unscaled covariance an in-memory velto_glm_fit's QR holds.
qr_unscaled <- function(fit) {
  k <- seq_len(fit$rank)
  kept <- fit$qr$pivot[k]
  out <- matrix(NA_real_, length(fit$coefficients), length(fit$coefficients))
  out[kept, kept] <- chol2inv(fit$qr$qr[k, k, drop = FALSE])
  out
}

test_that("a streamed velto_glm_fit equals the in-memory one for every family", {
  skip_if_not_installed("bigstatsr")
  withr_opt <- options(velto.stream_block_rows = 700)
  on.exit(options(withr_opt))
  d <- stream_data()
  design <- cbind("(Intercept)" = 1, d$x)
  X <- bigstatsr::FBM(d$n, ncol(design), init = design)
  for (case in stream_families) {
    set.seed(11)
    fam <- case$family
    y <- stream_response(fam, case$eta(d$x), d$n)
    label <- paste(fam$family, fam$link)
    mem <- suppressWarnings(velto_glm_fit(design, y, weights = d$w, offset = d$off,
                                          family = fam))
    str <- suppressWarnings(velto_glm_fit(X, y, weights = d$w, offset = d$off,
                                          family = fam))
    expect_s3_class(str, "velto_stream_fit")
    expect_lt(rel_diff(unname(mem$coefficients), unname(str$coefficients)), 1e-10)
    expect_equal(str$deviance, mem$deviance, tolerance = 1e-10, label = label)
    expect_equal(str$rank, mem$rank, label = label)
    expect_equal(str$iter, mem$iter, label = label)
    expect_equal(str$fitted.values, mem$fitted.values, tolerance = 1e-10)
    expect_lt(rel_diff(qr_unscaled(mem), unname(str$cov.unscaled)), 1e-9)
    expect_true(is.na(str$coefficients[[5]]), label = label)
  }
})

test_that("a streamed velto_fit equals the in-memory one, and its methods work", {
  skip_if_not_installed("bigstatsr")
  withr_opt <- options(velto.stream_block_rows = 700)
  on.exit(options(withr_opt))
  d <- stream_data()
  X <- bigstatsr::FBM(d$n, ncol(d$x), init = d$x)
  set.seed(3)
  y <- rpois(d$n, exp(0.5 + 0.3 * d$x[, 1]))
  mem <- suppressWarnings(velto_fit(d$x, y, poisson(), weights = d$w, offset = d$off))
  expect_warning(str <- velto_fit(X, y, poisson(), weights = d$w, offset = d$off),
                 "column 'x4' is aliased")
  expect_lt(rel_diff(unname(mem$coefficients), unname(str$coefficients)), 1e-10)
  expect_lt(rel_diff(unname(mem$vcov), unname(vcov(str))), 1e-9)
  expect_equal(str$null.deviance, mem$null.deviance, tolerance = 1e-10)
  expect_equal(str$aic, mem$aic, tolerance = 1e-10)
  s <- summary(str)
  expect_equal(unname(s$coefficients), unname(summary(mem)$coefficients),
               tolerance = 1e-9)
  expect_equal(predict(str, d$x[1:5, ], type = "response"),
               predict(mem, d$x[1:5, ], type = "response"), tolerance = 1e-10)
  expect_named(str$lacks, c("qr", "R", "effects", "x"))
  expect_output(print(str), "Not held: qr, R, effects, x")
  expect_output(print(s), "not defined because of singularities")

  # anova between nested streamed fits: glm's deviance table.
  X0 <- bigstatsr::FBM(d$n, 1, init = d$x[, 1])
  small <- velto_fit(X0, y, poisson(), weights = d$w, offset = d$off)
  a <- anova(small, str)
  g0 <- glm(y ~ d$x[, 1], poisson, weights = d$w, offset = d$off)
  g1 <- glm(y ~ d$x, poisson, weights = d$w, offset = d$off)
  ref <- anova(g0, g1, test = "Chisq")
  expect_equal(a$Deviance[2], ref$Deviance[2], tolerance = 1e-8)
  expect_equal(a$Df[2], ref$Df[2])
  expect_equal(a[["Pr(>Chi)"]][2], ref[["Pr(>Chi)"]][2], tolerance = 1e-6)
})

test_that("a file-backed and a shared big.matrix are streamed too", {
  skip_if_not_installed("bigmemory")
  d <- stream_data(n = 600)
  set.seed(5)
  y <- rbinom(d$n, 1, plogis(d$x[, 1]))
  mem <- suppressWarnings(velto_fit(d$x, y, "binomial"))
  dir <- tempfile()
  dir.create(dir)
  fb <- bigmemory::as.big.matrix(d$x, backingfile = "x.bin", backingpath = dir,
                                 descriptorfile = "x.desc")
  sh <- bigmemory::as.big.matrix(d$x, shared = TRUE)
  for (X in list(fb, sh)) {
    str <- suppressWarnings(velto_fit(X, y, "binomial"))
    expect_lt(rel_diff(unname(mem$coefficients), unname(str$coefficients)), 1e-10)
  }
  expect_error(velto_fit(bigmemory::as.big.matrix(d$x, shared = FALSE), y, "binomial"),
               "held in this process's memory only")
})

test_that("a file-backed x of the wrong size or with NA is refused naming the argument", {
  skip_if_not_installed("bigstatsr")
  d <- stream_data(n = 300)
  X <- bigstatsr::FBM(d$n, 2, init = d$x[, 1:2])
  y <- rbinom(d$n, 1, 0.5)
  expect_error(velto_fit(X, y[-1], "binomial"),
               "y has length 299 but x \\(an FBM\\) has 300 rows")
  expect_error(velto_glm_fit(X, y, weights = rep(1, 10), family = binomial()),
               "weights has length 10 but x \\(an FBM\\) has 300 rows")
  y_na <- y
  y_na[4] <- NA
  expect_error(velto_fit(X, y_na, "binomial"), "y has missing values \\(the first is row 4\\)")
  X[7, 2] <- NA
  expect_error(velto_fit(X, y, "binomial"),
               "NA/NaN/Inf in 'x': row 7, column 2 of the file-backed matrix")
  own <- binomial()
  own$linkinv <- function(eta) plogis(eta)
  expect_error(velto_glm_fit(bigstatsr::FBM(d$n, 1, init = 1), y, family = own),
               "families and links of stats only")
})
