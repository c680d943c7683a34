# The adjusted screening on every input velto_screen reads: bigstatsr's FBM
# and FBM.code256, bigmemory's big.matrix, row and column subsets, and
# workers, each against the same numbers as an R matrix in one process.

# Genotypes 0/1/2 with a few missing (NA_integer_), covariates with a
# factor and a missing value, and a binomial response missing in one row:
# the rows x is read on are the complete rows of y and the covariates.
adjusted_input_case <- function(n = 120, p = 9, seed = 11) {
  set.seed(seed)
  g <- matrix(sample(0:2, n * p, TRUE, prob = c(0.5, 0.35, 0.15)), n, p)
  na <- cbind(c(4, 9, 60, 61), c(2, 2, 5, 7))
  cov <- data.frame(age = rnorm(n, 50, 10), batch = factor(rep(1:3, length.out = n)))
  y <- rbinom(n, 1, plogis(0.6 * g[, 3] + 0.03 * (cov$age - 50)))
  cov$age[17] <- NA
  y[30] <- NA
  gm <- g
  gm[na] <- NA
  list(g = g, gm = gm, na = na, cov = cov, y = y)
}

test_that("an FBM, an FBM.code256 with missing genotypes and a big.matrix give the R matrix's rows", {
  skip_if_not_installed("bigstatsr")
  case <- adjusted_input_case()
  X <- bigstatsr::as_FBM(case$g, backingfile = tempfile())
  codes <- case$g
  codes[case$na] <- 3L
  G <- bigstatsr::FBM.code256(nrow(codes), ncol(codes), code = c(0, 1, 2, rep(NA, 253)),
                              backingfile = tempfile())
  G[] <- as.raw(codes)
  inputs <- list(FBM = list(x = X, ref = case$g, missing = "fail"))
  if (requireNamespace("bigmemory", quietly = TRUE)) {
    old <- options(bigmemory.typecast.warning = FALSE)
    on.exit(options(old))
    inputs$big.matrix <- list(x = bigmemory::as.big.matrix(case$g, type = "char"),
                              ref = case$g, missing = "fail")
  }
  for (missing in c("omit", "mean")) {
    inputs[[paste("code256", missing)]] <- list(x = G, ref = case$gm, missing = missing)
  }
  for (kind in names(inputs)) {
    input <- inputs[[kind]]
    for (test in c("lrt", "wald", "score")) {
      expect_identical(
        velto_screen(input$x, case$y, covariates = case$cov, test = test,
                     missing = input$missing),
        velto_screen(input$ref, case$y, covariates = case$cov, test = test,
                     missing = input$missing),
        info = paste(kind, test))
    }
  }
  # Refused as for the R matrix, with x's row; an infinite value likewise.
  expect_error(velto_screen(G, case$y, covariates = case$cov),
               "x has missing values; the first is in column 'x2', row 4", fixed = TRUE)
  F <- bigstatsr::FBM(nrow(case$g), ncol(case$g), init = case$g, backingfile = tempfile())
  F[33, 6] <- Inf
  expect_error(velto_screen(F, case$y, covariates = case$cov, test = "score"),
               "x has a non-finite value (Inf) in column 'x6', row 33", fixed = TRUE)
})

test_that("ind.row and ind.col compose with the complete rows of y and the covariates", {
  skip_if_not_installed("bigstatsr")
  case <- adjusted_input_case()
  rows <- c(120:61, 1:40)
  cols <- c(7L, 2L, 5L, 2L)
  y <- case$y[rows]
  cov <- case$cov[rows, ]
  sub <- case$gm[rows, cols]
  colnames(sub) <- paste0("x", cols)
  G <- bigstatsr::FBM(nrow(case$gm), ncol(case$gm), init = case$gm,
                      backingfile = tempfile())
  for (test in c("lrt", "wald", "score")) {
    ref <- velto_screen(sub, y, covariates = cov, test = test, missing = "omit")
    for (x in list(case$gm, G)) {
      expect_identical(velto_screen(x, y, covariates = cov, test = test, missing = "omit",
                                    ind.row = rows, ind.col = cols), ref, info = test)
    }
  }
  expect_identical(attr(ref, "dropped"), 2L)
  # The row is x's own, not its place (the 60th) among ind.row.
  expect_error(velto_screen(G, y, covariates = cov, ind.row = rows, ind.col = cols),
               "the first is in column 'x7', row 61", fixed = TRUE)
  expect_error(velto_screen(G, case$y, covariates = case$cov, ind.row = rows),
               "y has length 120 but x has 100 rows", fixed = TRUE)
  expect_error(velto_screen(G, y, covariates = case$cov, ind.row = rows),
               "covariates has 120 rows but x has 100", fixed = TRUE)
})

test_that("workers with covariates give the one-process result", {
  skip_if_not_installed("future")
  case <- adjusted_input_case(n = 80, p = 11)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  for (test in c("lrt", "wald", "score")) {
    expect_identical(
      velto_screen(case$gm, case$y, covariates = case$cov, test = test,
                   missing = "omit", workers = cl),
      velto_screen(case$gm, case$y, covariates = case$cov, test = test,
                   missing = "omit"),
      info = test)
  }
  # The test alone makes a screening adjusted (for the intercept only).
  expect_identical(velto_screen(case$g, case$y, "binomial", test = "wald", workers = cl),
                   velto_screen(case$g, case$y, "binomial", test = "wald"))
  skip_if_not_installed("bigstatsr")
  X <- bigstatsr::as_FBM(case$g, backingfile = tempfile())
  rows <- seq(80, 2, by = -2)
  expect_identical(
    velto_screen(X, case$y[rows], covariates = case$cov[rows, ], ind.row = rows,
                 ind.col = c(9:11, 1:4), workers = cl),
    velto_screen(case$g, case$y[rows], covariates = case$cov[rows, ], ind.row = rows,
                 ind.col = c(9:11, 1:4)))
})
