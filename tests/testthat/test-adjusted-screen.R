# The covariate-adjusted screening against glm(y ~ Z + x[, j]), column by
# column. Tolerances (relative): estimates 1e-6, since glm's Gamma fits
# (Fisher scoring, linear convergence) stop about 1e-7 from the optimum even
# at epsilon = 1e-14; standard errors and statistics 1e-6, since glm takes
# them from the weights at the start of its last iteration, a step of about
# sqrt(epsilon) before its final coefficients; velto's are at the optimum.

tol_est <- 1e-6

adjusted_cases <- function() {
  bw <- MASS::birthwt
  cov <- data.frame(age = bw$age, race = factor(bw$race))
  g <- sim_genotypes()
  list(
    birthwt_binomial = list(x = bw[, c("lwt", "smoke", "ptl", "ht", "ui", "ftv")],
                            y = bw$low, family = binomial(), covariates = cov),
    birthwt_poisson = list(x = bw[, c("lwt", "smoke", "ptl", "ht", "ui")],
                           y = bw$ftv, family = poisson(), covariates = cov),
    birthwt_gamma = list(x = bw[, c("lwt", "smoke", "ptl", "ht", "ui", "ftv")],
                         y = bw$bwt, family = Gamma("log"), covariates = cov),
    genotypes_binomial = list(x = g$x, y = g$y$binomial, family = binomial(),
                              covariates = g$covariates),
    genotypes_poisson = list(x = g$x, y = g$y$poisson, family = poisson(),
                             covariates = g$covariates),
    genotypes_gamma = list(x = g$x, y = g$y$gamma, family = Gamma("log"),
                           covariates = g$covariates)
  )
}

expect_rows_match <- function(s, ref, test, label) {
  if (test != "score") {
    expect_equal(s$estimate, ref[, 1], tolerance = tol_est, label = label)
    expect_equal(s$std.error, ref[, 2], tolerance = 1e-6, label = label)
  } else {
    expect_true(all(is.na(s$estimate) & is.na(s$std.error)), label = label)
  }
  expect_equal(s$statistic, ref[, 3], tolerance = 1e-6, label = label)
  expect_equal(s$p.value, ref[, 4], tolerance = 1e-5, label = label)
  expect_identical(s$nobs, as.integer(ref[, 5]), label = label)
}

test_that("the covariate-only fit and the dropped rows are attached", {
  skip_if_not_installed("MASS")
  bw <- MASS::birthwt
  cov <- data.frame(age = bw$age, race = factor(bw$race))
  cov$age[c(3, 10)] <- NA
  y <- bw$low
  y[20] <- NA
  s <- velto_screen(bw[, c("lwt", "smoke")], y, "binomial", covariates = cov)
  expect_identical(attr(s, "dropped"), 3L)
  expect_identical(s$nobs, c(186L, 186L))
  g0 <- glm(low ~ age + factor(race), binomial, data = bw[-c(3, 10, 20), ])
  expect_equal(unname(attr(s, "covariate.fit")$coefficients), unname(coef(g0)),
               tolerance = 1e-7)
  # A glm object of y ~ age + race, read by glm's methods as g0 is.
  f <- attr(s, "covariate.fit")
  expect_s3_class(f, "glm")
  expect_equal(unname(summary(f)$coefficients), unname(summary(g0)$coefficients),
               tolerance = 1e-7)
  expect_equal(unname(predict(f, newdata = cov[c(1, 2, 4), ])),
               unname(predict(g0, newdata = bw[c(1, 2, 4), ])), tolerance = 1e-7)
  expect_equal(logLik(f), logLik(g0), tolerance = 1e-7)
  ref <- glm_adjusted(bw[-c(3, 10, 20), c("lwt", "smoke")], bw$low[-c(3, 10, 20)],
                      binomial(), cov[-c(3, 10, 20), ], "lrt")
  expect_equal(s$statistic, ref[, 3], tolerance = 1e-6)
})

