# Firth's penalised fits in the adjusted screening: the separation that
# sends a column to them, whatever its coding, and their maximum against
# logistf run far past its defaults. Tolerance 1e-6 relative on the
# estimate (velto's fits and logistf's stop within about 1e-9 of the
# maximum); a column and its reflection 1e-7: the penalised likelihood is
# the same function of the reparametrised slope, and only the two fits'
# stopping points differ.

firth_cases <- function() {
  set.seed(1)
  n <- 300
  z <- cbind(pc1 = rnorm(n), pc2 = rnorm(n))
  y <- rbinom(n, 1, plogis(-0.5 + 0.5 * z[, 1]))
  separated <- integer(n)
  separated[which(y == 1)[1:3]] <- 1L
  # Genotype 2 only in cases and 0 only in controls: the slope diverges
  # while the heterozygotes keep their probabilities off 0 and 1.
  quasi <- 2L * y
  quasi[which(y == 0)[1:5]] <- 1L
  quasi[which(y == 1)[1:6]] <- 1L
  # Where the modified-score step oscillates about the maximum.
  single <- integer(n)
  single[which(y == 1)[1]] <- 1L
  list(y = y, z = z, x = cbind(separated = separated, quasi = quasi, single = single))
}

test_that("a separated column and its reflection both go to Firth, with the opposite sign", {
  d <- firth_cases()
  for (j in colnames(d$x)) {
    x <- cbind(minor = d$x[, j], major = 2L - d$x[, j])
    for (test in c("wald", "lrt")) {
      s <- velto_screen(x, d$y, "binomial", covariates = d$z, test = test)
      label <- paste(j, test)
      expect_identical(s$firth, c(TRUE, TRUE), label = label)
      expect_identical(s$converged, c(TRUE, TRUE), label = label)
      expect_equal(s$estimate[2], -s$estimate[1], tolerance = 1e-7, label = label)
      expect_equal(s$std.error[2], s$std.error[1], tolerance = 1e-7, label = label)
      sign <- if (test == "wald") -1 else 1
      expect_equal(s$statistic[2], sign * s$statistic[1], tolerance = 1e-7, label = label)
    }
  }
})

test_that("Firth's fits reach logistf's penalised maximum", {
  skip_if_not_installed("logistf")
  d <- firth_cases()
  control <- logistf::logistf.control(xconv = 1e-12, gconv = 1e-12, maxit = 1000)
  wald <- velto_screen(d$x, d$y, "binomial", covariates = d$z, test = "wald")
  lrt <- velto_screen(d$x, d$y, "binomial", covariates = d$z, test = "lrt")
  expect_identical(wald$firth, rep(TRUE, 3))
  for (j in colnames(d$x)) {
    f <- logistf::logistf(y ~ pc1 + pc2 + xj, data = data.frame(y = d$y, d$z, xj = d$x[, j]),
                          control = control, pl = TRUE)
    expect_equal(wald$estimate[wald$column == j], coef(f)[["xj"]], tolerance = 1e-6, label = j)
    # The penalised likelihood-ratio test (logistf's p-value underflows for
    # the quasi-separated column's statistic of about 360).
    if (f$prob[["xj"]] > 1e-10) {
      expect_equal(lrt$p.value[lrt$column == j], f$prob[["xj"]], tolerance = 1e-6, label = j)
    }
  }
})

# With missing values in the column and missing = "omit", the rows left out
# take no part in the fit, unpenalised or penalised: each row equals the
# screening of that column on its complete rows alone (whose covariate-only
# fit is refitted there; both stop within about 1e-9 of the maximum).
test_that("omitted rows leave Firth's and the ordinary fits as on the complete rows", {
  d <- firth_cases()
  x <- cbind(d$x, ordinary = rbinom(length(d$y), 2, 0.3))
  holes <- x
  # Rows away from the separating carriers, so every column keeps its pattern.
  holes[c(150, 151, 200), ] <- NA
  holes[c(20, 260), "ordinary"] <- NA
  for (test in c("wald", "lrt", "score")) {
    s <- velto_screen(holes, d$y, "binomial", covariates = d$z, test = test,
                      missing = "omit")
    for (j in seq_len(ncol(x))) {
      keep <- !is.na(holes[, j])
      ref <- velto_screen(x[keep, j, drop = FALSE], d$y[keep], "binomial",
                          covariates = d$z[keep, ], test = test)
      label <- paste(colnames(x)[j], test)
      expect_identical(s$nobs[j], sum(keep), label = label)
      expect_identical(s$firth[j], ref$firth, label = label)
      expect_equal(s$statistic[j], ref$statistic, tolerance = 1e-6, label = label)
      if (test != "score") {
        expect_equal(s$estimate[j], ref$estimate, tolerance = 1e-6, label = label)
        expect_equal(s$std.error[j], ref$std.error, tolerance = 1e-6, label = label)
      }
    }
  }
})
