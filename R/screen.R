#' Screen the columns of a matrix, one small model per column
#'
#' For every column of `x` separately, fits the model of `y` on an intercept
#' and that column alone, and tests it against the intercept-only model. The
#' result ranks thousands to millions of columns: sort it by `p.value`, or
#' pass that column to [stats::p.adjust()].
#'
#' @inheritParams velto_fit
#' @param x The predictors to screen: a numeric, integer or logical matrix or
#'   a data frame of such columns, without missing values (every column is
#'   tested on the same rows). Unnamed columns are called `x1`, `x2`, ...
#' @param tol The convergence tolerance of every column's fit, or `NULL` for
#'   the family's default (see Details).
#' @param maxiters The largest number of solves per column, the first
#'   included.
#' @param parallel `TRUE` to spread the columns over OpenMP threads, `FALSE`
#'   to fit them on the calling thread. The results are the same, except for
#'   gamma (see Threads).
#' @param covariates `NULL`, or the covariates every column's model adjusts for: a numeric matrix or a data frame (factors expanded as `model.matrix` does); see "Covariates and tests".
#' @param test The test of each column: `"lrt"` (likelihood ratio), `"wald"` or `"score"`.
#' @param missing What a missing value in x does: `"fail"` (an error), `"omit"` (that column's rows with one are dropped) or `"mean"` (replaced by the column's mean).
#' @param firth Firth's penalised likelihood for binomial columns: `"fallback"` (where a column's fit separates), `"never"` or `"always"`.
#'
#' @details
#' **The tests.** For binomial and Poisson the statistic is the drop in
#' deviance from the intercept-only model, referred to a chi-squared
#' distribution on 1 degree of freedom, as `anova(fit, test = "Chisq")` does.
#' For Gamma it is that drop divided by the column's own dispersion (Pearson
#' statistic over n - 2), referred to an F distribution on 1 and n - 2
#' degrees of freedom, as `anova(fit, test = "F")` does. A column that cannot
#' be fitted (constant, for instance) gives `NaN` or meaningless values in
#' its row only.
#'
#' **Stopping rules and defaults.** A column's fit stops when
#' \tabular{lll}{
#'   family \tab rule: stop when \tab default `tol` \cr
#'   binomial, poisson \tab the change of half the deviance is at most `tol` \tab `1e-8 * (null deviance + 0.1)` \cr
#'   gamma \tab \eqn{|D_{new} - D_{old}| / (|D_{new}| + 0.1) < tol} \tab `1e-12`
#' }
#' or after `maxiters` solves (default 50). The Gamma fits converge linearly,
#' hence the tight default. A converged binomial or Poisson
#' row reports the deviance of the iterate before its final coefficients,
#' which differs from the final one by at most `2 * tol`. The screening
#' reports no per-column convergence.
#'
#' **Threads.** With `parallel = TRUE` the number of threads follows the
#' OpenMP runtime's standard settings: set the environment variable
#' `OMP_NUM_THREADS` before R starts (in the shell, or in `.Renviron`), for
#' example `OMP_NUM_THREADS=8 Rscript analysis.R`. Changing it from within a
#' running R session has no effect once the runtime has started. Every
#' column's arithmetic runs on one thread in a fixed order, so the thread
#' count never changes a result. The serial and threaded gamma screenings
#' take the logarithm of `y` in two different ways, by design of the native
#' routines, so `parallel = TRUE` and `FALSE` differ for gamma in the last
#' bits (up to about 8e-14 relative in the slope); each is the same on any
#' thread count.
#'
#' In a forked worker (`parallel::mclapply()`, `future::plan("multicore")`,
#' any job runner that forks) velto runs on one thread, whatever
#' `parallel` says: OpenMP's threads do not survive a fork, and a forked
#' child that started a team would wait for them forever. There the
#' workers, not the threads, give the parallelism; the results are the same.
#'
#' **Long screenings** work through the columns in blocks of about a
#' million matrix elements each (at least 256 columns): a user
#' interrupt (Ctrl-C, Esc) takes effect at the end of the current block and
#' leaves nothing behind, and an interactive session shows a progress bar
#' when the remaining work is expected to take more than three seconds.
#' Each block's columns are copied once more than in a single call, on one
#' thread: on one thread this is within the noise of a single call, but on
#' 15 threads, where the fits themselves are fast, it adds 55 % to 175 % to
#' the time of one call (`bench/block-overhead.R` measures it). A data frame is
#' converted to a matrix once before the blocks are taken.
#'
#' @section Covariates and tests:
#' With `covariates`, another `test`, `missing` other than `"fail"` or
#' `firth = "always"`, every column is tested in the model
#' `y ~ 1 + Z + x[, j]`, with `Z` the covariates, against the
#' covariate-only model `y ~ 1 + Z`, which is fitted once; each column's fit
#' starts from it with slope 0 and is iterated to convergence (Newton's
#' method; for Gamma with the observed information) until the relative change
#' of the deviance is below `tol` (default `1e-10`) and, for binomial, no
#' linear predictor moves by more than 0.01. Rows with a missing value in `y`
#' or in the covariates are dropped for every column, as glm's `na.omit`
#' does; the attribute `dropped` counts them.
#'
#' The three tests are those of glm: `"lrt"` the drop in deviance, referred
#' to chi-squared on 1 degree of freedom as `anova(test = "Chisq")` does, or
#' for Gamma its F value with the column's model's dispersion, as
#' `anova(test = "F")`; `"wald"` the estimate over its standard error, from
#' the expected information at the estimate and the model's dispersion, as
#' `summary.glm` (normal, or t for Gamma); `"score"` Rao's score statistic
#' from the covariate-only fit alone, as `anova(test = "Rao")` with that
#' fit's dispersion. The score test fits no column: the covariates are
#' projected out of each column with a factor computed once, about k
#' multiply-adds per element of `x` for k covariates.
#'
#' Missing values in `x` (`missing`): `"fail"` stops with an error naming the
#' first column and row with one; `"omit"` drops, for that column only, the
#' rows where it is missing, refits the covariate-only model on the rest and
#' tests the column there (exactly glm on that column's complete rows);
#' `"mean"` replaces them by the mean of the column's other values.
#'
#' Separation (binomial): a column whose fit does not converge or reaches
#' fitted probabilities within `10 * .Machine$double.eps` of 0 or 1 is
#' refitted by Firth's penalised likelihood (`firth = "fallback"`, as PLINK
#' does); its likelihood-ratio test is then the penalised one (the model with
#' the column's coefficient fixed at 0 keeps the whole model's penalty, as
#' `logistf` tests), its standard error from the inverse information at the
#' penalised estimate, and its row has `firth = TRUE`. `firth = "never"`
#' reports the unpenalised fit; `"always"` fits every column by Firth's
#' method. The score test fits no column and takes no `firth = "always"`.
#'
#' A column that is constant, collinear with the covariates or missing
#' everywhere gives `NA` in its row only. The adjusted screening reads a
#' double, integer or logical matrix in place, a column at a time, on the
#' same threads and blocks (interrupts, progress bar) as the unadjusted one,
#' with the same rows on any thread count.
#'
#' Its result has one row per column: `column`, `estimate` and `std.error`
#' (`NA` for the score test), `statistic`, `p.value`, `nobs` (the rows the
#' column's test used), `converged` and, for binomial, `firth`. The
#' attributes hold the covariate-only fit (`covariate.fit`, glm.fit's
#' result), `dropped`, `nobs`, `family`, `test`, `tol` and `maxiters`.
#'
#' @return A data frame with one row per column of `x`, in column order:
#'   `column` (the name), `intercept`, `slope`, `deviance`, (gamma only)
#'   `dispersion`, `statistic` (the deviance drop, or the F value for gamma)
#'   and `p.value`. The attributes `null.deviance`, `nobs`, `family`, `tol`
#'   and `maxiters` record the setting. The adjusted screening's rows are
#'   described in "Covariates and tests".
#' @seealso [velto_fit()] for one model on all columns.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 50), 200, 50)
#' y <- rbinom(200, 1, plogis(x[, 7] - x[, 20]))
#' s <- velto_screen(x, y, "binomial")
#' head(s[order(s$p.value), ], 3)
#' sum(p.adjust(s$p.value, "BH") < 0.05)
#'
#' # Adjusted for covariates, with the score test.
#' z <- data.frame(age = rnorm(200, 50, 10), batch = factor(rep(1:4, 50)))
#' a <- velto_screen(x, y, "binomial", covariates = z, test = "score")
#' head(a[order(a$p.value), ], 3)
#' @export
velto_screen <- function(x, y, family = "binomial", tol = NULL, maxiters = 50L,
                         parallel = TRUE, covariates = NULL,
                         test = c("lrt", "wald", "score"),
                         missing = c("fail", "omit", "mean"),
                         firth = c("fallback", "never", "always")) {
  fam <- resolve_family(family)
  test <- match.arg(test)
  missing <- match.arg(missing)
  firth <- match.arg(firth)
  if (!is.null(covariates) || test != "lrt" || missing != "fail" || firth == "always") {
    return(screen_adjusted(x, y, fam, covariates, test, missing, firth, tol,
                           maxiters, parallel))
  }
  if (!is.null(tol)) tol <- check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  parallel <- check_parallel(parallel)
  d <- prepare_inputs(x, y, fam, na_drop = FALSE)
  n <- length(d$y)
  if (n < 3L) {
    stop(sprintf("x has %d row%s; velto_screen needs at least 3.", n,
                 if (n == 1L) "" else "s"), call. = FALSE)
  }
  nulldev <- null_deviance(d$y, fam)
  if (is.null(tol)) tol <- fam$screen_tol(nulldev)
  limit <- fam$screen_limit(maxiters)
  rows <- screen_blocks(n, ncol(d$x), if (fam$name == "gamma") 4L else 3L,
                        function(first, last) {
    x <- if (first == 1L && last == ncol(d$x)) d$x else d$x[, first:last, drop = FALSE]
    fam$screen(x, d$y, tol, limit, parallel)
  })

  out <- data.frame(column = d$names, intercept = rows[, 1L],
                    slope = rows[, 2L], deviance = rows[, 3L],
                    stringsAsFactors = FALSE)
  drop <- nulldev - out$deviance
  if (fam$name == "gamma") {
    out$dispersion <- rows[, 4L]
    out$statistic <- drop / out$dispersion
    out$p.value <- stats::pf(out$statistic, 1, n - 2, lower.tail = FALSE)
  } else {
    out$statistic <- drop
    out$p.value <- stats::pchisq(drop, 1, lower.tail = FALSE)
  }
  structure(out, null.deviance = nulldev, nobs = n, family = fam$name,
            tol = tol, maxiters = maxiters)
}

