# velto_glm_fit against glm.fit on R's data sets. Both run glm's iteration at
# the same control, so they take the same steps and stop at the same one;
# only the solve of a step differs (normal equations against a QR), which
# moves results by a few units in the last place times the condition
# number. Hence the tolerances (largest relative difference):
#   coefficients, standard errors  1e-8   (what a drop-in promises)
#   deviance, AIC, null deviance   1e-10  (a sum of smooth terms)
#   every other component          1e-7   (all.equal's mean relative
#                                          difference; the QR's entries and
#                                          the effects inherit the
#                                          coefficients' error)
# iter, converged, boundary, rank and pivot must be identical.

clotting <- data.frame(u = c(5, 10, 15, 20, 30, 40, 60, 80, 100),
                       lot1 = c(118, 58, 42, 35, 27, 25, 21, 19, 18))
budworm <- data.frame(ldose = rep(0:5, 2),
                      numdead = c(1, 4, 9, 13, 18, 20, 0, 2, 6, 10, 12, 16),
                      sex = factor(rep(c("M", "F"), c(6, 6))))
esoph_p <- transform(esoph, total = ncases + ncontrols,
                     rate = ncases / (ncases + ncontrols))
mtcars_w <- transform(mtcars, w = rep(c(0, 1, 2, 1), 8), wt2 = 2 * wt,
                      cyl = factor(cyl), gear = factor(gear))

# One row per case: a formula, a family and the data; extra glm arguments in
# `args`. Between them they cover every family and link of stats.
glm_cases <- list(
  list("budworm sex * ldose", cbind(numdead, 20 - numdead) ~ sex * ldose, binomial(), budworm),
  list("esoph proportions and weights", rate ~ agegp + alcgp, binomial(), esoph_p,
       args = list(weights = quote(total))),
  list("esoph cbind", cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, binomial(), esoph),
  list("infert probit", case ~ age + parity + induced + spontaneous, binomial("probit"), infert),
  list("infert cauchit", case ~ age + parity + induced + spontaneous, binomial("cauchit"), infert),
  list("infert cloglog", case ~ age + parity + induced + spontaneous, binomial("cloglog"), infert),
  list("infert log", case ~ spontaneous + induced, binomial("log"), infert,
       args = list(start = c(-1.5, 0.1, 0.1))),
  list("esoph quasibinomial", cbind(ncases, ncontrols) ~ agegp + alcgp, quasibinomial(), esoph),
  list("Insurance offset", Claims ~ District + Group + Age + offset(log(Holders)), poisson(),
       MASS::Insurance),
  list("warpbreaks wool * tension", breaks ~ wool * tension, poisson(), warpbreaks),
  list("warpbreaks identity", breaks ~ wool + tension, poisson("identity"), warpbreaks),
  list("warpbreaks sqrt", breaks ~ wool + tension, poisson("sqrt"), warpbreaks),
  list("InsectSprays quasipoisson", count ~ spray, quasipoisson(), InsectSprays),
  list("clotting inverse", lot1 ~ log(u), Gamma(), clotting),
  list("clotting identity", lot1 ~ log(u), Gamma("identity"), clotting,
       args = list(start = c(100, -20))),
  list("trees log", Volume ~ log(Girth) + log(Height), Gamma("log"), trees),
  list("airquality log, missing rows", Ozone ~ Temp + Wind, Gamma("log"), airquality),
  list("mtcars factors, weights with zeros", mpg ~ cyl * am + wt, gaussian(), mtcars_w,
       args = list(weights = quote(w))),
  list("mtcars gaussian log", mpg ~ wt + hp, gaussian("log"), mtcars),
  list("mtcars gaussian inverse", mpg ~ wt + hp, gaussian("inverse"), mtcars),
  list("mtcars aliased column", mpg ~ wt + wt2 + hp, gaussian(), mtcars_w),
  list("mtcars empty cell", mpg ~ cyl * gear, Gamma("log"), mtcars_w),
  # covariates constant within the levels of a factor: aliased exactly
  list("petrol nested factor", Y ~ No + SG + VP + V10 + EP, gaussian(), MASS::petrol),
  list("petrol nested factor, Gamma", Y ~ No + SG + VP + V10 + EP, Gamma("log"), MASS::petrol),
  list("mtcars inverse.gaussian", mpg ~ wt + hp, inverse.gaussian(), mtcars),
  list("mtcars inverse.gaussian inverse", mpg ~ wt, inverse.gaussian("inverse"), mtcars),
  list("mtcars inverse.gaussian identity", mpg ~ wt, inverse.gaussian("identity"), mtcars),
  list("mtcars inverse.gaussian log", mpg ~ wt, inverse.gaussian("log"), mtcars),
  list("quine negative binomial (R family)", Days ~ Eth + Sex + Age,
       MASS::negative.binomial(theta = 2), MASS::quine),
  list("quasi variance mu (R family)", breaks ~ wool + tension,
       quasi(link = "log", variance = "mu"), warpbreaks)
)