test_that("missing values in x: fail names the column and row, omit and mean are exact", {
  g <- sim_genotypes(n = 300, p = 4, seed = 8)
  x <- g$x
  x[c(5, 50, 51), 2] <- NA
  x[7, 4] <- NA
  y <- g$y$binomial
  expect_error(velto_screen(x, y, covariates = g$covariates),
               "x has missing values; the first is in column 'snp2', row 5")
  for (test in c("lrt", "wald", "score")) {
    s <- velto_screen(x, y, covariates = g$covariates, test = test, missing = "omit")
    expect_rows_match(s, glm_adjusted(x, y, binomial(), g$covariates, test),
                      test, paste("omit", test))
    filled <- apply(x, 2, function(v) replace(v, is.na(v), mean(v, na.rm = TRUE)))
    s <- velto_screen(x, y, covariates = g$covariates, test = test, missing = "mean")
    expect_rows_match(s, glm_adjusted(filled, y, binomial(), g$covariates, test),
                      test, paste("mean", test))
  }
  expect_identical(s$nobs, rep(300L, 4))
})

test_that("a constant and an all-missing column give NA in their row only", {
  g <- sim_genotypes(n = 200, p = 10, seed = 4)
  x <- cbind(g$x[, 1:3], const = 1L, gone = NA_integer_)
  for (test in c("lrt", "wald", "score")) {
    for (missing in c("omit", "mean")) {
      s <- velto_screen(x, g$y$poisson, "poisson", covariates = g$covariates,
                        test = test, missing = missing)
      expect_true(all(is.na(s$statistic[4:5])) && all(is.na(s$p.value[4:5])))
      expect_false(anyNA(s$statistic[1:3]))
      expect_identical(s$nobs[5], 0L)
    }
  }
})

test_that("integer, logical and double columns give the same rows", {
  g <- sim_genotypes(n = 150, p = 5, seed = 6)
  lg <- g$x > 0
  y <- g$y$gamma
  for (test in c("lrt", "score")) {
    a <- velto_screen(g$x, y, "gamma", covariates = g$covariates, test = test)
    b <- velto_screen(g$x + 0, y, "gamma", covariates = g$covariates, test = test)
    expect_identical(a, b)
    c1 <- velto_screen(lg, y, "gamma", covariates = g$covariates, test = test)
    c2 <- velto_screen(lg + 0, y, "gamma", covariates = g$covariates, test = test)
    expect_identical(c1, c2)
  }
})

test_that("a separated column is refitted by Firth's penalised likelihood", {
  set.seed(5)
  n <- 60
  z <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.5))
  y <- rbinom(n, 1, plogis(0.5 * z[, 1]))
  x <- cbind(quasi = as.numeric(y == 1 & z[, 1] > 0), ok = rnorm(n))
  s <- velto_screen(x, y, "binomial", covariates = z)
  expect_identical(s$firth, c(TRUE, FALSE))
  expect_true(all(s$converged))
  always <- velto_screen(x, y, "binomial", covariates = z, firth = "always")
  expect_identical(always$firth, c(TRUE, TRUE))
  never <- suppressWarnings(velto_screen(x, y, "binomial", covariates = z, firth = "never"))
  expect_identical(never$firth, c(FALSE, FALSE))
  # As glm's: the fitted probabilities reach 0 or 1 and the slope is far out.
  expect_gt(never$std.error[1], 100 * always$std.error[1])
  expect_identical(never[2, ], s[2, ])
  expect_identical(never$converged, c(FALSE, TRUE))
  expect_identical(always[1, ], s[1, ])
  wald <- velto_screen(x, y, "binomial", covariates = z, test = "wald", firth = "always")
  skip_if_not_installed("logistf")
  control <- logistf::logistf.control(xconv = 1e-11, gconv = 1e-11, maxit = 500)
  for (j in 1:2) {
    d <- data.frame(y = y, z, xj = x[, j])
    f <- logistf::logistf(y ~ a + b + xj, data = d, control = control, pl = TRUE)
    expect_equal(always$estimate[j], coef(f)[["xj"]], tolerance = 1e-6)
    # The penalised likelihood-ratio test's p-value.
    expect_equal(always$p.value[j], f$prob[["xj"]], tolerance = 1e-6)
    # The Wald standard error: the inverse information at the estimate.
    X <- cbind(1, z, x[, j])
    mu <- plogis(drop(X %*% coef(f)))
    se <- sqrt(diag(solve(crossprod(X * (mu * (1 - mu)), X))))[[4]]
    expect_equal(wald$std.error[j], se, tolerance = 1e-6)
  }
})

