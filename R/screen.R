#' Screen the columns of a matrix, one small model per column
#'
#' For every column of `x` separately, fits the model of `y` on an intercept
#' and that column alone, and tests it against the intercept-only model. The
#' result ranks thousands to millions of columns: sort it by `p.value`, or
#' pass that column to [stats::p.adjust()].
#'
#' @inheritParams velto_fit
#' @param x The predictors to screen: a numeric, integer or logical matrix, a
#'   data frame of such columns, a bigstatsr `FBM` or `FBM.code256`, or a
#'   bigmemory `big.matrix`, without missing values in the screened part
#'   (every column is tested on the same rows). Unnamed columns are called
#'   `x1`, `x2`, ... by their number in `x`.
#' @param tol The convergence tolerance of every column's fit, or `NULL` for
#'   the family's default (see Details).
#' @param maxiters The largest number of solves per column, the first
#'   included.
#' @param parallel `TRUE` to spread the columns over OpenMP threads, `FALSE`
#'   to fit them on the calling thread. The results are the same.
#' @param ind.row The rows of `x` to screen on (1-based), or `NULL` for all;
#'   `y` then has one element per selected row, as in bigstatsr.
#' @param ind.col The columns of `x` to screen (1-based), or `NULL` for all.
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
#' which differs from the final one by at most `2 * tol`. Each row reports
#' its number of solves (`iterations`) and whether the rule was met
#' (`converged`); like [stats::glm()], the screening warns when some column
#' did not converge. A Gamma column that converges slowly (`crim ~ dis` on
#' `MASS::Boston`, for instance) may need a larger `maxiters`.
#'
#' **Threads.** With `parallel = TRUE` the number of threads follows the
#' OpenMP runtime's standard settings: set the environment variable
#' `OMP_NUM_THREADS` before R starts (in the shell, or in `.Renviron`), for
#' example `OMP_NUM_THREADS=8 Rscript analysis.R`. Changing it from within a
#' running R session has no effect once the runtime has started. Every
#' column's arithmetic runs on one thread in a fixed order, so neither the
#' thread count nor `parallel` changes a result. Columns are handed to
#' whichever thread is free, so a core slowed by other work on a shared
#' machine does not hold the others up.
#'
#' A package that sets the OpenMP thread count for the whole process with
#' `omp_set_num_threads()` also sets velto's: after bigstatsr's
#' `big_univLogReg()` (version 1.6), for instance, `omp_get_max_threads()`
#' is 1 and velto's later screenings in that session run on one thread (a
#' later call with `ncores = 4` does not undo it). Restore the count with
#' `RhpcBLASctl::omp_set_num_threads(n)` (RhpcBLASctl comes with bigstatsr),
#' or run velto in a session of its own.
#'
#' In a forked worker (`parallel::mclapply()`, `future::plan("multicore")`,
#' any job runner that forks) velto runs on one thread, whatever
#' `parallel` says: OpenMP's threads do not survive a fork, and a forked
#' child that started a team would wait for them forever. There the
#' workers, not the threads, give the parallelism; the results are the same.
#'
#' **Long screenings** work through the columns in blocks of about half a
#' second each, read where `x` lies (nothing is copied; integer,
#' logical and file-backed elements are converted one column at a time per
#' thread): a user interrupt (Ctrl-C, Esc) or a time limit
#' ([setTimeLimit()]) takes effect at the end of the current block and
#' leaves nothing behind, and an interactive session shows a progress bar
#' when the remaining work is expected to take more than three seconds. A
#' data frame is converted to a matrix once before the blocks are taken.
#'
#' **File-backed matrices.** A bigstatsr `FBM` (double, float, integer,
#' unsigned short or raw), an `FBM.code256` (bigsnpr's genotypes, read
#' through its code table) and a file-backed or shared bigmemory
#' `big.matrix` are read through a memory map of their backing file, a block
#' of columns at a time: the process's own memory holds one column per thread
#' and the result, however large the file, while the operating system keeps
#' what it can of the file in its page cache. A missing value in the
#' screened rows and columns (an NA code of `FBM.code256`, say) is refused
#' with its column and row; select complete rows with `ind.row`. A
#' `big.matrix` in private memory is copied into R one block at a time.
#'
#' @return A data frame with one row per screened column of `x`, in column
#'   order (that of `ind.col` when given): `column` (the name), `intercept`,
#'   `slope`, `deviance`, (gamma only) `dispersion`, `statistic` (the
#'   deviance drop, or the F value for gamma), `p.value`, `iterations` (the
#'   column's solves) and `converged`. The attributes `null.deviance`,
#'   `nobs`, `family`, `tol` and `maxiters` record the setting.
#' @seealso [velto_fit()] for one model on all columns.
#' @examples
#' set.seed(1)
#' x <- matrix(rnorm(200 * 50), 200, 50)
#' y <- rbinom(200, 1, plogis(x[, 7] - x[, 20]))
#' s <- velto_screen(x, y, "binomial")
#' head(s[order(s$p.value), ], 3)
#' sum(p.adjust(s$p.value, "BH") < 0.05)
#'
#' # The same columns from a file on disk, on the first 150 rows only.
#' if (requireNamespace("bigstatsr", quietly = TRUE)) {
#'   X <- bigstatsr::as_FBM(x)
#'   head(velto_screen(X, y[1:150], ind.row = 1:150, ind.col = c(7, 20)))
#' }
#' @export
velto_screen <- function(x, y, family = "binomial", tol = NULL, maxiters = 50L,
                         parallel = TRUE, ind.row = NULL, ind.col = NULL) {
  fam <- resolve_family(family)
  if (!is.null(tol)) tol <- check_tol(tol)
  maxiters <- check_maxiters(maxiters)
  parallel <- check_parallel(parallel)
  screen_lrt(x, y, fam, tol, maxiters, parallel, ind.row, ind.col)
}
