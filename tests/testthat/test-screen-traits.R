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

# One call per trait, bound as the several-trait call binds them; a keyed
# data frame's trait goes with its ids (`ids`, the names of its id columns).
per_trait <- function(x, y, ..., ids = NULL) {
  traits <- setdiff(colnames(y), ids)
  frames <- lapply(traits, function(t) {
    f <- velto_screen(x, if (is.data.frame(y)) y[c(ids, t)] else y[, t], ...)
    f <- data.frame(column = f$column, trait = t, f[-1L], stringsAsFactors = FALSE)
    f$.at <- seq_len(nrow(f))
    f
  })
  out <- do.call(rbind, frames)
  out <- out[order(out$.at, match(out$trait, traits)), , drop = FALSE]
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
      # Gaussian traits share their sums (see the test below).
      if (cs$family == "gaussian") {
        expect_equal(columns(got), columns(want), tolerance = 1e-10, label = label)
      } else {
        expect_identical(columns(got), columns(want), label = label)
      }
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

# The attributes that differ by trait, as one call per trait gives them.
trait_attributes <- function(x, y, ..., ids = NULL) {
  traits <- setdiff(colnames(y), ids)
  stats::setNames(lapply(traits, function(t) {
    f <- velto_screen(x, if (is.data.frame(y)) y[c(ids, t)] else y[, t], ...)
    attributes(f)[c("nobs", "dropped", "tol")]
  }), traits)
}

test_that("several traits from PLINK files, by id, filtered and on workers are one call per trait", {
  set.seed(5)
  n <- 41
  m <- 9
  g <- matrix(rbinom(n * m, 2, rep(c(0.1, 0.3, 0.7, 0.04), length.out = m)), n, m)
  g[sample.int(n * m, 12)] <- NA
  prefix <- tempfile("traits")
  fam <- data.frame(fid = paste0("f", 1:n), iid = paste0("i", 1:n), father = 0L,
                    mother = 0L, sex = 0L, pheno = -9L)
  write_plink(prefix, g, fam = fam)
  bed <- velto_bed(prefix)
  x <- g
  rownames(x) <- paste0("s", 1:n)
  draw <- list(binomial = function() rbinom(n, 1, 0.4), gaussian = function() rnorm(n))
  keyed <- function(family, key) {
    y <- data.frame(key, a = draw[[family]](), b = draw[[family]](),
                    c = draw[[family]]())
    y$b[c(2, 17)] <- NA
    y$c[5] <- NA
    y[c(n:4, 1), ]  # shuffled; two samples absent
  }
  z_bed <- data.frame(IID = fam$iid, FID = fam$fid, pc = rnorm(n))[n:1, ]
  z_x <- data.frame(pc = rnorm(n), row.names = rownames(x))
  ids_bed <- data.frame(FID = fam$fid, IID = fam$iid)
  ids_x <- data.frame(row.names = rownames(x))
  complete_x <- x
  complete_x[is.na(complete_x)] <- 1
  traits_mat <- cbind(a = draw$binomial(), b = draw$binomial(), c = draw$binomial())
  traits_mat[3, "b"] <- NA
  cases <- list(
    list(x = bed, y = keyed("binomial", ids_bed), ids = c("FID", "IID"),
         args = list(missing = "omit")),
    list(x = bed, y = keyed("gaussian", ids_bed), ids = c("FID", "IID"),
         args = list(family = "gaussian", covariates = z_bed, test = "wald",
                     missing = "omit")),
    list(x = bed, y = keyed("binomial", ids_bed), ids = c("FID", "IID"),
         args = list(covariates = z_bed, test = "score", missing = "mean",
                     maf = 0.1, geno = 0.05)),
    list(x = x, y = keyed("binomial", ids_x), ids = character(),
         args = list(covariates = z_x, test = "lrt", missing = "omit")),
    list(x = complete_x, y = traits_mat, args = list(maf = 0.1)),
    list(x = x, y = traits_mat, args = list(covariates = z_x$pc, missing = "omit",
                                            geno = 0.05)))
  workers <- !under_valgrind() && requireNamespace("future", quietly = TRUE)
  if (workers) {
    cl <- parallel::makePSOCKcluster(2)
    on.exit(parallel::stopCluster(cl))
  }
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    args <- c(list(cs$x, cs$y), cs$args)
    want <- do.call(per_trait, c(args, list(ids = cs$ids)))
    attrs <- do.call(trait_attributes, c(args, list(ids = cs$ids)))
    got <- do.call(velto_screen, args)
    expect_identical(columns(got), columns(want), label = paste("case", i))
    expect_identical(lapply(attr(got, "traits"), `[`, c("nobs", "dropped", "tol")),
                     attrs, label = paste("case", i, "attributes"))
    if (workers) {
      on <- do.call(velto_screen, c(args, list(workers = cl)))
      expect_identical(on, got, label = paste("case", i, "on workers"))
    }
  }
})