test_that("serial and threaded rows are identical on 1, 2 and many threads", {
  g <- sim_genotypes(n = 500, p = 40, seed = 9)
  x <- g$x
  x[sample(length(x), 60)] <- NA
  run <- function(x, y, z, parallel) {
    lapply(c("lrt", "wald", "score"), function(test) {
      velto::velto_screen(x, y, "binomial", covariates = z, test = test,
                          missing = "omit", parallel = parallel)
    })
  }
  # Every run in a child of its own: R's sums in the covariate-only glm
  # object accumulate in long double, which a memory checker on the test
  # runner would emulate in double.
  serial <- in_child(run, list(x, g$y$binomial, g$covariates, FALSE))
  for (threads in c(1L, 2L, 13L)) {
    expect_identical(in_child(run, list(x, g$y$binomial, g$covariates, TRUE),
                              env = c(OMP_NUM_THREADS = threads)),
                     serial, label = paste(threads, "threads"))
  }
})

test_that("blocks of columns give the rows of a single call", {
  g <- sim_genotypes(n = 200, p = 30, seed = 2)
  one <- velto_screen(g$x, g$y$poisson, "poisson", covariates = g$covariates,
                      test = "wald")
  old <- options(velto.block_columns = 7L)
  on.exit(options(old))
  expect_identical(velto_screen(g$x, g$y$poisson, "poisson",
                                covariates = g$covariates, test = "wald"), one)
})

