# velto_fit and its methods against glm.

test_that("the fit object matches glm for every family", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, family = name)
    g <- glm_ref(case$x, case$y, case$glm_family)
    expect_s3_class(f, "velto_glm")
    expect_true(f$converged)
    expect_identical(names(coef(f)), c("(Intercept)", names(case$x)))
    # The reference is converged to epsilon = 1e-14, so its covariance (from
    # the weights one step before its end) is at the maximum, as velto's is:
    # the defaults promise 1e-7 on both.
    expect_equal(unname(coef(f)), unname(coef(g)), tolerance = 1e-7, info = name)
    expect_equal(unname(vcov(f)), unname(vcov(g)), tolerance = 1e-7, info = name)
    expect_identical(dimnames(vcov(f)), list(names(coef(f)), names(coef(f))))
    expect_equal(deviance(f), deviance(g), tolerance = 1e-9, info = name)
    # The null deviance is computed in closed form from mean(y), as glm's is.
    expect_equal(f$null.deviance, g$null.deviance, tolerance = 1e-12, info = name)
    expect_identical(c(f$df.residual, f$df.null, nobs(f)),
                     c(g$df.residual, g$df.null, nobs(g)))
    expect_equal(f$dispersion, summary(g)$dispersion, tolerance = 1e-7, info = name)

    st <- summary(f)$coefficients
    sg <- summary(g)$coefficients
    expect_identical(colnames(st), colnames(sg))
    expect_equal(unname(st), unname(sg), tolerance = 1e-7, info = name)
    expect_equal(unname(confint(f)), unname(confint.default(g)), tolerance = 1e-7)
    expect_identical(colnames(confint(f)), c("2.5 %", "97.5 %"))

    nd <- case$x[c(2, 5, 9), ]
    for (type in c("link", "response")) {
      expect_equal(unname(predict(f, nd, type = type)),
                   unname(predict(g, list(x = as.matrix(nd)), type = type)),
                   tolerance = 1e-7, info = paste(name, type))
      expect_equal(unname(predict(f, type = type)), unname(predict(g, type = type)),
                   tolerance = 1e-7, info = paste(name, type))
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

test_that("converged says whether the last solve met the rules", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, name)
    just <- suppressWarnings(velto_fit(case$x, case$y, name, maxiters = f$iter))
    more <- velto_fit(case$x, case$y, name, maxiters = f$iter + 1L)
    expect_identical(coef(just), coef(f))
    expect_true(more$converged)
    # A fit that met its rules on the last allowed solve has converged (the
    # old binomial and Poisson routines could not tell it from one the limit
    # stopped).
    expect_true(just$converged, info = name)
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

# Families, links, weights and offsets against glm iterated to the end. Each
# case is a data frame, a formula for its predictors (turned into a matrix by
# model.matrix, as a user would), and velto_fit's other arguments.
converged_cases <- function() {
  ins <- MASS::Insurance
  wb <- warpbreaks
  clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
                         lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
  cases <- list(
    offset = list(data = ins, rhs = ~ District + Group + Age, y = "Claims",
                  family = poisson(), offset = log(ins$Holders)),
    zero_weights = list(data = wb, rhs = ~ wool + tension, y = "breaks",
                        family = poisson(), weights = rep(c(1, 2, 0), 18)),
    gamma_weights = list(data = trees, rhs = ~ log(Girth) + log(Height),
                         y = "Volume", family = Gamma("log"),
                         weights = rep(1:3, length.out = 31)),
    probit = list(data = infert, rhs = ~ age + parity + induced + spontaneous,
                  y = "case", family = binomial("probit")),
    cloglog = list(data = infert, rhs = ~ age + induced + spontaneous,
                   y = "case", family = binomial("cloglog")),
    gamma_inverse = list(data = clotting, rhs = ~ log(u), y = "lot1",
                         family = Gamma()),
    inverse_gaussian = list(data = trees, rhs = ~ log(Girth) + log(Height),
                            y = "Volume", family = inverse.gaussian("log")),
    gaussian_log = list(data = mtcars, rhs = ~ wt + hp, y = "mpg",
                        family = gaussian("log")),
    # Gamma with the log link: Fisher scoring converges linearly here.
    mammals = list(data = MASS::mammals, rhs = ~ log(body), y = "brain",
                   family = Gamma("log")),
    # A family velto runs through its own R functions.
    negative_binomial = list(data = MASS::quine, rhs = ~ Eth + Sex + Age + Lrn,
                             y = "Days", family = MASS::negative.binomial(2))
  )
  if (requireNamespace("boot", quietly = TRUE)) {
    # Fisher scoring crawls here (glm takes 40 steps to epsilon = 1e-14):
    # velto_fit needs 62 solves, more than its default 50.
    cases$motor <- list(data = boot::motor, rhs = ~ times + I(times^2),
                        y = "v", family = Gamma("log"), maxiters = 100)
  }
  cases
}

test_that("velto_fit agrees with a converged glm on every family, link, weight and offset", {
  for (name in names(converged_cases())) {
    case <- converged_cases()[[name]]
    x <- model.matrix(case$rhs, case$data)[, -1L, drop = FALSE]
    y <- case$data[[case$y]]
    f <- velto_fit(x, y, case$family, weights = case$weights, offset = case$offset,
                   maxiters = if (is.null(case$maxiters)) 50L else case$maxiters)
    g <- glm(y ~ x, case$family, weights = case$weights, offset = case$offset,
             control = list(epsilon = 1e-14, maxit = 500))
    expect_true(f$converged, info = name)
    # The accuracy the defaults promise, on coefficients and standard errors.
    expect_equal(unname(coef(f)), unname(coef(g)), tolerance = 1e-7, info = name)
    expect_equal(unname(f$se), unname(summary(g)$coefficients[, 2L]),
                 tolerance = 1e-7, info = name)
    # The deviance is flat at the maximum: its error is the square of theirs.
    expect_equal(deviance(f), deviance(g), tolerance = 1e-10, info = name)
    expect_equal(f$null.deviance, g$null.deviance, tolerance = 1e-10, info = name)
    expect_equal(f$dispersion, summary(g)$dispersion, tolerance = 1e-7, info = name)
    expect_equal(AIC(f), AIC(g), tolerance = 1e-10, info = name)
    expect_identical(c(nobs(f), f$df.residual, f$df.null),
                     c(nobs(g), g$df.residual, g$df.null), info = name)
    expect_equal(unname(predict(f, type = "response")), unname(fitted(g)),
                 tolerance = 1e-7, info = name)
  }
})

test_that("glm's default stopping point is short of where velto_fit stops", {
  # Gamma-log on the mammals: glm's own rule leaves the slope about 1e-7
  # relative short; velto_fit's step rule goes on to within 1e-8 of the
  # maximum (the reference itself is good to about 1e-9).
  m <- MASS::mammals
  g8 <- glm(brain ~ log(body), Gamma("log"), m)
  g14 <- glm(brain ~ log(body), Gamma("log"), m, control = list(epsilon = 1e-14))
  f <- velto_fit(log(m$body), m$brain, "gamma")
  expect_gt(max(abs(coef(g8) / coef(g14) - 1)), 1e-8)
  expect_lt(max(abs(coef(f) / coef(g14) - 1)), 1e-8)
})

test_that("an aliased column gets an NA coefficient, as glm reports it", {
  # Whole numbers, so that the sum is exact and glm finds it too.
  x <- cbind(a = mtcars$cyl, b = mtcars$hp, both = mtcars$cyl + 2 * mtcars$hp,
             c = mtcars$wt)
  expect_warning(f <- velto_fit(x, mtcars$carb, poisson()),
                 "column 'both' is aliased with the columns before it; its coefficient is NA")
  # glm's aliasing tolerance is min(1e-7, epsilon / 1000): at epsilon =
  # 1e-14 it would miss even this exact sum. The canonical link converges
  # quadratically, so 1e-10 is at the maximum too.
  g <- glm(mtcars$carb ~ x, poisson(), control = list(epsilon = 1e-10))
  expect_identical(is.na(coef(f)), setNames(is.na(coef(g)), names(coef(f))))
  expect_identical(f$rank, g$rank)
  expect_equal(unname(coef(f)), unname(coef(g)), tolerance = 1e-7)
  expect_equal(unname(f$se[!is.na(coef(f))]), unname(summary(g)$coefficients[, 2L]),
               tolerance = 1e-7)
  expect_true(all(is.na(vcov(f)["both", ])))
  expect_identical(f$df.residual, g$df.residual)
  expect_equal(predict(f, x[1:3, ]), unname(predict(g)[1:3]), tolerance = 1e-7)
})

test_that("bad weights and offsets are refused; their missing values drop rows", {
  case <- family_cases()$poisson
  n <- nrow(case$x)
  expect_error(velto_fit(case$x, case$y, "poisson", weights = rep(-1, n)),
               "^weights must be non-negative")
  expect_error(velto_fit(case$x, case$y, "poisson", weights = 1:3),
               "^weights has length 3 but x has 54 rows")
  expect_error(velto_fit(case$x, case$y, "poisson", offset = letters[1:n]),
               "^offset must be a numeric vector")
  expect_error(velto_fit(case$x, case$y, "poisson", offset = c(Inf, rep(0, n - 1))),
               "^offset has 1 non-finite value")
  off <- replace(rep(0.5, n), 4, NA)
  f <- velto_fit(case$x, case$y, "poisson", offset = off)
  expect_identical(as.vector(f$na.action), 4L)
  expect_equal(coef(f), coef(velto_fit(case$x[-4, ], case$y[-4], "poisson",
                                       offset = off[-4])))
  expect_error(velto_fit(case$x, case$y, "poisson", weights = c(1, 1, rep(0, n - 2))),
               "^x has 2 complete rows of positive weight for 4 coefficients")
})
