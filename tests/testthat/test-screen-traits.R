# velto_screen() of several traits at once: a matrix y, a trait per column,
# gives each trait's rows of one call per trait, the variants in order and
# each variant's traits together.

traits_y <- function(family, n) {
  set.seed(11)
  draw <- switch(family, binomial = function() rbinom(n, 1, 0.4),
                 poisson = function() rpois(n, 2), gaussian = function() rnorm(n))
  cbind(a = draw(), b = draw(), c = draw())
}

columns <- function(frame) stats::setNames(lapply(names(frame), function(nm) frame[[nm]]),
                                           names(frame))

# One call per trait, bound as the several-trait call binds them.
per_trait <- function(x, y, ...) {
  frames <- lapply(colnames(y), function(t) {
    f <- velto_screen(x, y[, t], ...)
    f <- data.frame(column = f$column, trait = t, f[-1L], stringsAsFactors = FALSE)
    f$.at <- seq_len(nrow(f))
    f
  })
  out <- do.call(rbind, frames)
  out <- out[order(out$.at, match(out$trait, colnames(y))), , drop = FALSE]
  out$.at <- NULL
  rownames(out) <- NULL
  out
}

test_that("several traits give one call per trait's rows, by every route and input", {
  n <- 120
  x <- sim_x(n, 7)
  z <- data.frame(age = rnorm(n))
  inputs <- list(matrix = x)
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    inputs$fbm <- bigstatsr::as_FBM(x, backingfile = tempfile())
    G <- bigstatsr::FBM.code256(n, 7, code = c(0, 1, 2, rep(NA, 253)),
                                backingfile = tempfile())
    G[] <- as.raw(sample(0:2, n * 7, TRUE))
    inputs$code256 <- G
  }
  cases <- expand.grid(family = c("binomial", "poisson", "gaussian"),
                       route = c("unadjusted", "adjusted"), stringsAsFactors = FALSE)
  for (input in names(inputs)) {
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      y <- traits_y(cs$family, n)
      args <- list(family = cs$family)
      if (cs$route == "adjusted") args <- c(args, list(covariates = z, test = "wald"))
      label <- paste(input, cs$family, cs$route)
      got <- do.call(velto_screen, c(list(inputs[[input]], y), args))
      want <- do.call(per_trait, c(list(inputs[[input]], y), args))
      expect_identical(columns(got), columns(want), label = label)
      expect_identical(names(attr(got, "traits")), colnames(y), label = label)
    }
  }
})

test_that("a trait's missing values drop its rows only", {
  n <- 100
  x <- sim_x(n, 5)
  y <- traits_y("binomial", n)
  y[c(3, 40), "b"] <- NA
  ok <- !is.na(y[, "b"])
  got <- velto_screen(x, y)
  b <- got[got$trait == "b", ]
  one <- velto_screen(x[ok, ], y[ok, "b"])
  expect_identical(b$statistic, one$statistic)
  expect_identical(got$statistic[got$trait == "a"], velto_screen(x, y[, "a"])$statistic)
  expect_identical(attr(got, "traits")$b$nobs, sum(ok))
  z <- data.frame(age = rnorm(n))
  got <- velto_screen(x, y, covariates = z, test = "score")
  expect_identical(got$statistic[got$trait == "b"],
                   velto_screen(x, y[, "b"], covariates = z, test = "score")$statistic)
  expect_identical(attr(got, "traits")$b$dropped, 2L)
})

test_that("a matrix of traits with the wrong rows or with workers is refused", {
  x <- sim_x(30, 3)
  y <- traits_y("binomial", 30)
  expect_error(velto_screen(x, y[-1, ]), "y has 29 rows but x has 30 rows")
  expect_error(velto_screen(x, y, ind.row = 1:20), "y has 30 rows but x has 20 rows")
  expect_error(velto_screen(x, y, workers = "future"), "several traits at once")
  # Unnamed columns are no traits, nor are two for binomial (glm's
  # cbind(successes, failures)): refused as before.
  expect_error(velto_screen(x, unname(y)), "^y must be a numeric, integer or logical vector")
  expect_error(velto_screen(x, y[, 1:2]), "^y must be a numeric, integer or logical vector")
  expect_identical(unique(velto_screen(x, y[, 1:2], "poisson")$trait), c("a", "b"))
})

test_that("a missing value in x is refused as one trait's call refuses it", {
  x <- sim_x(30, 3)
  x[4, 2] <- NA
  y <- traits_y("binomial", 30)
  one <- tryCatch(velto_screen(x, y[, 1]), error = conditionMessage)
  expect_match(one, "row 4")
  expect_error(velto_screen(x, y), one, fixed = TRUE)
  # Read through a row index, the column loop names the column.
  expect_error(velto_screen(x, y, ind.row = 1:30), "column 'x2', row 4")
})