# The warnings a fit raises, in a set (glm and velto may raise the halving
# ones in another order).
warnings_of <- function(expr) {
  seen <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = sort(unique(seen)))
}

fit_pair <- function(case) {
  call_args <- c(list(formula = case[[2L]], family = case[[3L]], data = case[[4L]]),
                 case$args)
  g <- warnings_of(do.call(glm, call_args))
  v <- warnings_of(do.call(glm, c(call_args, list(method = velto_glm_fit))))
  expect_identical(v$warnings, g$warnings, info = case[[1L]])
  list(glm = g$value, velto = v$value)
}

max_rel <- function(a, b) {
  ok <- !is.na(b) & a != b
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300))
}

test_that("glm(method = velto_glm_fit) reproduces glm on every family and link", {
  for (case in glm_cases) {
    pair <- fit_pair(case)
    g <- pair$glm
    v <- pair$velto
    info <- case[[1L]]
    expect_identical(is.na(coef(v)), is.na(coef(g)), info = info)
    expect_lt(max_rel(coef(v), coef(g)), 1e-8)
    # summary.glm warns of zero weights, for both alike
    sg <- suppressWarnings(summary(g))
    sv <- suppressWarnings(summary(v))
    expect_lt(max_rel(sv$coefficients[, 2L], sg$coefficients[, 2L]), 1e-8)
    expect_equal(sv$dispersion, sg$dispersion, tolerance = 1e-8, info = info)
    for (q in c("deviance", "aic", "null.deviance"))
      expect_lt(max_rel(v[[q]], g[[q]]), 1e-10)
    for (q in c("iter", "converged", "boundary", "rank", "df.residual", "df.null"))
      expect_identical(v[[q]], g[[q]], info = paste(info, q))
    expect_identical(v$qr$pivot, g$qr$pivot, info = info)
    expect_identical(v$qr$rank, g$qr$rank, info = info)
    for (q in c("residuals", "fitted.values", "linear.predictors", "weights",
                "prior.weights", "y"))
      expect_equal(v[[q]], g[[q]], tolerance = 1e-7, info = paste(info, q))
    # Past the rank, the QR reflects what is left of the aliased columns:
    # rounding noise, in glm's as in velto's.
    r <- seq_len(g$rank)
    expect_equal(v$qr$qr[, r], g$qr$qr[, r], tolerance = 1e-7, info = info)
    expect_equal(v$qr$qraux[r], g$qr$qraux[r], tolerance = 1e-7, info = info)
    expect_equal(v$R[r, ], g$R[r, ], tolerance = 1e-7, info = info)
    expect_equal(v$effects[if (g$rank < ncol(g$R)) r else TRUE],
                 g$effects[if (g$rank < ncol(g$R)) r else TRUE],
                 tolerance = 1e-7, info = info)
    expect_identical(names(v), names(g), info = info)
  }
})

test_that("glm's methods give glm's answers on a velto fit", {
  f <- cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp
  g <- glm(f, binomial, esoph)
  v <- velto_glm(f, binomial, esoph)
  g0 <- update(g, . ~ agegp + alcgp)
  v0 <- update(v, . ~ agegp + alcgp)
  tol <- 1e-7  # each is computed from components compared above at 1e-7
  expect_equal(anova(v0, v, test = "Chisq"), anova(g0, g, test = "Chisq"), tolerance = tol)
  expect_equal(anova(v, test = "Chisq"), anova(g, test = "Chisq"), tolerance = tol)
  nd <- esoph[c(1, 30, 60), ]
  for (type in c("link", "response"))
    expect_equal(predict(v, nd, type = type, se.fit = TRUE),
                 predict(g, nd, type = type, se.fit = TRUE), tolerance = tol)
  for (type in c("deviance", "pearson", "working", "response", "partial"))
    expect_equal(residuals(v, type), residuals(g, type), tolerance = tol, info = type)
  expect_equal(influence(v), influence(g), tolerance = tol)
  expect_equal(rstandard(v), rstandard(g), tolerance = tol)
  expect_equal(cooks.distance(v), cooks.distance(g), tolerance = tol)
  expect_equal(drop1(v, test = "Chisq"), drop1(g, test = "Chisq"), tolerance = tol)
  expect_equal(add1(v0, ~ . + tobgp, test = "Chisq"),
               add1(g0, ~ . + tobgp, test = "Chisq"), tolerance = tol)
  # profile intervals solve for a deviance crossing, to their own precision
  expect_equal(suppressMessages(confint(v)), suppressMessages(confint(g)),
               tolerance = 1e-6)
  sg <- step(glm(f, binomial, esoph[-1, ]), trace = 0)
  sv <- step(velto_glm(f, binomial, esoph[-1, ]), trace = 0)
  expect_equal(coef(sv), coef(sg), tolerance = tol)
  expect_identical(sv$call[[1L]], quote(velto_glm))
  expect_identical(class(v), class(g))
  skip_if_not_installed("broom")
  expect_equal(broom::tidy(v), broom::tidy(g), tolerance = tol)
})

