# velto_screen(workers = ) on real workers: a multisession future plan and a
# PSOCK cluster on this machine, each of 2 processes.

# Each worker computes the null deviance with R's long double sums, which
# valgrind on the calling process emulates in double.
skip_if(under_valgrind(), "valgrind computes R's sums in double, the unwatched workers do not")

# Small data with unnamed columns (named by their place in the whole x, not
# in a worker's piece) and, for every family, a response it accepts.
worker_case <- function() {
  x <- sim_x(80, 23, seed = 3)
  set.seed(3)
  eta <- 0.5 * x[, 4]
  list(x = x, y = list(binomial = rbinom(80, 1, plogis(eta)),
                       poisson = rpois(80, exp(eta)),
                       gamma = rgamma(80, 2, 2 / exp(eta))))
}

# A worker hook that ends its own process on the range holding column `at`.
kill_at <- function(at) {
  hook <- function(first, last) if (first <= at && at <= last) tools::pskill(Sys.getpid())
  environment(hook) <- list2env(list(at = at), parent = globalenv())
  hook
}

test_that("a PSOCK cluster and a multisession plan give the one-process result", {
  skip_if_not_installed("future")
  case <- worker_case()
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  for (family in names(case$y)) {
    ref <- velto_screen(case$x, case$y[[family]], family)
    expect_identical(velto_screen(case$x, case$y[[family]], family, workers = cl),
                     ref, info = family)
  }
  frame <- as.data.frame(case$x)
  expect_identical(velto_screen(frame, case$y$binomial, workers = cl),
                   velto_screen(frame, case$y$binomial))
  # A given tol and maxiters reach the workers unchanged; the workers'
  # warnings arrive as one, naming their ranges.
  expect_warning(
    short <- velto_screen(case$x, case$y$gamma, "gamma", tol = 1e-9,
                          maxiters = 3, workers = cl),
    "^velto_screen: the workers warned:\n  columns 1-3: the fit of 3 columns did not converge")
  expect_identical(short, suppressWarnings(
    velto_screen(case$x, case$y$gamma, "gamma", tol = 1e-9, maxiters = 3)))
  # The user's cluster and plan are left as they were.
  expect_length(unlist(parallel::clusterEvalQ(cl, Sys.getpid())), 2L)
  expect_true(inherits(future::plan(), "sequential"))

  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  ref <- velto_screen(case$x, case$y$binomial)
  skip_if_not_installed("progressr")
  ticks <- 0L
  opts <- options(progressr.enable = TRUE)
  on.exit(options(opts), add = TRUE)
  progressr::with_progress(got <- withCallingHandlers(
    velto_screen(case$x, case$y$binomial, workers = "future"),
    progression = function(p) if (identical(p$type, "update")) ticks <<- ticks + 1L),
    handlers = progressr::handler_void())
  expect_identical(got, ref)
  # One progress step per range: 4 ranges for each of the 2 workers.
  expect_identical(ticks, 8L)
})

