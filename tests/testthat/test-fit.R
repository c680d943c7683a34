# velto_fit and its methods against glm.

test_that("the fit object matches glm for every family", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, family = name)
    g <- glm_ref(case$x, case$y, case$glm_family)
    expect_s3_class(f, "velto_glm")
    expect_true(f$converged)
    expect_identical(names(coef(f)), c("(Intercept)", names(case$x)))
    # Both converge to the same maximum; the defaults leave well under 1e-6.
    expect_equal(unname(coef(f)), unname(coef(g)), tolerance = 1e-6, info = name)
    # The covariance comes from the weights one step before the end, a step
    # that changes the coefficients by about the square root of the last
    # relative change of deviance.
    expect_equal(unname(vcov(f)), unname(vcov(g)), tolerance = 1e-5, info = name)
    expect_identical(dimnames(vcov(f)), list(names(coef(f)), names(coef(f))))
    expect_equal(deviance(f), deviance(g), tolerance = 1e-9, info = name)
    # The null deviance is computed in closed form from mean(y), as glm's is.
    expect_equal(f$null.deviance, g$null.deviance, tolerance = 1e-12, info = name)
    expect_identical(c(f$df.residual, f$df.null, nobs(f)),
                     c(g$df.residual, g$df.null, nobs(g)))
    expect_equal(f$dispersion, summary(g)$dispersion, tolerance = 1e-6, info = name)

    st <- summary(f)$coefficients
    sg <- summary(g)$coefficients
    expect_identical(colnames(st), colnames(sg))
    expect_equal(unname(st), unname(sg), tolerance = 1e-5, info = name)
    expect_equal(unname(confint(f)), unname(confint.default(g)), tolerance = 1e-6)
    expect_identical(colnames(confint(f)), c("2.5 %", "97.5 %"))

    nd <- case$x[c(2, 5, 9), ]
    for (type in c("link", "response")) {
      expect_equal(unname(predict(f, nd, type = type)),
                   unname(predict(g, list(x = as.matrix(nd)), type = type)),
                   tolerance = 1e-6, info = paste(name, type))
      expect_equal(unname(predict(f, type = type)), unname(predict(g, type = type)),
                   tolerance = 1e-6, info = paste(name, type))
    }
    # logLik follows glm's conventions (Gamma: dispersion deviance / n, one
    # more parameter); what differs is the rounding of the fit.
    expect_equal(as.numeric(logLik(f)), as.numeric(logLik(g)), tolerance = 1e-8)
    expect_identical(attr(logLik(f), "df"), attr(logLik(g), "df"))
    expect_equal(AIC(f), AIC(g), tolerance = 1e-8)
    expect_equal(BIC(f), BIC(g), tolerance = 1e-8)
  }
})

test_that("print and summary show the glm-style lines", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, family = name)
    expect_output(print(f), "Residual deviance: .* on \\d+ +degrees of freedom")
    out <- capture.output(print(summary(f)))
    stat <- if (name == "gamma") "t" else "z"
    expect_true(any(grepl(sprintf("Estimate Std. Error %s value Pr\\(>\\|%s\\|\\)",
                                  stat, stat), out)))
    disp <- sprintf("Dispersion parameter for %s family taken to be %s",
                    case$glm_family$family, format(f$dispersion))
    expect_true(any(grepl(disp, out, fixed = TRUE)), info = name)
  }
})

test_that("family objects and names select the same fit", {
  case <- family_cases()$binomial
  expect_identical(coef(velto_fit(case$x, case$y, binomial())),
                   coef(velto_fit(case$x, case$y, "binomial")))
  expect_identical(coef(velto_fit(case$x, case$y, binomial)),
                   coef(velto_fit(case$x, case$y, "binomial")))
})