# Columns per block: about 2^20 matrix elements (8 MB), so that a block takes
# a fraction of a second and its copy stays below the allocator's mmap
# threshold: the memory of one block's copy is then reused by the next
# rather than mapped afresh, page by page. At least 256 columns, so that
# every thread of a large team gets an even share of each block.
block_columns <- function(n, p) {
  cols <- max(256L, ceiling(2^20 / max(n, 1L)))
  as.integer(getOption("velto.block_columns", min(p, cols)))
}

# Runs run(first, last), which screens the columns first..last into a matrix
# of `width` columns, block by block. R checks for a user interrupt
# between blocks, so Ctrl-C stops the call at the end of the current block;
# the progress bar is closed however the call ends. The option
# "velto.block_hook", a function of the block number and the number of
# blocks, is called after every block (used by the tests to interrupt).
screen_blocks <- function(n, p, width, run) {
  size <- max(1L, block_columns(n, p))
  starts <- seq.int(1L, max(p, 1L), by = size)
  if (p <= size) {
    return(run(1L, p))
  }
  rows <- matrix(NA_real_, p, width)
  hook <- getOption("velto.block_hook")
  show <- getOption("velto.progress", interactive())
  bar <- NULL
  on.exit(if (!is.null(bar)) close(bar))
  began <- proc.time()[["elapsed"]]
  for (k in seq_along(starts)) {
    cols <- starts[k]:min(p, starts[k] + size - 1L)
    rows[cols, ] <- run(starts[k], max(cols))
    if (is.null(bar) && isTRUE(show) && k < length(starts)) {
      spent <- proc.time()[["elapsed"]] - began
      ahead <- spent / k * (length(starts) - k)
      if (ahead > 3 || identical(getOption("velto.progress"), TRUE)) {
        bar <- utils::txtProgressBar(min = 0, max = length(starts), style = 3)
      }
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, k)
    if (is.function(hook)) hook(k, length(starts))
  }
  rows
}