test_that("velto_glm records its own call and passes glm's arguments on", {
  d <- airquality
  v <- velto_glm(Ozone ~ Temp, Gamma("log"), d, subset = Month > 5,
                 na.action = na.exclude, epsilon = 1e-10)
  g <- glm(Ozone ~ Temp, Gamma("log"), d, subset = Month > 5,
           na.action = na.exclude, epsilon = 1e-10)
  expect_identical(v$call[[1L]], quote(velto_glm))
  expect_identical(v$control, g$control)
  expect_identical(v$na.action, g$na.action)
  expect_equal(coef(v), coef(g), tolerance = 1e-8)
  expect_identical(length(residuals(v)), nrow(subset(d, Month > 5)))
  expect_identical(velto_glm(Ozone ~ Temp, data = d, method = "model.frame"),
                   glm(Ozone ~ Temp, data = d, method = "model.frame"))
})

test_that("non-convergence, step halving and boundaries give glm's warnings", {
  set.seed(3)
  x <- runif(40)
  y <- rbinom(40, 1, 0.05 + 0.9 * x)
  y2 <- rbinom(40, 1, 0.02 + 0.98 * x)
  sep <- data.frame(x = 1:6, y = c(0, 0, 0, 1, 1, 1))
  edge <- data.frame(x = 1:10, y = c(0, 0, 1, 0, 2, 5, 3, 8, 10, 12))
  cases <- list(
    list(y ~ x, binomial("log"), start = c(-1, 0.5)),  # a divergent step
    list(y2 ~ x, binomial("log"), start = c(-1, 0.5)), # and one out of bounds
    list(y ~ x, binomial, data = sep),                 # fitted probabilities 0, 1
    list(y ~ x, binomial, data = sep, control = list(maxit = 3)),
    list(count ~ spray, poisson, data = InsectSprays, control = list(maxit = 1)))
  for (case in cases) {
    g <- warnings_of(do.call(glm, case))
    v <- warnings_of(do.call(glm, c(case, list(method = velto_glm_fit))))
    expect_identical(v$warnings, g$warnings)
    expect_lt(max_rel(coef(v$value), coef(g$value)), 1e-8)
    expect_identical(v$value$iter, g$value$iter)
  }
  expect_true(length(warnings_of(do.call(glm, cases[[2]]))$warnings) >= 2L)
  # A fit that stops on the boundary of the identity link's valid range.
  set.seed(4)
  x3 <- runif(30)
  y3 <- rpois(30, 4 * x3)
  args <- list(y3 ~ x3, poisson("identity"), start = c(1, 1))
  g <- warnings_of(do.call(glm, args))
  v <- warnings_of(do.call(glm, c(args, list(method = velto_glm_fit))))
  expect_identical(v$warnings, g$warnings)
  expect_true(g$value$boundary)
  expect_identical(v$value$boundary, TRUE)
  expect_identical(v$value$iter, g$value$iter)
  expect_lt(max_rel(coef(v$value), coef(g$value)), 1e-8)
})

