# The gaussian screening (least squares in closed form) against glm column
# by column: anova(test = "F") for the likelihood-ratio test, summary.glm's
# t value for Wald, anova(test = "Rao") on the covariate-only model's
# dispersion for the score test. Nothing is iterated on either side, so the
# rows agree to rounding; 1e-10 relative leaves room for the sums' order.

gaussian_cases <- function() {
  bw <- MASS::birthwt
  list(
    birthwt = list(x = as.matrix(bw[, c("lwt", "smoke", "ptl", "ht", "ui", "ftv")]),
                   y = bw$bwt,
                   covariates = data.frame(age = bw$age, race = factor(bw$race))),
    mtcars = list(x = as.matrix(mtcars[, c("disp", "hp", "drat", "qsec", "vs")]),
                  y = mtcars$mpg, covariates = mtcars[, c("wt", "cyl")])
  )
}

test_that("every test, missing option and input reproduces glm's gaussian fits", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("bigstatsr")
  for (name in names(gaussian_cases())) {
    cs <- gaussian_cases()[[name]]
    x <- cs$x
    x[c(3, 7), 2] <- NA
    x[11, 4] <- NA
    filled <- apply(x, 2, function(v) replace(v, is.na(v), mean(v, na.rm = TRUE)))
    for (covariates in list(cs$covariates, NULL)) {
      for (test in c("lrt", "wald", "score")) {
        for (missing in c("omit", "mean")) {
          ref <- glm_adjusted(if (missing == "mean") filled else x, cs$y,
                              gaussian(), covariates, test)
          for (input in c("matrix", "FBM")) {
            xi <- if (input == "FBM") bigstatsr::as_FBM(x) else x
            s <- velto_screen(xi, cs$y, gaussian(), covariates = covariates,
                              test = test, missing = missing)
            label <- paste(name, test, missing, input, is.null(covariates))
            cols <- if (test == "score") 3:4 else 1:4
            expect_equal(as.matrix(s[, c("estimate", "std.error", "statistic", "p.value")])[, cols],
                         ref[, cols], tolerance = 1e-10, ignore_attr = TRUE, label = label)
            expect_identical(s$nobs, as.integer(ref[, 5]), label = label)
            expect_true(all(s$converged), label = label)
          }
        }
      }
    }
  }
})

test_that("columns with missing values that the all-rows basis cannot fit to rounding are fitted on their rows", {
  # Far from 0 against their spread, or missing nearly every row: the sums
  # from the all-rows basis would lose digits, so the rows kept decide.
  skip_if_not_installed("MASS")
  bw <- MASS::birthwt
  covariates <- data.frame(age = bw$age, race = factor(bw$race))
  x <- cbind(plain = bw$lwt, far = 1e4 + bw$lwt / 1000, most = bw$lwt)
  x[c(5, 9), c("plain", "far")] <- NA
  x[-(1:25), "most"] <- NA
  for (test in c("lrt", "wald", "score")) {
    ref <- glm_adjusted(x, bw$bwt, gaussian(), covariates, test)
    s <- velto_screen(x, bw$bwt, gaussian(), covariates = covariates, test = test,
                      missing = "omit")
    cols <- if (test == "score") 3:4 else 1:4
    expect_equal(as.matrix(s[, c("estimate", "std.error", "statistic", "p.value")])[, cols],
                 ref[, cols], tolerance = 1e-8, ignore_attr = TRUE, label = test)
    expect_identical(s$nobs, as.integer(ref[, 5]), label = test)
  }
})

test_that("the unadjusted gaussian rows are glm's y ~ x with anova's F test", {
  x <- as.matrix(mtcars[, c("disp", "hp", "wt", "qsec")])
  x <- cbind(x, const = 2)
  y <- mtcars$mpg
  s <- expect_silent(velto_screen(x, y, "gaussian"))
  ref <- t(vapply(1:4, function(j) {
    g <- glm(y ~ x[, j])
    a <- anova(glm(y ~ 1), g, test = "F")
    c(coef(g), deviance(g), summary(g)$dispersion, a$F[2L], a[2L, "Pr(>F)"])
  }, numeric(6)))
  expect_equal(as.matrix(s[1:4, c("intercept", "slope", "deviance", "dispersion",
                                  "statistic", "p.value")]),
               ref, tolerance = 1e-10, ignore_attr = TRUE)
  expect_identical(names(s), names(velto_screen(x[, 1:4], mtcars$qsec, "gamma")))
  # The constant column is aliased.
  expect_true(all(is.na(unlist(s[5, c("slope", "statistic", "p.value")]))))
  # The FBM and the blocks give the same rows; so does gaussian(link = "identity").
  skip_if_not_installed("bigstatsr")
  old <- options(velto.block_columns = 2L)
  on.exit(options(old))
  expect_identical(velto_screen(bigstatsr::as_FBM(x), y, gaussian("identity"))[-1],
                   s[-1])
})

test_that("a column collinear with the covariates is aliased, other rows untouched", {
  z <- as.matrix(mtcars[, c("wt", "cyl")])
  x <- cbind(hp = mtcars$hp, dup = mtcars$wt, comb = 2 * mtcars$wt - mtcars$cyl + 3)
  for (test in c("lrt", "wald", "score")) {
    for (missing in c("fail", "omit")) {
      xx <- x
      if (missing == "omit") xx[5, ] <- NA
      s <- velto_screen(xx, mtcars$mpg, "gaussian", covariates = z, test = test,
                        missing = missing)
      expect_true(all(is.na(s$statistic[2:3])), info = paste(test, missing))
      expect_false(is.na(s$statistic[1]), info = paste(test, missing))
    }
  }
})