test_that("traits with their own missing values, read in one pass, are one call per trait", {
  n <- 80
  g <- matrix(rbinom(n * 8, 2, 0.3), n, 8, dimnames = list(NULL, paste0("v", 1:8)))
  g[-(1:4), 6] <- 1  # constant on the rows of trait b only
  holed <- g
  holed[cbind(c(5, 30, 31, 60), c(1, 2, 2, 7))] <- NA
  z <- data.frame(pc = rnorm(n))
  z$pc[12] <- NA
  settings <- list(unadjusted = list(),
                   wald = list(covariates = z, test = "wald", missing = "omit"),
                   score = list(covariates = z, test = "score", missing = "mean"),
                   lrt = list(covariates = z, test = "lrt", missing = "omit"))
  inputs <- list(matrix = function(x) x)
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    inputs$code256 <- function(x) {
      G <- bigstatsr::FBM.code256(n, ncol(x), code = c(0, 1, 2, rep(NA, 253)),
                                  backingfile = tempfile())
      G[] <- as.raw(ifelse(is.na(x), 3L, x))
      G
    }
  }
  for (family in c("binomial", "poisson", "gaussian")) {
    y <- traits_y(family, n)
    y[1:4, "b"] <- NA
    y[c(9, 70), "c"] <- NA
    for (setting in names(settings)) {
      args <- c(list(family = family), settings[[setting]])
      for (input in names(inputs)) {
        x <- inputs[[input]](if (setting == "unadjusted") g else holed)
        got <- do.call(velto_screen, c(list(x, y), args))
        want <- lapply(colnames(y), function(t) {
          ok <- !is.na(y[, t])
          own <- args
          if (!is.null(own$covariates)) own$covariates <- own$covariates[ok, , drop = FALSE]
          do.call(velto_screen, c(list(x, y[ok, t], ind.row = which(ok)), own))
        })
        label <- paste(family, setting, input)
        for (t in seq_along(want)) {
          expect_identical(columns(got[got$trait == colnames(y)[t], -2L]),
                           columns(want[[t]]), label = paste(label, colnames(y)[t]))
        }
      }
    }
  }
})

test_that("gaussian traits on shared rows, fitted from shared sums, are one call per trait", {
  n <- 90
  set.seed(21)
  z <- data.frame(a = rnorm(n), b = rnorm(n))
  x <- cbind(matrix(rbinom(n * 6, 2, 0.3), n, 6),
             near = z$a + 1e-7 * rnorm(n),  # close to the covariates' span
             aliased = 2 * z$b - 1, large = 1e6 + rnorm(n))
  colnames(x)[1:6] <- paste0("v", 1:6)
  holed <- x
  holed[c(3, 50), 2] <- NA
  y <- cbind(a = rnorm(n, 10), b = rnorm(n, -3, 5), c = rnorm(n) + x[, 1])
  settings <- list(list(), list(covariates = z, test = "lrt"),
                   list(covariates = z, test = "wald", missing = "omit"),
                   list(covariates = z, test = "score", missing = "mean"))
  for (args in settings) {
    xs <- if (length(args$missing)) holed else x[, -8]  # unadjusted: no aliased column
    got <- suppressWarnings(do.call(velto_screen, c(list(xs, y, "gaussian"), args)))
    want <- suppressWarnings(do.call(per_trait, c(list(xs, y, "gaussian"), args)))
    label <- paste(names(args), args, collapse = " ")
    expect_equal(columns(got), columns(want), tolerance = 1e-10, label = label)
    expect_identical(is.na(got$statistic), is.na(want$statistic), label = label)
  }
  # The shared sums are the same on any team.
  expect_identical(velto_screen(x, y, "gaussian", covariates = z, threads = 3),
                   velto_screen(x, y, "gaussian", covariates = z, parallel = FALSE))
  expect_identical(velto_screen(x[, -8], y, "gaussian", threads = 3),
                   velto_screen(x[, -8], y, "gaussian", parallel = FALSE))
  # The first trait's slope of v1, as lm() has it.
  got <- velto_screen(x[, 1:2], y, "gaussian", covariates = z, test = "wald")
  fit <- summary(lm(y[, "c"] ~ z$a + z$b + x[, 1]))$coefficients
  expect_equal(got$estimate[got$trait == "c"][1], fit[4, 1], tolerance = 1e-10)
  expect_equal(got$std.error[got$trait == "c"][1], fit[4, 2], tolerance = 1e-10)
})

test_that("a matrix of traits with the wrong rows is refused", {
  x <- sim_x(30, 3)
  y <- traits_y("binomial", 30)
  expect_error(velto_screen(x, y[-1, ]), "y has 29 rows but x has 30 rows")
  expect_error(velto_screen(x, y, ind.row = 1:20), "y has 30 rows but x has 20 rows")
  expect_error(velto_screen(x, y, maf = 0.1, ind.row = 1:20), "y has 30 rows but x has 20 rows")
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