test_that("bad input gives glm's errors", {
  edge <- data.frame(x = 1:10, y = c(0, 0, 1, 0, 2, 5, 3, 8, 10, 12))
  both <- function(...) {
    g <- tryCatch(glm(...), error = conditionMessage)
    v <- tryCatch(glm(..., method = velto_glm_fit), error = conditionMessage)
    expect_type(v, "character")
    expect_identical(v, g)
  }
  both(mpg ~ wt + wt2, data = mtcars_w, singular.ok = FALSE)
  both(y ~ x, poisson("identity"), data = edge)            # no valid coefficients
  both(y ~ x, poisson("identity"), data = edge, start = c(-5, 0))  # invalid start
  both(y ~ x, poisson, data = edge, start = c(1, 2, 3))      # start of wrong length
  both(mpg ~ wt, poisson, mtcars, weights = rep(-1, 32))
  both(I(-mpg) ~ wt, poisson, mtcars)
  both(am ~ wt, binomial, mtcars, control = list(epsilon = -1))
  # A family whose variance is zero somewhere.
  zero_var <- quasipoisson()
  zero_var$variance <- function(mu) ifelse(mu > 20, 0, mu)
  both(breaks ~ tension, zero_var, warpbreaks)
  x <- cbind(1, c(1, NA, 3, 4, 5))
  y <- c(1, 0, 1, 1, 0)
  fits <- function(...) {
    g <- tryCatch(glm.fit(...), error = conditionMessage)
    v <- tryCatch(velto_glm_fit(...), error = conditionMessage)
    expect_identical(v, g)
  }
  fits(x, y, family = binomial())
  fits(x[, 1, drop = FALSE], y, family = poisson(), control = list(maxit = 0))
  # More columns than rows: the rank is the number of rows, as glm's QR has it.
  set.seed(2)
  wide <- matrix(rnorm(12), 3)
  v <- velto_glm_fit(wide, c(1, 2, 3), family = poisson())
  g <- glm.fit(wide, c(1, 2, 3), family = poisson())
  expect_identical(v$rank, g$rank)
  expect_equal(v$coefficients, g$coefficients, tolerance = 1e-8)
  none <- warnings_of(velto_glm_fit(wide, c(1, 2, 3), weights = rep(0, 3),
                                    family = poisson()))
  expect_true("no observations informative at iteration 1" %in% none$warnings)
  bad <- poisson()
  bad$variance <- function(mu) 1
  expect_error(glm(breaks ~ tension, bad, warpbreaks, method = velto_glm_fit),
               "variance must give one number per observation")
  expect_error(velto_glm_fit(matrix(1, 3, 1), 1:3, family = list()),
               "not to be a valid family object")
})

test_that("an error in a family's R function leaves the session intact", {
  fam <- poisson()
  fam$mu.eta <- function(eta) stop("mu.eta failed")
  expect_error(glm(breaks ~ tension, fam, warpbreaks, method = velto_glm_fit),
               "mu.eta failed")
  expect_equal(coef(glm(breaks ~ tension, poisson, warpbreaks, method = velto_glm_fit)),
               coef(glm(breaks ~ tension, poisson, warpbreaks)), tolerance = 1e-8)
})

test_that("an empty model is glm's", {
  for (fam in list(poisson(), Gamma("log"))) {
    g <- glm(breaks ~ 0, fam, warpbreaks, offset = rep(3, 54))
    v <- glm(breaks ~ 0, fam, warpbreaks, offset = rep(3, 54), method = velto_glm_fit)
    parts <- setdiff(names(g), c("call", "method", "control"))
    expect_equal(v[parts], g[parts], tolerance = 1e-12)
  }
})

test_that("the fit does not depend on the number of threads", {
  run <- function() {
    set.seed(7)
    n <- 30000
    d <- data.frame(a = rnorm(n), b = rnorm(n), f = factor(sample(letters[1:5], n, TRUE)))
    d$y <- rpois(n, exp(0.3 + 0.2 * d$a - 0.1 * d$b))
    fit <- glm(y ~ a * f + b, poisson, d, method = velto::velto_glm_fit)
    # Wide enough that the final QR's trailing updates come in several
    # pieces after several panels.
    x <- cbind(1, matrix(rnorm(20000 * 59), 20000))
    z <- rgamma(20000, 2, 2 / exp(0.5 + x[, 2:60] %*% rnorm(59, sd = 0.02)))
    wide <- velto::velto_glm_fit(x, z, family = Gamma("log"))
    keep <- c("coefficients", "deviance", "qr", "weights", "iter")
    list(fit[keep], wide[c(keep, "effects", "R")])
  }
  one <- in_child(run, env = c(OMP_NUM_THREADS = 1))
  expect_identical(in_child(run, env = c(OMP_NUM_THREADS = 4)), one)
})

