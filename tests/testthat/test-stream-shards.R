# Row shards of a file-backed design over real workers: a PSOCK cluster of
# up to three processes on this machine.
skip_if(under_valgrind(), "worker processes are not watched by valgrind and slow it down")

shard_case <- function(n = 1200) {
  set.seed(21)
  x <- cbind(rnorm(n), rbinom(n, 1, 0.3), runif(n))
  x <- cbind(x, x[, 1] - x[, 2])  # aliased
  list(x = x, n = n, w = runif(n, 0.5, 2), off = rnorm(n, sd = 0.1),
       y = rpois(n, exp(0.4 + 0.3 * x[, 1] - 0.2 * x[, 2])))
}

test_that("a fixed layout of shards gives the same fit on 1, 2 and 3 workers", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("future")
  d <- shard_case()
  X <- bigstatsr::FBM(d$n, ncol(d$x), init = d$x)
  cl <- parallel::makePSOCKcluster(3)
  on.exit(parallel::stopCluster(cl))
  fits <- lapply(1:3, function(k) {
    suppressWarnings(velto_fit(X, d$y, poisson(), weights = d$w, offset = d$off,
                               workers = cl[seq_len(k)], shards = 5))
  })
  for (k in 2:3) {
    expect_identical(fits[[k]]$coefficients, fits[[1]]$coefficients)
    expect_identical(fits[[k]]$vcov, fits[[1]]$vcov)
    expect_identical(fits[[k]]$deviance, fits[[1]]$deviance)
    expect_identical(fits[[k]]$fitted.values, fits[[1]]$fitted.values)
  }
  expect_identical(fits[[3]]$shards$workers, 3L)
  # "future": the current plan's workers (here this process) read the same
  # shards.
  old <- future::plan(future::sequential)
  in_plan <- suppressWarnings(velto_fit(X, d$y, poisson(), weights = d$w, offset = d$off,
                                        workers = "future", shards = 5))
  future::plan(old)
  expect_identical(in_plan$coefficients, fits[[1]]$coefficients)
  # The one-process streamed fit, to rounding.
  one <- suppressWarnings(velto_fit(X, d$y, poisson(), weights = d$w, offset = d$off))
  expect_equal(fits[[1]]$coefficients, one$coefficients, tolerance = 1e-10)
  expect_equal(vcov(fits[[1]]), vcov(one), tolerance = 1e-9)
  expect_equal(fits[[1]]$null.deviance, one$null.deviance, tolerance = 1e-10)
  expect_equal(fits[[1]]$aic, one$aic, tolerance = 1e-10)
  # Only the p x p sums travel each step.
  expect_lt(sum(fits[[1]]$shards$bytes_per_round), 20000)

  # velto_glm_fit's sharded fit, against its in-memory fit.
  design <- cbind(1, d$x)
  X1 <- bigstatsr::FBM(d$n, ncol(design), init = design)
  mem <- velto_glm_fit(design, d$y, weights = d$w, offset = d$off, family = poisson())
  shard <- velto_glm_fit(X1, d$y, weights = d$w, offset = d$off, family = poisson(),
                         workers = cl, shards = 4)
  expect_s3_class(shard, "velto_stream_fit")
  expect_equal(unname(shard$coefficients), unname(mem$coefficients), tolerance = 1e-10)
  expect_equal(shard$deviance, mem$deviance, tolerance = 1e-10)
  expect_identical(shard$iter, mem$iter)

  expect_error(velto_fit(d$x, d$y, poisson(), workers = cl),
               "workers takes a file-backed x")
  expect_error(velto_fit(X, d$y, poisson(), workers = cl, shards = 0),
               "shards must be a whole number from 1 to the number of rows \\(1200\\), not 0")
})

test_that("a worker that dies mid-fit stops it with an error naming the worker", {
  skip_if_not_installed("bigstatsr")
  skip_if_not_installed("future")
  d <- shard_case(600)
  X <- bigstatsr::FBM(d$n, ncol(d$x), init = d$x)
  cl <- parallel::makePSOCKcluster(2)
  # The dead node's connection is closed by hand: stopCluster cannot reach it.
  on.exit({
    try(parallel::stopCluster(cl[1]), silent = TRUE)
    try(close(cl[[2]]$con), silent = TRUE)
  })
  # The worker of the last shard ends its own process at the third step.
  hook <- function(shards, round) if (round == 3 && any(shards$last == 600)) tools::pskill(Sys.getpid())
  environment(hook) <- globalenv()
  opts <- options(velto.shard_hook = hook)
  on.exit(options(opts), add = TRUE)
  fit <- NULL
  expect_error(fit <- velto_fit(X, d$y, poisson(), workers = cl, shards = 2),
               "the sharded fit stopped; no result is returned: worker 2 of 2 \\(rows 301-600\\) failed")
  expect_null(fit)
  expect_true(inherits(future::plan(), "sequential"))
})