test_that("a lost worker is reported with its range, and a rerun completes the result", {
  skip_if_not_installed("future")
  case <- worker_case()
  y <- case$y$poisson
  ref <- velto_screen(case$x, y, "poisson")
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old))
  opts <- options(velto.worker_hook = kill_at(10))
  on.exit(options(opts), add = TRUE)
  expect_warning(s <- velto_screen(case$x, y, "poisson", workers = "future"),
                 "1 of 8 column ranges failed.*columns 10-12: the worker was lost")
  ranges <- attr(s, "ranges")
  expect_identical(ranges$status, c(rep("done", 3), "failed", rep("done", 4)))
  expect_identical(c(ranges$first[4], ranges$last[4]), c(10L, 12L))
  expect_true(all(is.na(s$slope[10:12])))
  expect_identical(s$column, ref$column)
  expect_identical(s[-(10:12), names(s)], ref[-(10:12), names(ref)])
  options(velto.worker_hook = NULL)
  expect_identical(velto_screen_resume(s, case$x, y, workers = "future"), ref)
  # A complete result is its own rerun.
  expect_identical(velto_screen_resume(ref, case$x, y), ref)

  # A node of a plain cluster that died before the call (the first, which
  # future gives the first range): the ranges go to the node that answers, a
  # warning names the dead one, and on the same cluster a rerun completes.
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl[2]), add = TRUE)
  pids <- unlist(parallel::clusterEvalQ(cl, Sys.getpid()))
  tools::pskill(pids[1])
  Sys.sleep(0.5)
  dead <- "^velto_screen: node 1 of the cluster \\(host localhost\\) does not answer .*its ranges go to the other nodes"
  expect_warning(got <- velto_screen(case$x, y, "poisson", workers = cl), dead)
  expect_identical(got, ref)
  expect_warning(got <- velto_screen_resume(s, case$x, y, workers = cl), dead)
  expect_identical(got, ref)
  expect_identical(velto_screen_resume(s, case$x, y), ref)
  expect_error(velto_screen_resume(s, case$x[, -1], y),
               "x has 22 screened columns, not the 23 columns")
})

test_that("workers that are not a cluster or \"future\" give clear errors", {
  case <- worker_case()
  for (bad in list(2, "multisession", list(1, 2), TRUE)) {
    expect_error(velto_screen(case$x, case$y$binomial, workers = bad),
                 "workers must be NULL \\(this process\\), a cluster", info = class(bad))
  }
  expect_error(velto_screen_resume(list(1), case$x, case$y$binomial),
               "result must be the data frame returned by velto_screen")
})

test_that("workers without the future package installed say what is missing", {
  # A library holding velto and Rcpp only, for a child process that can then
  # find no future.
  lib <- tempfile("lib")
  dir.create(lib)
  on.exit(unlink(lib, recursive = TRUE))
  for (pkg in c("velto", "Rcpp")) file.symlink(find.package(pkg), file.path(lib, pkg))
  script <- paste(
    "r <- tryCatch(velto::velto_screen(matrix(rnorm(30), 10), rep(0:1, 5), workers = 'future'),",
    "error = function(e) conditionMessage(e)); cat(r, requireNamespace('future', quietly = TRUE))")
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(script)),
                 env = c(paste0("R_LIBS=", lib), paste0("R_LIBS_USER=", lib),
                         paste0("R_LIBS_SITE=", lib)),
                 stdout = TRUE, stderr = TRUE)
  expect_match(paste(out, collapse = " "),
               "needs the package 'future'; install it with install.packages\\(\"future\"\\). FALSE")
})

test_that("file-backed matrices reach the workers as their files, with row and column subsets", {
  skip_if_not_installed("future")
  case <- worker_case()
  y <- case$y$binomial
  rows <- seq(2, 80, by = 2)
  cols <- c(20:23, 1:9)
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  ref <- velto_screen(case$x, y[rows], ind.row = rows, ind.col = cols)
  expect_identical(velto_screen(case$x, y[rows], ind.row = rows, ind.col = cols,
                                workers = cl), ref)
  inputs <- list()
  if (requireNamespace("bigstatsr", quietly = TRUE)) {
    inputs$FBM <- bigstatsr::as_FBM(case$x, backingfile = tempfile())
  }
  if (requireNamespace("bigmemory", quietly = TRUE)) {
    inputs$big.matrix <- bigmemory::as.big.matrix(
      case$x, backingfile = "x.bin", backingpath = tempdir(),
      descriptorfile = "x.desc")
  }
  skip_if(!length(inputs), "neither bigstatsr nor bigmemory is installed")
  for (kind in names(inputs)) {
    expect_identical(velto_screen(inputs[[kind]], y[rows], ind.row = rows,
                                  ind.col = cols, workers = cl), ref, info = kind)
    expect_identical(velto_screen(inputs[[kind]], y, workers = cl),
                     velto_screen(case$x, y), info = kind)
  }
})