test_that("bad covariates and options give clear errors", {
  g <- sim_genotypes(n = 100, p = 2, seed = 1)
  x <- g$x
  y <- g$y$binomial
  z <- g$covariates
  cases <- list(
    list(z[-1, ], "covariates has 99 rows but x has 100"),
    list(matrix(letters[1:2], 100, 2), "covariates must be a numeric matrix or a data frame, not a character matrix"),
    list(data.frame(d = Sys.Date() + 1:100), "covariates: column 'd' is Date"),
    list(cbind(z, one = 3), "covariates: column 'one' is constant, collinear with the intercept"),
    list(cbind(z, both = z[, 1] + 2 * z[, 2]), "covariates: column 'both' is collinear with the other covariates"),
    list(cbind(z, inf = c(Inf, rep(1, 99))), "covariates has 1 non-finite value")
  )
  for (case in cases) {
    expect_error(velto_screen(x, y, covariates = case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_error(velto_screen(x, y, covariates = z, test = "score", firth = "always"),
               "the score test fits none")
  expect_error(velto_screen(x, y, covariates = z, test = "rao"), "should be one of")
  expect_error(velto_screen(x, rep(NA, 100), covariates = z),
               "only 0 complete rows of y and covariates", fixed = TRUE)
})

test_that("convergence is told truthfully: a stalled fit warns, a separated one is flagged", {
  set.seed(5)
  n <- 60
  z <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.5))
  y <- rbinom(n, 1, plogis(0.5 * z[, 1]))
  x <- cbind(quasi = as.numeric(y == 1 & z[, 1] > 0), ok = rnorm(n))
  expect_warning(s <- velto_screen(x, y, covariates = z, maxiters = 2, firth = "never"),
                 "the fit of 2 columns did not converge in 2 solves (the first: 'quasi')",
                 fixed = TRUE)
  expect_identical(s$converged, c(FALSE, FALSE))
  # Unpenalised, the quasi-separated column's fit ends at fitted
  # probabilities of 0 or 1, as glm's does: no maximum, however small the
  # last step.
  for (test in c("lrt", "wald")) {
    expect_warning(s <- velto_screen(x, y, covariates = z, firth = "never", test = test),
                   "fitted probabilities numerically 0 or 1 occurred in the fit of 1 column (the first: 'quasi')",
                   fixed = TRUE)
    expect_identical(s$converged, c(FALSE, TRUE), info = test)
  }
  expect_silent(velto_screen(x, y, covariates = z))
})

test_that("a column in the covariates' span is aliased whatever a fit would do", {
  # The covariate-only fit is quasi-separated (a > 0.5 gives y = 1), so its
  # working weights span some fifteen orders of magnitude; glm aliases these
  # columns all the same.
  set.seed(11)
  n <- 50
  z <- cbind(a = rnorm(n), b = rnorm(n))
  y <- as.numeric(z[, "a"] > 0.5 | rbinom(n, 1, 0.4) == 1)
  x <- cbind(dup = z[, "a"], comb = 2 * z[, "a"] - z[, "b"] + 1, scaled = 1e4 * z[, "b"])
  g <- suppressWarnings(glm(y ~ z + x[, "comb"], binomial))
  expect_true(is.na(coef(g)[[4]]))
  for (test in c("lrt", "wald", "score")) {
    for (missing in c("fail", "omit")) {
      xx <- x
      if (missing == "omit") xx[3, ] <- NA
      s <- suppressWarnings(velto_screen(xx, y, covariates = z, test = test,
                                         missing = missing, firth = "never"))
      expect_true(all(is.na(s$statistic)), info = paste(test, missing))
      expect_identical(s$nobs, rep(if (missing == "omit") 49L else 50L, 3),
                       info = paste(test, missing))
    }
  }
})

test_that("NaN in y or the covariates is missing, as NA", {
  g <- sim_genotypes(n = 120, p = 3, seed = 7)
  y <- g$y$binomial
  z <- g$covariates
  y_na <- replace(y, 4, NA)
  z_na <- z
  z_na[9, 2] <- NA
  ref <- velto_screen(g$x, y_na, covariates = z_na, missing = "omit")
  z_nan <- z
  z_nan[9, 2] <- NaN
  got <- velto_screen(g$x, replace(y, 4, NaN), covariates = z_nan, missing = "omit")
  expect_identical(got, ref)
  expect_identical(attr(got, "dropped"), 2L)
  expect_error(velto_screen(g$x, replace(y, 4, Inf), covariates = z),
               "y has 1 non-finite value (Inf)", fixed = TRUE)
})

# Each row against its own glm on the column's complete rows, relative per
# row (all.equal's tolerance is of the mean difference): 1e-6, but 1e-5 for
# Gamma's estimates and Wald statistics, where glm's Fisher scoring stops
# about 1e-7 from the optimum (see above), and 2e-6 for the score statistic,
# which anova takes from the weights of glm's last iteration.
expect_each_row <- function(s, ref, test, label, gamma = FALSE) {
  worst <- function(a, b) max(abs(a - b) / abs(b))
  est <- if (gamma) 1e-5 else 1e-6
  if (test != "score") {
    expect_lte(worst(s$estimate, ref[, 1]), est, label = paste(label, "estimate"))
    expect_lte(worst(s$std.error, ref[, 2]), 1e-6, label = paste(label, "std.error"))
  }
  stat <- if (test == "score") 2e-6 else if (test == "wald") est else 1e-6
  expect_lte(worst(s$statistic, ref[, 3]), stat, label = paste(label, "statistic"))
  expect_identical(s$nobs, as.integer(ref[, 5]), label = label)
}

# Every case by every test and missing-value policy, against glm: "fail" on
# complete data (all rows converged, every column named), "omit" and "mean"
# with a tenth of each column missing, more than a genotype call rate loses,
# so that the fit on a column's rows is far from the all-rows one (each row
# against its own glm; omitted, all converged).
test_that("every family, test and missing-value policy reproduces glm on birthwt and on genotypes", {
  skip_if_not_installed("MASS")
  cases <- lapply(setNames(nm = names(adjusted_cases())), function(name) {
    cs <- adjusted_cases()[[name]]
    x <- as.matrix(cs$x)
    for (j in seq_len(ncol(x))) x[sample.int(nrow(x), nrow(x) %/% 10), j] <- NA
    cs$holes <- x
    cs$filled <- apply(x, 2, function(v) replace(v, is.na(v), mean(v, na.rm = TRUE)))
    cs
  })
  table <- expand.grid(test = c("lrt", "wald", "score"), missing = c("fail", "omit", "mean"),
                       case = names(cases), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(table))) {
    cs <- cases[[table$case[i]]]
    test <- table$test[i]
    missing <- table$missing[i]
    label <- paste(table$case[i], test, missing)
    s <- velto_screen(if (missing == "fail") cs$x else cs$holes, cs$y, cs$family,
                      covariates = cs$covariates, test = test, missing = missing)
    if (missing == "fail") {
      ref <- glm_adjusted(cs$x, cs$y, cs$family, cs$covariates, test)
      expect_rows_match(s, ref, test, label)
      expect_true(all(s$converged), label = label)
      expect_identical(s$column, colnames(as.matrix(cs$x)), label = label)
    } else {
      ref <- glm_adjusted(if (missing == "omit") cs$holes else cs$filled, cs$y, cs$family,
                          cs$covariates, test)
      expect_each_row(s, ref, test, label, cs$family$family == "Gamma")
      if (missing == "omit") expect_true(all(s$converged), label = label)
    }
  }
})

