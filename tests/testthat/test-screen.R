# velto_screen against one glm and anova per column, and its blocks.

# The screening as users write it with glm: per column, the coefficients,
# deviance, dispersion, and anova's test against the intercept-only model.
glm_anova_screen <- function(x, y, family) {
  test <- if (family$family == "Gamma") "F" else "Chisq"
  t(vapply(seq_len(ncol(x)), function(j) {
    g <- glm(y ~ x[, j], family = family,
             control = list(epsilon = 1e-14, maxit = 200))
    a <- anova(g, test = test)
    c(coef(g), deviance(g), summary(g)$dispersion,
      if (test == "F") a$F[2] else a$Deviance[2], a[2, ncol(a)])
  }, numeric(6)))
}

# Each family's data set, with more columns than the fit uses so that the
# screening has something to rank.
screen_case <- function(name) {
  case <- family_cases()[[name]]
  set.seed(7)
  case$x$noise <- rnorm(nrow(case$x))
  case
}

test_that("the screening frame matches glm and anova for every family, serial or threaded", {
  for (name in names(family_cases())) {
    case <- screen_case(name)
    s <- velto_screen(case$x, case$y, name, parallel = TRUE)
    expect_identical(velto_screen(case$x, case$y, name, parallel = FALSE), s, info = name)
    ref <- glm_anova_screen(as.matrix(case$x), case$y, case$glm_family)
    cols <- c("column", "intercept", "slope", "deviance",
              if (name == "gamma") "dispersion", "statistic", "p.value",
              "log10p", "iterations", "converged")
    expect_identical(names(s), cols)
    expect_identical(s$column, names(case$x))
    # Each column converges to glm's maximum; the defaults leave under 1e-6.
    expect_equal(s$intercept, ref[, 1], tolerance = 1e-6, info = name)
    expect_equal(s$slope, ref[, 2], tolerance = 1e-6, info = name)
    expect_equal(s$deviance, ref[, 3], tolerance = 1e-8, info = name)
    if (name == "gamma") expect_equal(s$dispersion, ref[, 4], tolerance = 1e-6)
    # The statistic is a difference of deviances; relative to it the error
    # of each deviance grows by their ratio.
    expect_equal(s$statistic, ref[, 5], tolerance = 1e-6, info = name)
    expect_equal(s$p.value, ref[, 6], tolerance = 1e-5, info = name)
    expect_equal(attr(s, "nobs"), length(case$y))
  }
})

test_that("inputs of every kind give the same frame, named as glm names them", {
  case <- screen_case("binomial")
  m <- as.matrix(case$x)
  ref <- velto_screen(case$x, case$y)
  expect_identical(velto_screen(m, case$y), ref)
  expect_identical(velto_screen(m, factor(case$y)), ref)
  expect_identical(velto_screen(m, case$y == 1), ref)
  expect_identical(velto_screen(unname(m), case$y)$column, paste0("x", 1:5))
})

test_that("blocks give exactly the one-call result, and run in column order", {
  set.seed(2)
  x <- sim_x(60, 23)
  y <- rbinom(60, 1, plogis(x[, 5]))
  ref <- velto_screen(x, y)
  seen <- integer()
  withr_opts <- options(velto.block_columns = 5,
                        velto.block_hook = function(k, blocks) seen <<- c(seen, k, blocks))
  on.exit(options(withr_opts))
  expect_identical(velto_screen(x, y), ref)
  expect_identical(seen, c(rbind(1:5, 5L)))
})

test_that("an interrupt between blocks stops the screening cleanly", {
  set.seed(2)
  x <- sim_x(60, 40)
  y <- rbinom(60, 1, plogis(x[, 5]))
  done <- integer()
  old <- options(velto.block_columns = 4, velto.progress = TRUE,
                 velto.block_hook = function(k, blocks) {
                   done <<- c(done, k)
                   if (k == 3) signalCondition(structure(
                     class = c("interrupt", "condition"),
                     list(message = "interrupt", call = NULL)))
                 })
  on.exit(options(old))
  out <- capture.output(res <- tryCatch(velto_screen(x, y),
                                        interrupt = function(e) "stopped"))
  expect_identical(res, "stopped")
  expect_identical(done, 1:3)
  # The bar was drawn to block 3 of 10 and closed (its final newline).
  expect_match(paste(out, collapse = ""), "30%")
  expect_false(any(grepl("100%", out)))
  # A later call runs normally.
  options(velto.block_hook = NULL, velto.progress = FALSE)
  expect_identical(nrow(velto_screen(x, y)), 40L)
})

test_that("the progress bar shows the blocks when asked, and is silent otherwise", {
  set.seed(2)
  x <- sim_x(60, 12)
  y <- rbinom(60, 1, 0.5)
  old <- options(velto.block_columns = 3, velto.progress = TRUE)
  on.exit(options(old))
  out <- paste(capture.output(s <- velto_screen(x, y)), collapse = "")
  expect_match(out, "|=+| 100%")
  options(velto.progress = FALSE)
  expect_identical(capture.output(s <- velto_screen(x, y)), character())
})
