# velto_fit and its methods against glm.

test_that("the fit object matches glm for every family", {
  for (name in names(family_cases())) {
    case <- family_cases()[[name]]
    f <- velto_fit(case$x, case$y, family = name)
    g <- glm_ref(case$x, case$y, case$glm_family)
    expect_s3_class(f, "velto_fit")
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

# The methods against glm on the same design. Each case is a data frame,
# its predictors (a formula whose model matrix gives velto_fit's x; glm gets
# each column as a term of its own, so that partial residuals compare), the
# response, family, weights, offset, a row made missing, and glm's epsilon
# where 1e-14 would be too tight for its aliasing test.
method_cases <- function() {
  n <- esoph$ncases + esoph$ncontrols
  ins <- MASS::Insurance
  list(
    esoph_proportions = list(data = esoph, rhs = ~ agegp + tobgp + alcgp,
                             y = esoph$ncases / n, weights = n,
                             family = binomial()),
    esoph_counts = list(data = esoph, rhs = ~ agegp + tobgp + alcgp,
                        y = cbind(esoph$ncases, esoph$ncontrols),
                        weights = rep(c(1, 2), length.out = nrow(esoph)),
                        family = binomial()),
    insurance_offset = list(data = ins, rhs = ~ District + Group + Age,
                            y = ins$Claims, offset = log(ins$Holders),
                            family = poisson()),
    mtcars_gamma = list(data = mtcars, rhs = ~ wt + hp + am, y = mtcars$mpg,
                        family = Gamma("log"), na_row = 3L,
                        weights = rep(c(1, 2, 0, 1), 8)),
    mtcars_gaussian = list(data = mtcars, rhs = ~ wt + qsec + factor(gear),
                           y = mtcars$mpg, family = gaussian(),
                           weights = rep(1:3, length.out = 32)),
    infert_aliased = list(data = infert,
                          rhs = ~ age + parity + induced + spontaneous +
                            I(induced + spontaneous),
                          y = infert$case, family = binomial(), epsilon = 1e-10)
  )
}

method_case_x <- function(case) {
  x <- model.matrix(case$rhs, case$data)[, -1L, drop = FALSE]
  colnames(x) <- paste0("v", seq_len(ncol(x)))
  if (!is.null(case$na_row)) x[case$na_row, 1L] <- NA
  x
}

# glm on the columns of x, its offset a term so that predict takes it from
# newdata; the data frame is returned for newdata.
method_case_glm <- function(case, x) {
  d <- data.frame(x)
  d$w_ <- if (is.null(case$weights)) 1 else case$weights
  d$o_ <- if (is.null(case$offset)) 0 else case$offset
  lhs <- if (is.matrix(case$y)) {
    d$s_ <- case$y[, 1L]
    d$f_ <- case$y[, 2L]
    "cbind(s_, f_)"
  } else {
    d$y_ <- case$y
    "y_"
  }
  fml <- as.formula(paste(lhs, "~", paste(colnames(x), collapse = " + "),
                          "+ offset(o_)"))
  eps <- if (is.null(case$epsilon)) 1e-14 else case$epsilon
  list(fit = glm(fml, case$family, d, weights = w_,
                 control = glm.control(epsilon = eps, maxit = 100)),
       data = d)
}

test_that("velto_fit's methods give glm's answers on the same design", {
  # Tolerances: velto_fit stops within about 1e-10 standard errors of the
  # maximum and glm at epsilon = 1e-14 about as close (Gamma-log, the slowest
  # here, differs by 1e-9 in the fitted values), so coefficients, fitted
  # values, residuals and predictions get 1e-8. glm's covariance, working
  # weights and so its standard errors come from the weights of its last
  # solve, one step before its coefficients (up to 5e-9 off here), hence
  # 1e-7; deviances and likelihoods are flat at the maximum, 1e-10.
  for (name in names(method_cases())) {
    case <- method_cases()[[name]]
    x <- method_case_x(case)
    f <- suppressWarnings(velto_fit(x, case$y, case$family,
                                    weights = case$weights, offset = case$offset))
    ref <- method_case_glm(case, x)
    g <- ref$fit
    # Zero weights and aliasing make glm's summary and predict warn.
    sg <- suppressWarnings(summary(g))
    s <- summary(f)
    expect_s3_class(f, "velto_fit")
    expect_true(f$converged, info = name)
    expect_identical(family(f), family(g), info = name)
    expect_identical(as.vector(f$na.action), as.vector(g$na.action), info = name)
    same <- function(velto, glm, tol, what) {
      expect_equal(unclass(unname(velto)), unclass(unname(glm)), tolerance = tol,
                   info = paste(name, what))
    }
    same(coef(f), coef(g), 1e-8, "coef")
    same(vcov(f), suppressWarnings(vcov(g)), 1e-7, "vcov")
    same(fitted(f), fitted(g), 1e-8, "fitted")
    for (type in c("deviance", "pearson", "working", "response")) {
      same(residuals(f, type), residuals(g, type), 1e-8, type)
    }
    partial <- residuals(g, "partial")
    attr(partial, "constant") <- NULL
    same(residuals(f, "partial"), partial, 1e-8, "partial")
    expect_identical(colnames(residuals(f, "partial")), colnames(x))
    same(weights(f), weights(g), 1e-15, "prior weights")
    same(weights(f, "working"), weights(g, "working"), 1e-7, "working weights")

    rows <- which(complete.cases(x))[c(1, 4, 7)]
    for (type in c("link", "response")) {
      same(predict(f, type = type), predict(g, type = type), 1e-8, type)
      pf <- predict(f, type = type, se.fit = TRUE)
      pg <- suppressWarnings(predict(g, type = type, se.fit = TRUE))
      same(pf$fit, pg$fit, 1e-8, paste(type, "fit"))
      same(pf$se.fit, pg$se.fit, 1e-7, paste(type, "se.fit"))
      same(pf$residual.scale, pg$residual.scale, 1e-7, "residual.scale")
      pf <- predict(f, x[rows, ], type = type, se.fit = TRUE,
                    offset = case$offset[rows])
      pg <- suppressWarnings(predict(g, ref$data[rows, ], type = type,
                                     se.fit = TRUE))
      same(pf$fit, pg$fit, 1e-8, paste(type, "newdata fit"))
      same(pf$se.fit, pg$se.fit, 1e-7, paste(type, "newdata se.fit"))
    }

    expect_identical(names(s)[names(s) %in% names(sg)],
                     setdiff(names(sg), c("terms", "contrasts")), info = name)
    same(s$coefficients, sg$coefficients, 1e-7, "summary coefficients")
    expect_identical(dimnames(s$coefficients)[[2L]], dimnames(sg$coefficients)[[2L]])
    for (part in c("cov.scaled", "cov.unscaled", "dispersion")) {
      same(s[[part]], sg[[part]], 1e-7, part)
    }
    same(s$deviance.resid, sg$deviance.resid, 1e-8, "deviance.resid")
    for (part in c("deviance", "null.deviance", "aic")) {
      same(s[[part]], sg[[part]], 1e-10, part)
    }
    for (part in c("df", "df.residual", "df.null")) {
      expect_identical(s[[part]], sg[[part]], info = paste(name, part))
    }
    same(s$aliased, sg$aliased, 0, "aliased")
    # logLik's nobs, and so BIC, count the rows of positive weight, as
    # nobs(g) does (glm's logLik counts rows of weight zero too).
    ll <- logLik(g)
    same(as.numeric(logLik(f)), as.numeric(ll), 1e-10, "logLik")
    expect_identical(attributes(logLik(f))[c("df", "nobs")],
                     list(df = attr(ll, "df"), nobs = nobs(g)), info = name)
    same(c(AIC(f), BIC(f), deviance(f)),
         c(AIC(g), -2 * as.numeric(ll) + attr(ll, "df") * log(nobs(g)), deviance(g)),
         1e-10, "AIC, BIC, deviance")
    expect_identical(nobs(f), nobs(g), info = name)
    same(confint(f), suppressWarnings(confint.default(g)), 1e-7, "confint")
  }
})

test_that("a binomial response is taken as glm takes it: 0/1, proportions with trials, counts", {
  x <- model.matrix(~ agegp + alcgp, esoph)[, -1L]
  n <- esoph$ncases + esoph$ncontrols
  counts <- cbind(esoph$ncases, esoph$ncontrols)
  props <- velto_fit(x, esoph$ncases / n, "binomial", weights = n)
  f <- velto_fit(x, counts, "binomial")
  for (part in c("coefficients", "vcov", "deviance", "aic", "y", "prior.weights")) {
    expect_equal(f[[part]], props[[part]], tolerance = 1e-12, info = part)
  }
  expect_identical(f$y, esoph$ncases / n)
  # A row with a missing count is dropped; a negative count is refused.
  na <- velto_fit(x, replace(counts, 5, NA), "binomial")
  expect_identical(as.vector(na$na.action), 5L)
  expect_equal(coef(na), coef(velto_fit(x[-5, ], counts[-5, ], "binomial")))
  expect_error(velto_fit(x, replace(counts, c(3, nrow(counts) + 7), -1), "binomial"),
               "^y: the counts of successes and failures must be non-negative; 2 rows are not \\(the first is row 3\\)")
  # Links velto runs through R take them too.
  g <- glm(counts ~ x, binomial("probit"), control = list(epsilon = 1e-14))
  expect_equal(unname(coef(velto_fit(x, counts, binomial("probit")))),
               unname(coef(g)), tolerance = 1e-8)
  # glm's warning for proportions that are not whole numbers of successes.
  expect_warning(velto_fit(x, esoph$ncases / n, "binomial"),
                 "non-integer #successes in a binomial glm!")
})

test_that("summary takes a dispersion and prints aliased rows, as summary.glm does", {
  x <- cbind(a = mtcars$cyl, b = mtcars$hp, both = mtcars$cyl + 2 * mtcars$hp)
  f <- suppressWarnings(velto_fit(x, mtcars$mpg, Gamma("log")))
  g <- glm(mtcars$mpg ~ x, Gamma("log"), control = list(epsilon = 1e-10))
  s <- summary(f, dispersion = 0.5)
  sg <- summary(g, dispersion = 0.5)
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error", "z value", "Pr(>|z|)"))
  expect_equal(unname(s$coefficients), unname(sg$coefficients), tolerance = 1e-7)
  expect_equal(unname(s$cov.scaled), unname(sg$cov.scaled), tolerance = 1e-7)
  expect_identical(s$dispersion, 0.5)
  expect_equal(predict(f, se.fit = TRUE, dispersion = 0.5)$se.fit,
               unname(predict(g, se.fit = TRUE, dispersion = 0.5)$se.fit),
               tolerance = 1e-7)
  out <- capture.output(print(summary(f)))
  expect_true(any(grepl("Coefficients: (1 not defined because of singularities)",
                        out, fixed = TRUE)))
  expect_true(any(grepl("^both +NA +NA +NA +NA", out)))
  expect_error(predict(f, se.fit = "yes"), "^se.fit must be TRUE or FALSE, not \"yes\"")
  expect_error(summary(f, dispersion = -1),
               "^dispersion must be NULL or a single positive number, not -1")
  expect_error(predict(f, se.fit = TRUE, dispersion = "2"),
               "^dispersion must be NULL or a single positive number, not \"2\"")
})
