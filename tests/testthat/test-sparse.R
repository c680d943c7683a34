# A sparse x (Matrix's dgCMatrix) against the same data dense: screenings
# and fits agree to 1e-10, including the columns a sparse kernel gets
# wrong first (all zero, a single non-zero, explicit zeros stored).

sparse_fixture <- function(n = 400, p = 12, seed = 7) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, p, 0.15)
  x[, 3] <- 0                       # all zero
  x <- Matrix::drop0(x)
  x[, 4] <- 0
  x[17, 4] <- 1.5                   # a single non-zero
  x <- Matrix::drop0(x)
  x@x[c(1, 4, x@p[2] + 2)] <- 0     # zeros stored, in columns 1 and 2
  colnames(x) <- paste0("g", seq_len(p))
  d <- as.matrix(x)
  eta <- 0.8 * d[, 1] - 0.6 * d[, 2]
  ys <- list(binomial = rbinom(n, 1, plogis(eta)), poisson = rpois(n, exp(eta + 1)),
             gamma = rgamma(n, 3, 3 / exp(eta + 1)), gaussian = eta + rnorm(n))
  list(x = x, d = d, ys = ys)
}

slope <- function(s) if (is.null(s$slope)) s$estimate else s$slope

# Relative error per quantity, 1e-10; the statistic is a difference of
# deviances, so its error is measured against the null deviance.
expect_same_screen <- function(a, b) {
  expect_identical(a$column, b$column)
  expect_identical(is.na(slope(a)), is.na(slope(b)))
  expect_identical(a$iterations, b$iterations)
  expect_identical(a$converged, b$converged)
  for (v in intersect(c("intercept", "slope", "deviance", "dispersion", "estimate",
                        "std.error"), names(b))) {
    expect_equal(a[[v]], b[[v]], tolerance = 1e-10, label = v)
  }
  scale <- attr(b, "null.deviance")
  if (!is.null(scale)) {
    expect_lt(max(abs(a$statistic - b$statistic) / scale, 0, na.rm = TRUE), 1e-10)
  } else {
    expect_equal(a$statistic, b$statistic, tolerance = 1e-10)
  }
}

test_that("a sparse screening equals the dense one, for every family and test", {
  skip_if_not_installed("Matrix")
  f <- sparse_fixture()
  rows <- c(sample(400, 300), 5, 5, 17)      # any order, repeats, the odd rows
  cases <- expand.grid(family = names(f$ys), test = c("unadjusted", "lrt", "wald"),
                       subset = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    y <- f$ys[[cs$family]]
    args <- list(family = cs$family)
    if (cs$test != "unadjusted") args$test <- cs$test
    if (cs$subset) {
      args$ind.row <- rows
      args$ind.col <- c(4, 1, 3, 2, 12)
      y <- y[rows]
    }
    run <- function(x) suppressWarnings(do.call(velto_screen, c(list(x, y), args)))
    info <- paste(cs, collapse = " ")
    a <- run(f$x)
    b <- run(f$d)
    expect_same_screen(a, b)
    expect_true(is.na(slope(a)[a$column == "g3"]), label = info)
  }
})

test_that("sparse fits equal dense fits (velto_fit and velto_glm_fit)", {
  skip_if_not_installed("Matrix")
  f <- sparse_fixture(n = 600, p = 8)
  keep <- setdiff(seq_len(8), 4)            # a single non-zero separates a logit fit
  fams <- list(binomial = binomial(), poisson = poisson(),
               gamma = Gamma(link = "log"), gaussian = gaussian())
  for (name in names(fams)) {
    y <- f$ys[[name]]
    w <- rep(c(1, 2, 0.5), length.out = length(y))
    a <- suppressWarnings(velto_fit(f$x[, keep], y, name, weights = w))
    b <- suppressWarnings(velto_fit(f$d[, keep], y, name, weights = w))
    # The all-zero column is aliased in both, with the same warning.
    expect_identical(is.na(coef(a)), is.na(coef(b)))
    expect_equal(coef(a), coef(b), tolerance = 1e-10, label = name)
    expect_equal(a$se, b$se, tolerance = 1e-10, label = name)
    expect_equal(a$deviance, b$deviance, tolerance = 1e-10)
    expect_equal(a$dispersion, b$dispersion, tolerance = 1e-10)

    design <- cbind(1, f$x[, keep])
    g <- suppressWarnings(velto_glm_fit(design, y, family = fams[[name]]))
    h <- suppressWarnings(velto_glm_fit(as.matrix(design), y, family = fams[[name]]))
    expect_equal(g$coefficients, h$coefficients, tolerance = 1e-10)
    expect_equal(g$deviance, h$deviance, tolerance = 1e-10)
    expect_identical(g$rank, h$rank)
    expect_equal(unname(g$qr$qr), unname(h$qr$qr), tolerance = 1e-8)
  }
})

test_that("a sparse x of the wrong size or with missing values is refused naming x", {
  skip_if_not_installed("Matrix")
  f <- sparse_fixture(n = 50, p = 4)
  y <- f$ys$binomial
  expect_error(velto_screen(f$x, y[-1]), "y has length 49 but x has 50 rows")
  expect_error(velto_fit(f$x, y[-1]), "y has length 49 but x has 50 rows")
  bad <- f$x
  bad@x[2] <- NA
  expect_error(velto_screen(bad, y), "^x has a missing value in column 'g1'")
  expect_error(velto_fit(bad, y), "^x has 1 stored value that is not finite")
  bad@x[2] <- Inf
  expect_error(velto_fit(bad, y), "the first, Inf, is at row")
  # Other sparse classes are read as a dgCMatrix.
  for (other in list(methods::as(f$x, "TsparseMatrix"), methods::as(f$x, "RsparseMatrix"),
                     f$x != 0)) {
    expect_equal(velto_screen(other, y)$slope,
                 velto_screen(as.matrix(other) + 0, y)$slope, tolerance = 1e-10)
  }
})