# The column fits take exp and log four at a time where the CPU has AVX2
# and FMA, the C library's where it has not (VELTO_KERNEL=portable forces
# them, as it forces the portable normal equations); the two differ in the
# last bits of a value, and each fit iterates past where that matters.
test_that("the vector and the portable paths give the same rows", {
  set.seed(12)
  g <- sim_genotypes(n = 300, p = 6, seed = 8)
  x <- g$x
  for (j in seq_len(ncol(x))) x[sample.int(nrow(x), 20), j] <- NA
  x[, 6] <- g$x[, 6]
  for (family in c("binomial", "poisson", "gamma")) {
    fam <- switch(family, binomial = binomial(), poisson = poisson(), gamma = Gamma("log"))
    for (test in c("wald", "lrt", "score")) {
      run <- function() velto_screen(x, g$y[[family]], fam, covariates = g$covariates,
                                     test = test, missing = "omit")
      fast <- run()
      old <- Sys.getenv("VELTO_KERNEL", unset = NA)
      Sys.setenv(VELTO_KERNEL = "portable")
      portable <- tryCatch(run(), finally = if (is.na(old)) Sys.unsetenv("VELTO_KERNEL")
                                            else Sys.setenv(VELTO_KERNEL = old))
      label <- paste(family, test)
      for (v in c("estimate", "std.error", "statistic"))
        expect_equal(fast[[v]], portable[[v]], tolerance = 1e-10, label = paste(label, v))
      expect_identical(fast$converged, portable$converged, label = label)
      expect_identical(fast$nobs, portable$nobs, label = label)
    }
  }
})

test_that("omitted rows that alias a column or unidentify a covariate give NA in that row", {
  g <- sim_genotypes(n = 200, p = 8, seed = 4)
  y <- g$y$binomial
  spiked <- c(which(y == 1)[1:2], which(y == 0)[1])
  z <- cbind(g$covariates, spike = replace(numeric(200), spiked, 1))
  x <- cbind(g$x[, 1:3], copy = z[, 1])
  # Column 1 lacks the rows where `spike` is not 0, so `spike` is 0 on its
  # rows; column 4 is a covariate with two values missing.
  x[spiked, 1] <- NA
  x[c(10, 20), 4] <- NA
  for (test in c("lrt", "wald", "score")) {
    s <- velto_screen(x, y, covariates = z, test = test, missing = "omit")
    expect_true(is.na(s$statistic[1]) && is.na(s$statistic[4]), label = test)
    ref <- glm_adjusted(x[, 2:3], y, binomial(), z, test)
    expect_each_row(s[2:3, ], ref, test, test)
  }
})

