# A long fit stops soon after Ctrl-C or an expired time limit, in a child R
# process: logistic fits of n = 120,000 and p = 320 one after another (about
# 8 s each on one core, each step over a second, but under a second on many
# idle cores), interrupted 1 s in. The bounds are generous: they hold on a
# busy machine and fail only when the fit waits for the end of its native
# loop. Afterwards a small fit gives the answer it gave before.

interrupt_child <- function(out, ready) {
  suppressPackageStartupMessages(library(velto))
  set.seed(1)
  xs <- cbind(1, matrix(rnorm(4000), 1000))
  ys <- rbinom(1000, 1, 0.4)
  parts <- c("coefficients", "deviance", "fitted.values", "qr", "iter", "weights")
  before <- velto_glm_fit(xs, ys, family = binomial())[parts]
  n <- 1.2e5
  p <- 320
  x <- matrix(rnorm(n * p), n)
  y <- rbinom(n, 1, 0.5)
  fit <- function() velto_glm_fit(x, y, family = binomial())
  writeLines(as.character(Sys.getpid()), ready)
  # The fits repeat: on many cores one may end before the signal comes.
  interrupted <- tryCatch(repeat fit(), interrupt = function(e) "interrupted")
  stopped <- Sys.time()
  start <- Sys.time()
  limited <- tryCatch({
    setTimeLimit(elapsed = 1, transient = TRUE)
    repeat fit()
  }, error = conditionMessage)
  setTimeLimit()
  limit_stop <- as.double(difftime(Sys.time(), start, units = "secs"))
  after <- velto_glm_fit(xs, ys, family = binomial())[parts]
  saveRDS(list(interrupted = interrupted, stopped = stopped, limited = limited,
               limit_stop = limit_stop, same = identical(before, after)),
          paste0(out, ".part"))
  file.rename(paste0(out, ".part"), out)
}

test_that("a long fit stops at Ctrl-C and at a time limit, and the next fit is the same", {
  out <- tempfile(fileext = ".rds")
  ready <- tempfile()
  script <- tempfile(fileext = ".R")
  log <- tempfile(fileext = ".log")
  on.exit(unlink(c(out, ready, script, log)))
  cat(paste0("interrupt_child <- ", paste(deparse(interrupt_child), collapse = "\n")),
      sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
      sprintf("interrupt_child('%s', '%s')", out, ready),
      file = script, sep = "\n")
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
          stdout = log, stderr = log, wait = FALSE)
  waited <- 0
  while (!(file.exists(ready) && length(readLines(ready)) == 1L) && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  expect_true(file.exists(ready))
  pid <- as.integer(readLines(ready))
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(pid, tools::SIGINT)
  waited <- 0
  while (!file.exists(out) && waited < 120) {
    Sys.sleep(0.1)
    waited <- waited + 0.1
  }
  if (!file.exists(out)) {
    tools::pskill(pid)
    fail(paste(c("the child wrote no result; it printed:", readLines(log)), collapse = "\n"))
  } else {
    r <- readRDS(out)
    expect_identical(r$interrupted, "interrupted")
    expect_lt(as.double(difftime(r$stopped, sent, units = "secs")), 2.5)
    expect_match(r$limited, "reached elapsed time limit")
    expect_lt(r$limit_stop, 3.5)
    expect_true(r$same)
  }
})