test_that("workers give the one-process gaussian rows", {
  # Workers sum in R with long doubles, which valgrind emulates in double here.
  skip_if(under_valgrind(), "valgrind computes R's sums in double, the unwatched workers do not")
  x <- as.matrix(mtcars[, c("disp", "hp", "drat", "qsec", "vs", "am")])
  z <- mtcars[, c("wt", "cyl")]
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  old <- options(velto.block_columns = 2L)
  on.exit(options(old), add = TRUE)
  expect_identical(velto_screen(x, mtcars$mpg, "gaussian", workers = cl),
                   velto_screen(x, mtcars$mpg, "gaussian"))
  expect_identical(velto_screen(x, mtcars$mpg, "gaussian", covariates = z,
                                test = "score", workers = cl),
                   velto_screen(x, mtcars$mpg, "gaussian", covariates = z,
                                test = "score"))
})

test_that("gaussian rows do not depend on threads or blocks", {
  set.seed(3)
  n <- 300
  x <- matrix(rbinom(n * 70, 2, 0.3), n, 70)
  x[sample(length(x), 40)] <- NA
  z <- matrix(rnorm(n * 4), n, 4)
  y <- rnorm(n)
  run <- function(x, y, z) {
    lapply(c("lrt", "wald", "score"), function(test) {
      velto::velto_screen(x, y, "gaussian", covariates = z, test = test,
                          missing = "omit")
    })
  }
  one <- in_child(run, list(x, y, z), env = c(OMP_NUM_THREADS = 1))
  many <- in_child(function(x, y, z, run) {
    options(velto.block_columns = 5L)
    run(x, y, z)
  }, list(x, y, z, run), env = c(OMP_NUM_THREADS = 8))
  expect_identical(many, one)
})

# A column is summed in one pass about its first value, eight rows apart,
# with a vector path and a portable one (VELTO_KERNEL=portable); a column
# whose mean lies far from that value against its spread is summed again
# about its mean. The reference is glm on each column less its first value,
# a subtraction without rounding here that changes no slope: glm on the
# column itself loses digits to the mean (1e-7 of the slope of `far`).
# 43 rows leave three past the last multiple of eight.
test_that("columns far from 0 or from their first value keep every digit on both paths", {
  set.seed(11)
  n <- 43
  x <- cbind(geno = rbinom(n, 2, 0.3),
             far = 1e6 + rnorm(n) * 1e-2,
             negative = -5e7 + rnorm(n),
             first = c(1e4 + 1, rep(1e4, n - 1)))
  z <- cbind(rnorm(n), rnorm(n))
  y <- rnorm(n) + 0.2 * x[, "geno"]
  shifted <- sweep(x, 2, x[1, ])
  run <- function() {
    list(unadjusted = velto_screen(x, y, "gaussian"),
         wald = velto_screen(x, y, "gaussian", test = "wald"),
         covariates = velto_screen(x, y, "gaussian", covariates = z, test = "wald"))
  }
  fast <- run()
  old <- Sys.getenv("VELTO_KERNEL", unset = NA)
  Sys.setenv(VELTO_KERNEL = "portable")
  portable <- tryCatch(run(), finally = if (is.na(old)) Sys.unsetenv("VELTO_KERNEL")
                                        else Sys.setenv(VELTO_KERNEL = old))
  ref <- t(vapply(seq_len(ncol(x)), function(j) {
    g <- glm(y ~ shifted[, j])
    c(coef(g)[[1L]] - coef(g)[[2L]] * x[1, j], coef(g)[[2L]], deviance(g))
  }, numeric(3)))
  for (s in list(fast, portable)) {
    expect_equal(as.matrix(s$unadjusted[, c("intercept", "slope", "deviance")]), ref,
                 tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(as.matrix(s$wald[, c("estimate", "std.error", "statistic")]),
                 glm_adjusted(shifted, y, gaussian(), NULL, "wald")[, 1:3],
                 tolerance = 1e-10, ignore_attr = TRUE)
    expect_equal(as.matrix(s$covariates[, c("estimate", "std.error", "statistic")]),
                 glm_adjusted(shifted, y, gaussian(), z, "wald")[, 1:3],
                 tolerance = 1e-10, ignore_attr = TRUE)
  }
})

test_that("a missing or infinite value is found wherever the pass meets it", {
  skip_if_not_installed("bigstatsr")
  set.seed(12)
  n <- 43L
  y <- rnorm(n)
  inf <- function(row) sprintf("non-finite value \\(Inf\\) in column '%s', row %d", "x1", row)
  # Values put in column 1 (row = value), then the error without covariates
  # and with missing = "omit" (NULL: the column is fitted on its other rows).
  cases <- list(list(c(`43` = NA), "missing value in column 'x1', row 43", NULL),
                list(c(`41` = Inf), inf(41), inf(41)),
                list(c(`1` = -Inf), inf(1), inf(1)),
                list(c(`3` = Inf, `42` = NaN), inf(3), inf(3)),
                list(c(`9` = NA, `40` = Inf), "missing value in column 'x1', row 9", inf(40)))
  for (cs in cases) {
    x <- matrix(rbinom(n * 2, 2, 0.4), n, 2)
    x[as.integer(names(cs[[1]])), 1] <- cs[[1]]
    X <- bigstatsr::as_FBM(x)
    expect_error(velto_screen(X, y, "gaussian"), cs[[2]])
    omit <- function() velto_screen(X, y, "gaussian", test = "wald", missing = "omit")
    if (is.null(cs[[3]])) {
      expect_identical(omit()$nobs, c(n - 1L, n))
    } else {
      expect_error(omit(), cs[[3]])
    }
  }
})