test_that("the engine reads its settings by name and refuses a setting it does not know", {
  ns <- asNamespace("velto")
  set.seed(3)
  x <- matrix(rnorm(120), 40, 3)
  y <- rbinom(40, 1, 0.5)
  z <- cbind(1, rnorm(40))
  fam <- ns$resolve_family("binomial", "screen")
  null <- ns$adjusted_null_cpp(y, z, c(0, 0), ns$native_plan(fam, 1e-10, 50L))
  src <- ns$screen_source(x)
  run <- function(...) {
    ns$adjusted_screen_cpp(src$source, src$cols, y, z, null,
                           ns$native_plan(fam, 1e-10, 50L, ...))
  }
  # The order of the settings is no part of their meaning.
  expect_identical(run(test = "wald", missing = "fail", firth = "never", parallel = FALSE),
                   run(parallel = FALSE, firth = "never", missing = "fail", test = "wald"))
  expect_error(run(tset = "wald"), 'a setting of plan is "tset"')
  expect_error(run(test = "lr"), 'plan\\$test is "lr", not one of lrt, wald, score')
  expect_error(run(test = "lrt", test = "wald"), "plan\\$test is given twice")
  expect_error(ns$adjusted_null_cpp(y, z, c(0, 0), list(family = 1L)), "plan\\$link is missing")
})

# The score test refits a column's covariate-only model from the all-rows
# fit's Taylor series (the binomial's logit and the Poisson's log) and checks
# it with one pass over the rows, taking Newton's steps where the series is
# too far off (a column missing most of its rows); a covariate model without
# the series' moments refits by passes alone. Each row against the score
# at the exact fit on the column's complete rows (Newton's steps past glm's
# end): 1e-9 relative, where the refits by passes stop about 2e-9 from it,
# one chord step past a drop in deviance of 1e-15 of it.
exact_score <- function(x, y, z, fam) {
  vapply(seq_len(ncol(x)), function(j) {
    keep <- !is.na(x[, j])
    zk <- z[keep, , drop = FALSE]
    yk <- y[keep]
    xk <- x[keep, j]
    b <- glm.fit(zk, yk, family = fam, control = list(epsilon = 1e-15, maxit = 100))$coefficients
    for (i in 1:3) {
      eta <- drop(zk %*% b)
      b <- b + solve(crossprod(zk * fam$mu.eta(eta), zk), crossprod(zk, yk - fam$linkinv(eta)))
    }
    eta <- drop(zk %*% b)
    w <- fam$mu.eta(eta)
    r <- yk - fam$linkinv(eta)
    a <- crossprod(zk * w, zk)
    c <- crossprod(zk * w, xk)
    u <- sum(xk * r) - drop(crossprod(c, solve(a, crossprod(zk, r))))
    u^2 / (sum(w * xk^2) - drop(crossprod(c, solve(a, c))))
  }, numeric(1))
}

test_that("the score test's refits from the Taylor series reach the exact fit at any missing share", {
  g <- sim_genotypes(n = 403, p = 4, seed = 21)
  x <- g$x
  share <- c(0.02, 0.1, 0.4, 0.7)
  for (j in seq_along(share)) x[sample.int(nrow(x), nrow(x) * share[j]), j] <- NA
  for (family in c("binomial", "poisson")) {
    fam <- get(family)()
    y <- g$y[[family]]
    model <- velto:::covariate_model(y, g$covariates, velto:::resolve_family(fam, "screen"),
                                     nrow(x), velto:::adjusted_tol, 50L)
    expect_gt(length(model$null$fifth), 0)
    exact <- exact_score(x, y, model$z, fam)
    s <- velto_screen(x, y, fam, covariates = g$covariates, test = "score", missing = "omit")
    expect_lte(max(abs(s$statistic / exact - 1)), 1e-9, label = family)
    model$null[c("third", "fourth", "fifth")] <- NULL
    by_passes <- velto_screen(x, y, fam, covariates = model, test = "score", missing = "omit")
    expect_lte(max(abs(by_passes$statistic / exact - 1)), 1e-8, label = family)
  }
})