test_that("the fit on the portable kernels and on the AVX2 ones is glm.fit's", {
  # X beta in strips of 1024 rows with a remainder past the last whole
  # vector, the columns four at a time and then one by one; the path is
  # read at each call.
  set.seed(11)
  n <- 2503
  x <- cbind(1, matrix(rnorm(n * 6), n))
  y <- rbinom(n, 1, plogis(x %*% c(0.2, 0.5, -0.3, 0.1, 0, 0.4, -0.2)))
  g <- glm.fit(x, y, family = binomial(), control = list(epsilon = 1e-12, maxit = 100))
  fit <- function(kernel) {
    old <- Sys.getenv("VELTO_KERNEL", unset = NA)
    Sys.setenv(VELTO_KERNEL = kernel)
    on.exit(if (is.na(old)) Sys.unsetenv("VELTO_KERNEL") else Sys.setenv(VELTO_KERNEL = old))
    velto_glm_fit(x, y, family = binomial(), control = list(epsilon = 1e-12, maxit = 100))
  }
  for (v in list(fit(""), fit("portable"))) {
    expect_equal(v$coefficients, g$coefficients, tolerance = 1e-10)
    expect_equal(v$linear.predictors, g$linear.predictors, tolerance = 1e-10)
    expect_equal(v$deviance, g$deviance, tolerance = 1e-12)
    expect_equal(v$effects, g$effects, tolerance = 1e-10)
  }
})

test_that("a nearly collinear design converges as glm.fit converges", {
  # A column equal to another plus noise of 1e-9 is kept (it is not aliased
  # at glm's tolerance), and glm.fit converges in two steps.
  designs <- lapply(c(3, 27, 103), function(seed) {
    set.seed(seed)
    n <- if (seed == 3) 30 else sample(8:30, 1)
    a <- rnorm(n)
    b <- a + if (seed == 3) 1e-9 * rnorm(n) else 10^-sample(8:10, 1) * rnorm(n)
    list(x = cbind(1, a, b), y = rnorm(n))
  })
  for (d in designs) {
    g <- glm.fit(d$x, d$y)
    v <- warnings_of(velto_glm_fit(d$x, d$y))
    expect_identical(v$warnings, character())
    expect_true(v$value$converged)
    expect_identical(v$value$iter, g$iter)
    expect_identical(v$value$rank, g$rank)
    # Coefficients of 1e8 or more cancel in X beta: the deviance itself is
    # known to about eps times the condition number, in glm's fit as here.
    expect_equal(v$value$deviance, g$deviance, tolerance = 1e-6)
  }
})

test_that("velto_glm's model frame is glm's, with and without missing values", {
  d <- mtcars
  d$wt[c(3, 9)] <- NA
  for (data in list(mtcars, d)) {
    v <- velto_glm(am ~ wt + factor(cyl), binomial, data)
    g <- glm(am ~ wt + factor(cyl), binomial, data)
    expect_identical(v$model, g$model)
    expect_identical(v$na.action, g$na.action)
    expect_equal(coef(v), coef(g), tolerance = 1e-8)
  }
})

test_that("the native start keeps glm.fit's names and types, and the caller's vectors", {
  # binomial's y is the caller's vector where its initialize would change
  # nothing, a new one where a weight-zero row has a response; the start is
  # native for each row below, so the engine's vectors are named in place.
  x <- cbind(1, infert$age, infert$parity)
  n <- nrow(x)
  w0 <- rep(c(1, 0, 2), length.out = n)
  cases <- list(
    list("binomial double y", as.double(infert$case), binomial(), NULL),
    list("binomial double y, zero weights", as.double(infert$case), binomial(), w0),
    list("binomial integer y", as.integer(infert$case), binomial(), NULL),
    list("poisson integer y", as.integer(infert$parity), poisson(), w0),
    list("Gamma", infert$age, Gamma("log"), NULL))
  for (case in cases) for (named in c(FALSE, TRUE)) {
    y <- case[[2L]]
    if (named) names(y) <- paste0("r", seq_len(n))
    w <- case[[4L]]
    kept <- list(y, w)
    info <- paste(case[[1L]], if (named) "named")
    g <- glm.fit(x, y, weights = w, family = case[[3L]])
    v <- velto_glm_fit(x, y, weights = w, family = case[[3L]])
    expect_identical(list(y, w), kept, info = info)
    for (q in c("residuals", "fitted.values", "linear.predictors", "weights",
                "prior.weights", "y", "effects")) {
      expect_identical(names(v[[q]]), names(g[[q]]), info = paste(info, q))
      expect_identical(typeof(v[[q]]), typeof(g[[q]]), info = paste(info, q))
      expect_equal(v[[q]], g[[q]], tolerance = 1e-7, info = paste(info, q))
    }
  }
})
