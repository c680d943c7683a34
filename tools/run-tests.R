# Runs the test suite against the installed velto and ends with the line
# "N passed, N failed"; exits non-zero on any failure.
library(testthat)
options(testthat.progress.max_fails = Inf)
res <- test_dir("tests/testthat", package = "velto", load_package = "installed",
                reporter = ProgressReporter$new(show_praise = FALSE),
                stop_on_failure = FALSE)
df <- as.data.frame(res)
passed <- sum(df$passed)
failed <- sum(df$failed) + sum(df$error)
skipped <- sum(df$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1L else 0L)