test_that("factor and logical responses are read as glm reads them", {
  case <- family_cases()$binomial
  f01 <- velto_fit(case$x, case$y, "binomial")
  lev <- factor(c("control", "case")[case$y + 1], levels = c("control", "case"))
  expect_identical(coef(velto_fit(case$x, lev, "binomial")), coef(f01))
  expect_identical(coef(velto_fit(case$x, case$y == 1, "binomial")), coef(f01))
  # glm: the first level is failure, whatever the labels say.
  flipped <- factor(lev, levels = c("case", "control"))
  expect_equal(coef(velto_fit(case$x, flipped, "binomial")), -coef(f01),
               tolerance = 1e-6)
})

test_that("columns are named as glm names them, and inputs of every kind fit alike", {
  case <- family_cases()$binomial
  m <- as.matrix(case$x)
  expect_identical(names(coef(velto_fit(unname(m), case$y))),
                   c("(Intercept)", "x1", "x2", "x3", "x4"))
  partial <- m
  colnames(partial) <- c("age", "", NA, "spontaneous")
  expect_identical(names(coef(velto_fit(partial, case$y))),
                   c("(Intercept)", "age", "x2", "x3", "spontaneous"))
  ref <- coef(velto_fit(m, case$y))
  expect_identical(coef(velto_fit(case$x, case$y)), ref)
  storage.mode(m) <- "integer"
  expect_identical(coef(velto_fit(m, case$y)), ref)
  lg <- velto_fit(case$x$induced > 0, case$y)
  expect_identical(coef(lg), coef(velto_fit(as.numeric(case$x$induced > 0), case$y)))
})

test_that("rows with missing values are dropped and recorded, as na.omit does", {
  case <- family_cases()$binomial
  x <- case$x
  y <- case$y
  x$age[3] <- NA
  y[c(3, 10)] <- NA
  f <- velto_fit(x, y, "binomial")
  keep <- -c(3, 10)
  expect_identical(coef(f), coef(velto_fit(case$x[keep, ], case$y[keep])))
  expect_identical(as.vector(f$na.action), c(3L, 10L))
  expect_identical(nobs(f), nrow(x) - 2L)
  expect_output(print(summary(f)), "(2 observations deleted due to missingness)",
                fixed = TRUE)
  g <- glm(y ~ as.matrix(x), family = binomial)
  expect_identical(f$df.residual, g$df.residual)
})

test_that("converged follows each family's counter, with the boundary documented", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, name)
    just <- suppressWarnings(velto_fit(case$x, case$y, name, maxiters = f$iter))
    more <- velto_fit(case$x, case$y, name, maxiters = f$iter + 1L)
    expect_identical(coef(just), coef(f))
    expect_true(more$converged)
    # Binomial and Poisson counters stop at the limit whether or not the last
    # step met tol; Gamma's tells the two apart.
    expect_identical(just$converged, name == "gamma", info = name)
    expect_warning(short <- velto_fit(case$x, case$y, name, maxiters = 2),
                   "did not converge within maxiters = 2", info = name)
    expect_false(short$converged)
    expect_identical(short$iter, 2L)
    expect_output(print(short), "not converged")
  }
})

test_that("separation warns as glm does", {
  x <- c(-(1:10), 1:10)
  y <- rep(0:1, each = 10)
  # glm gives the same two warnings on these data.
  w <- capture_warnings(f <- velto_fit(x, y, "binomial"))
  expect_match(w, "did not converge", all = FALSE)
  expect_match(w, "fitted probabilities numerically 0 or 1 occurred", all = FALSE)
  expect_false(f$converged)
})

test_that("predict matches newdata columns by name, else by position", {
  case <- family_cases()$binomial
  f <- velto_fit(case$x, case$y)
  nd <- case$x[1:4, ]
  expect_identical(predict(f, nd[, 4:1]), predict(f, nd))
  expect_identical(predict(f, unname(as.matrix(nd))), predict(f, nd))
  expect_error(predict(f, nd[, 1:2]), "newdata has 2 columns, the fit 4")
})
