#' Screen the columns of a matrix, one small model per column
#'
#' For every column of `x` separately, fits the model of `y` on an intercept
#' and that column alone, and tests it against the intercept-only model. The
#' result ranks thousands to millions of columns: sort it by `p.value`, or
#' pass that column to [stats::p.adjust()].
#'
#' @inheritParams velto_fit
#' @param family The family of every column's model: `"binomial"` (logit
#'   link), `"poisson"` (log link), `"gamma"` (log link) or `"gaussian"`
#'   (identity link), or a family object of stats with any of its links:
#'   `binomial()`, `quasibinomial()`, `poisson()`, `quasipoisson()`,
#'   `Gamma()`, `inverse.gaussian()` or `gaussian()` (see "Families").
#' @param x The predictors to screen: a numeric, integer or logical matrix, a
#'   data frame of such columns, a bigstatsr `FBM` or `FBM.code256`, or a
#'   bigmemory `big.matrix`, a sparse matrix of the Matrix package (a
#'   `dgCMatrix`; other sparse classes are converted to one), without missing
#'   values in the screened part (every column is tested on the same rows),
#'   or a PLINK fileset from [velto_bed()]. Unnamed columns are called `x1`, `x2`, ... by their
#'   number in `x`.
#' @param y The response, one value per row of `x`: for `"binomial"` 0/1,
#'   logical or a two-level factor (first level failure); non-negative
#'   counts for `"poisson"`; positive values for `"gamma"`; for another
#'   family what its `initialize` accepts (as in [stats::glm()]). Or a data
#'   frame of sample ids and one trait or several, matched to `x`'s rows by id; for a
#'   `velto_bed`, omitted or `"fam"` for the `.fam`'s phenotype (see "PLINK
#'   files and samples by id"). Or a numeric matrix of several traits, a
#'   named trait per column (see "Several traits").
#' @param tol The convergence tolerance of every column's fit, or `NULL` for
#'   the family's default (see Details).
#' @param maxiters The largest number of solves per column, the first
#'   included.
#' @param parallel `TRUE` to spread the columns over OpenMP threads, `FALSE`
#'   to fit them on the calling thread. The results are the same, except for
#'   gamma (see Threads).
#' @param covariates `NULL`, or the covariates every column's model adjusts for: a numeric matrix or a data frame (factors expanded as `model.matrix` does), one row per element of `y`; see "Covariates and tests".
#' @param test The test of each column: `"lrt"` (likelihood ratio), `"wald"` or `"score"`.
#' @param missing What a missing value in x does: `"fail"` (an error), `"omit"` (that column's rows with one are dropped) or `"mean"` (replaced by the column's mean).
#' @param firth Firth's penalised likelihood for binomial columns: `"fallback"` (where a column's fit separates), `"never"` or `"always"`.
#' @param ind.row The rows of `x` to screen on (1-based), or `NULL` for all;
#'   `y` then has one element per selected row, as in bigstatsr.
#' @param ind.col The columns of `x` to screen (1-based), or `NULL` for all.
#' @param workers `NULL` to screen in this process; a cluster from
#'   [parallel::makeCluster()], or `"future"` for the workers of the current
#'   [future::plan()], to split the columns over them (see "Across machines").
#' @param maf,geno `NULL`, or thresholds that drop variants before they are
#'   fitted, as PLINK's `--maf` and `--geno`: a minor-allele frequency (0 to
#'   0.5) below which, and a share of missing calls (0 to 1) above which, a
#'   column is not screened.
#' @param threads `NULL` (the default) for the process's OpenMP setting
#'   (`OMP_NUM_THREADS`, or the runtime's choice), or the number of OpenMP
#'   threads this call uses. The process's setting is put back when the call
#'   ends, so other packages' OpenMP code does not see it.
#' @param counted For a `velto_bed`, the allele each variant's column counts:
#'   `"minor"` (the less frequent one over the screened samples, as
#'   `plink2 --glm` counts) or `"bim"` (the `.bim`'s fifth column, as PLINK 1
#'   and bigsnpr count).
#'
#' @details
#' **The tests.** For binomial and Poisson the statistic is the drop in
#' deviance from the intercept-only model, referred to a chi-squared
#' distribution on 1 degree of freedom, as `anova(fit, test = "Chisq")` does.
#' For Gamma it is that drop divided by the column's own dispersion (Pearson
#' statistic over n - 2), referred to an F distribution on 1 and n - 2
#' degrees of freedom, as `anova(fit, test = "F")` does; so it is for gaussian,
#' whose columns are fitted by least squares in closed form (one pass over
#' a column, no iteration; with covariates too, from the covariate-only
#' fit's residuals and a basis of the covariates). The drop is never
#' negative (rounding is cut at 0). A constant column (its deviation from its
#' mean at most `1e-9` of its norm) is aliased with the intercept: it is not
#' fitted, and its row has `NA`, 0 iterations and `converged = FALSE`.
#'
#' **Stopping rules and defaults.** A column's fit stops when
#' \tabular{lll}{
#'   family \tab rule: stop when \tab default `tol` \cr
#'   binomial, poisson \tab the change of half the deviance is at most `tol` \tab `1e-12 * (null deviance + 1000)` \cr
#'   gamma \tab \eqn{|D_{new} - D_{old}| / (|D_{new}| + 0.1) < tol} \tab `1e-10`
#' }
#' or after `maxiters` solves (default 50). The Gamma columns are fitted
#' from the intercept-only fit by Newton's method on the observed
#' information (as the adjusted screening fits them, see "Covariates and
#' tests"), which converges quadratically where Fisher scoring would crawl.
#' The defaults leave every converged row within about 1e-8 of glm's
#' maximum, and equal to the adjusted screening's rows of the same model.
#' A converged binomial or Poisson
#' row reports the deviance of the iterate before its final coefficients,
#' which differs from the final one by at most `2 * tol`. Each row reports
#' its number of solves (`iterations`) and whether the rule was met
#' (`converged`); like [stats::glm()], the screening warns when some column
#' did not converge.
#'
#' **Families.** Every family of stats' table with each of its links can be
#' screened, with or without covariates, by every test: binomial,
#' quasibinomial, poisson, quasipoisson, Gamma, inverse.gaussian and
#' gaussian. The four above with their links have their own unadjusted
#' column fits; any other family or link (`binomial(link = "probit")`,
#' `Gamma()`, `quasipoisson()`, ...) is screened by the adjusted screening
#' with the intercept as the only covariate, and its rows are those of
#' "Covariates and tests". Where the dispersion is estimated (the quasi
#' families, Gamma, inverse.gaussian, gaussian) the tests are F and t, as
#' anova and summary.glm make them. A family evaluated through R functions
#' of its own (`MASS::negative.binomial()`, `quasi()`, a family whose
#' functions were replaced) is refused.
#'
#' **Threads.** With `parallel = TRUE` the number of threads is `threads`,
#' or without it the OpenMP runtime's standard settings: the environment
#' variable `OMP_NUM_THREADS` set before R starts (in the shell, or in
#' `.Renviron`), for example `OMP_NUM_THREADS=8 Rscript analysis.R`.
#' Changing the variable from within a running R session has no effect once
#' the runtime has started. Every
#' column's arithmetic runs on one thread in a fixed order, so neither the
#' thread count nor `parallel` changes a result. Columns are handed to
#' whichever thread is free, so a core slowed by other work on a shared
#' machine does not hold the others up.
#'
#' A package that sets the OpenMP thread count for the whole process with
#' `omp_set_num_threads()` also sets velto's: after bigstatsr's
#' `big_univLogReg()` (version 1.6), for instance, `omp_get_max_threads()`
#' is 1 and velto's later screenings in that session run on one thread (a
#' later call with `ncores = 4` does not undo it). Give velto's calls
#' `threads =`, restore the count with `RhpcBLASctl::omp_set_num_threads(n)`
#' (RhpcBLASctl comes with bigstatsr), or run velto in a session of its own.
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
#' **Sparse matrices.** A `dgCMatrix` is read in place, a column at a time.
#' Without covariates each column's fit costs, per iteration, the column's
#' stored elements rather than its rows: where the column is zero the linear
#' predictor is the intercept, so those rows' share of every sum follows
#' from their count and sums of y over them (totals less the column's
#' stored rows). The iteration is the dense column fit's, step for step,
#' with the same stopping rule, so intercept, slope, deviance and
#' dispersion agree with the dense screening's to about 1e-10 relative (the
#' statistic, a difference of deviances, to 1e-10 of the null deviance),
#' with the same iterations (a column whose fit lands within rounding of the
#' tolerance could take one solve more or fewer). With covariates or another
#' test, each column is scattered into a buffer of zeros and screened as a
#' dense one; `workers` are sent their columns sparse. A stored `NA` is a missing value as in a dense x.
#'
#' **File-backed matrices.** A bigstatsr `FBM` (double, float, integer,
#' unsigned short or raw), an `FBM.code256` (bigsnpr's genotypes, read
#' through its code table) and a file-backed or shared bigmemory
#' `big.matrix` are read from their backing file (or shared memory), a block
#' of columns at a time: the process's own memory holds one column per thread
#' and the result, however large the file, while the operating system keeps
#' what it can of the file in its page cache. A file truncated or changed by
#' another process while it is read stops the screening with an error naming
#' it. A missing value in the
#' screened rows and columns (an NA code of `FBM.code256`, say) is refused
#' with its column and row; select complete rows with `ind.row`, or let
#' `missing = "omit"` or `"mean"` deal with it column by column (see
#' "Covariates and tests"). A
#' `big.matrix` in private memory is copied into R one block at a time.
#'
#' @section Covariates and tests:
#' With `covariates`, another `test`, `missing` other than `"fail"` or
#' `firth = "always"`, every column is tested in the model
#' `y ~ 1 + Z + x[, j]`, with `Z` the covariates, against the
#' covariate-only model `y ~ 1 + Z`, which is fitted once; each column's fit
#' starts from it with slope 0 and is iterated to convergence (Newton's
#' method; for a non-canonical link with the observed information, and
#' Fisher scoring's step where that is not positive definite; the standard
#' error is the expected information's, as summary.glm's) until the relative change
#' of the deviance is below `tol` (default `1e-10`) and, for binomial, no
#' linear predictor moves by more than 0.01. Rows with a missing value (`NA`
#' or `NaN`) in `y` or in the covariates are dropped for every column, as
#' glm's `na.omit` does; the attribute `dropped` counts them. As the
#' unadjusted screening, it warns when some column's fit did not converge.
#'
#' The three tests are those of glm: `"lrt"` the drop in deviance, referred
#' to chi-squared on 1 degree of freedom as `anova(test = "Chisq")` does, or
#' for Gamma and gaussian its F value with the column's model's dispersion, as
#' `anova(test = "F")`; `"wald"` the estimate over its standard error, from
#' the expected information at the estimate and the model's dispersion, as
#' `summary.glm` (normal, or t for Gamma and gaussian); `"score"` Rao's score statistic
#' from the covariate-only fit alone, as `anova(test = "Rao")` with that
#' fit's dispersion. The score test fits no column: the covariates are
#' projected out of each column with a factor computed once, about k
#' multiply-adds per element of `x` for k covariates.
#'
#' Missing values in `x` (`missing`; `NaN` counts as missing, an infinite
#' value is refused): `"fail"` stops with an error naming the
#' first column and row with one; `"omit"` drops, for that column only, the
#' rows where it is missing, refits the covariate-only model on the rest and
#' tests the column there (exactly glm on that column's complete rows);
#' `"mean"` replaces them by the mean of the column's other values.
#'
#' Separation (binomial with the logit link, the only one Firth's method is
#' offered for; another link's separated column is reported unpenalised): a column whose fit does not converge, reaches
#' fitted probabilities within `10 * .Machine$double.eps` of 0 or 1, or
#' whose information turns singular as some rows' weights vanish
#' (quasi-separation; the design itself is not aliased) is refitted by
#' Firth's penalised likelihood (`firth = "fallback"`, as PLINK does). The
#' decision does not depend on how the column is coded: a column and
#' `2 - column` give the same test with the opposite sign. Firth's fit is
#' Newton's method on the penalised likelihood (the modified-score step
#' where its curvature is not negative definite, steps halved while they
#' lower it) until the penalised score, measured against that curvature, is
#' within `tol`; its likelihood-ratio test is then the penalised one (the
#' model with the column's coefficient fixed at 0 keeps the whole model's
#' penalty, as `logistf` tests), its standard error from the inverse
#' information at the penalised estimate, and its row has `firth = TRUE`.
#' `firth = "never"` reports the unpenalised fit; one that ends with fitted
#' probabilities of 0 or 1 has no maximum to report: its row has
#' `converged = FALSE` (and `NA` where the information turned singular) and
#' a warning says so, as glm's "fitted probabilities numerically 0 or 1
#' occurred". `"always"` fits every column by Firth's method. The score
#' test fits no column and takes no `firth = "always"`.
#'
#' A column that is constant, collinear with the covariates or missing
#' everywhere gives `NA` in its row only. Collinearity is decided from the
#' design on the rows the column's test uses, before any fit: a column whose
#' part outside the span of the covariates is at most `1e-9` of its norm (the
#' tolerance the covariates are checked at) is aliased, whatever the working
#' weights of a fit would make of it. The adjusted screening reads `x`
#' where it lies, as the unadjusted one does: any input above (an `FBM`,
#' `FBM.code256` or `big.matrix` too), with `ind.row` and `ind.col` (`y` and
#' the covariates then have one row per element of `ind.row`, and their
#' complete rows are the rows of `x` read), a column at a time on the same
#' threads and blocks (interrupts, progress bar), and with `workers`, with
#' the same rows on any thread count and on any number of workers.
#'
#' Its result has one row per column: `column`, `estimate` and `std.error`
#' (`NA` for the score test), `statistic`, `p.value`, `log10p`, `nobs` (the rows the
#' column's test used), `converged` and, for binomial, `firth`. The
#' attributes hold the covariate-only fit (`covariate.fit`, a `"glm"` object
#' of `y ~` the covariates, fitted by [velto_glm_fit()], which `summary()`,
#' `vcov()`, `logLik()` and `predict(newdata = )` read as glm's), `dropped`,
#' `nobs`, `family`, `test`, `tol` and `maxiters`.
#'
#' @section PLINK files and samples by id:
#' `velto_screen(velto_bed("cohort.bed"), covariates = pcs, test = "wald",
#' missing = "omit")` scans a PLINK 1 fileset in place: each block of
#' variants is read from the `.bed` by positional reads and decoded, four
#' samples a byte, into each thread's column buffer, with no conversion step
#' and no copy on disk. A missing call is a missing value, which `missing`
#' handles as any other (`"omit"` fits each variant on its called samples,
#' as PLINK does). The rows are the `.fam`'s samples and the columns the
#' `.bim`'s variants, selected by `ind.row` and `ind.col`; with `workers`,
#' each worker reads the `.bed` itself, at the same path.
#'
#' The counted allele (`counted`): `"minor"`, the default, counts for each
#' variant its less frequent allele over the screened samples (those of
#' `ind.row`, before the samples without a phenotype or covariate are
#' dropped), the `.bim`'s fifth-column allele at a tie: the allele
#' `plink2 --glm` reports as A1 and tests (without its `omit-ref`).
#' `"bim"` counts the fifth-column allele, as PLINK 1.9 and
#' `bigsnpr::snp_readBed()` do. A variant counted the other way has the
#' opposite `estimate` and the same test.
#'
#' `y` may be omitted (or `"fam"`): the `.fam`'s sixth column is then the
#' trait, for binomial with its affection codes 2 (case) and 1 (control)
#' read as 1 and 0, and 0 and -9 missing; another family takes its values,
#' with -9 missing. `y` and `covariates` may be data frames keyed by sample:
#' by the columns `FID` and `IID` (or `IID` alone where the `.fam`'s
#' individual ids are unique; `#FID` and `#IID` as PLINK 2 writes them) for
#' a `velto_bed`, by row names for an `x` with row names (a data frame of
#' covariates without character row names is taken in `x`'s row order, as
#' before). A keyed `y` has one column besides the ids, the trait, or several (see "Several traits"). Rows are
#' matched by id, in any order: samples of `x` absent from `y` or the
#' covariates are not screened, and samples of the data frames absent from
#' `x` are ignored; the attribute `unmatched` counts both (`x`, `y`,
#' `covariates`). Samples with a missing trait or covariate are dropped for
#' every column (the attribute `dropped`).
#'
#' `maf` and `geno` drop columns before any is fitted, as PLINK's `--maf`
#' and `--geno` do, over the screened samples: a column whose share of
#' missing values exceeds `geno`, or, among the rest, whose minor-allele
#' frequency over its non-missing values is below `maf` (the values of any
#' `x` read as allele counts, 0 to 2). A dropped column has no row; the
#' attribute `filtered` counts them (`geno`, then `maf`).
#'
#' The rows of a `velto_bed` carry, after `column` (the variant's id),
#' `chr`, `pos`, `a1` (the counted allele), `a2` (the other), `a1.freq` (the
#' counted allele's frequency) and `called` (the samples with a call), both
#' over the samples the models used, as PLINK 2's `A1_FREQ` and `OBS_CT`;
#' the attribute `counted` records the rule.
#'
#' @section Several traits:
#' `y` may be a numeric matrix with a trait per column, each column named
#' (unique names; for binomial, three columns or more, since two are glm's
#' `cbind(successes, failures)`), or a data frame keyed by sample with
#' several columns besides the ids, a trait each (see "PLINK files and
#' samples by id"): every trait is screened by the same settings, and the
#' result has a row per column of `x` and trait, each column's traits
#' together in the order of `y`'s columns, with `trait` (the column's name)
#' after `column`. Each trait's rows are those of its own call: its missing
#' values drop its rows only (its covariate-only model, or its unadjusted
#' fits, on its complete rows). The attributes are those of one call, but
#' `nobs`, `null.deviance`, `dropped`, `covariate.fit` and `tol`, which are
#' given per trait in the attribute `traits`.
#'
#' Several traits go wherever one does: a `velto_bed` (whose `a1.freq` and
#' `called` are over each trait's own samples), samples matched by id, and
#' `workers`, each of which screens its range of columns for every trait,
#' the result identical to the screening in one process. `maf`, `geno` and
#' the counted allele are decided once per variant over the screened samples
#' (before any trait's missing values are dropped), the same for every
#' trait, as PLINK 2 does with several phenotypes: a variant is screened for
#' all the traits or for none.
#'
#' A dense `x` is read in one pass for all the traits: each block of columns
#' is read once into each thread's buffer, on the rows some trait uses, and
#' every trait is fitted or tested on it, on its own rows. Each trait's rows
#' are then its own call's to the last bit. Gaussian traits, whose fits are
#' in closed form, also share each column's mean and sum of squares (with
#' covariates, where the traits share their rows, its projection on the
#' covariates too), each trait's sum with the column formed for a batch of
#' columns while they are in cache; their rows agree with their own calls to
#' rounding (the tests hold them to 1e-10 relative). A sparse `x` and a
#' family screened without covariates through the adjusted fits
#' (`binomial("probit")`, say) are screened one trait at a time, and so are
#' the traits when the pass refuses a column (for a missing or an infinite
#' value), so that each trait's call refuses it as it would alone. On 3,000
#' samples and 4,000 variants (`bench/traits.R`, 3 threads) ten traits take
#' 2.8 times one trait's time for gaussian, 3.7 times with two covariates,
#' 6.8 times for a binomial score test with two covariates and 9.7 times for
#' unadjusted binomial: where a column is fitted by Newton's method, each
#' trait's fits cost what one trait's call does, and the shared read is a
#' small part of it.
#'
#' @return A data frame with one row per screened column of `x`, in column
#'   order (that of `ind.col` when given): `column` (the name), `intercept`,
#'   `slope`, `deviance`, (gamma only) `dispersion`, `statistic` (the
#'   deviance drop, or the F value for gamma), `p.value`, `log10p`,
#'   `iterations` (the column's solves) and `converged`. Every screening's
#'   `log10p` is \eqn{-\log_{10}} of its p-value, as PLINK 2's `LOG10_P`,
#'   computed from the statistic on the log scale: it stays finite where
#'   `p.value` underflows to 0 (a chi-squared statistic above about 1480). The attributes `null.deviance`,
#'   `nobs`, `family`, `tol` and `maxiters` record the setting. The adjusted screening's rows are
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
#' # The same columns from a file on disk, on the first 150 rows only.
#' if (requireNamespace("bigstatsr", quietly = TRUE)) {
#'   X <- bigstatsr::as_FBM(x)
#'   head(velto_screen(X, y[1:150], ind.row = 1:150, ind.col = c(7, 20)))
#' }
#' @export
velto_screen <- function(x, y, family = "binomial", tol = NULL, maxiters = 50L,
                         parallel = TRUE, covariates = NULL,
                         test = c("lrt", "wald", "score"),
                         missing = c("fail", "omit", "mean"),
                         firth = c("fallback", "never", "always"),
                         ind.row = NULL, ind.col = NULL, workers = NULL,
                         maf = NULL, geno = NULL, counted = c("minor", "bim"),
                         threads = NULL) {
  if (missing(y)) {
    # A PLINK fileset's trait may be its .fam's phenotype.
    if (!inherits(x, "velto_bed")) stop('argument "y" is missing, with no default', call. = FALSE)
    y <- NULL
  }
  counted <- match.arg(counted)
  if (screen_needs_samples(x, y, covariates, maf, geno)) {
    return(screen_samples(as.list(environment())))
  }
  if (!is.null(workers)) return(screen_workers(as.list(environment())))
  # The routes above call velto_screen again or give `threads` to their
  # workers; this one sets it here.
  old <- set_threads(threads)
  on.exit(restore_threads(old), add = TRUE)
  test <- match.arg(test)
  missing <- match.arg(missing)
  firth <- match.arg(firth)
  plan <- screen_plan(family, tol, maxiters, parallel, covariates, test, missing, firth,
                      threads)
  if (is_traits(y, family)) return(screen_traits(plan, x, y, covariates, ind.row, ind.col))
  run_plan(plan, x, y, covariates, ind.row, ind.col)
}

# Columns in the first block: about 2^24 matrix elements (half a second on
# one thread), at least 16, so that R looks at interrupts and time limits
# within a fraction of a second, a large team has many columns per thread
# from the start, and a short screening is one block.
# The option "velto.block_columns" fixes the size of every block.
block_columns <- function(n, p) {
  cols <- max(16L, ceiling(2^24 / max(n, 1L)))
  as.integer(getOption("velto.block_columns", min(p, cols)))
}

# The next block's columns: what the last block's pace fits in half a
# second, growing at most sixteenfold, and at most `cap` elements. Each
# block ends when its slowest thread does, and on a busy machine a thread
# may wait a time slice for its core, so blocks are few. No result depends
# on the blocks: every column's fit is its own.
next_block <- function(size, seconds, n, cap) {
  pace <- size / max(seconds, 1e-3)
  as.integer(max(16, min(pace / 2, 16 * size, cap / max(n, 1L))))
}

# Runs run(at) for the screened columns at (positions 1..p) block by block,
# and returns the list of its results in column order. Before and after each
# block the native call lets R act on an interrupt (Ctrl-C) or a time limit
# (setTimeLimit), so the screening stops between blocks and leaves nothing
# behind; the
# progress bar is closed however the call ends. The option
# "velto.block_hook", a function of the block number and the expected
# number of blocks, is called after every block (used by the tests to
# interrupt).
screen_blocks <- function(n, p, cap, run) {
  fixed <- getOption("velto.block_columns")
  size <- max(1L, block_columns(n, p))
  hook <- getOption("velto.block_hook")
  show <- getOption("velto.progress", interactive())
  bar <- NULL
  on.exit(if (!is.null(bar)) close(bar))
  began <- proc.time()[["elapsed"]]
  out <- list()
  done <- 0L
  k <- 0L
  while (done < p) {
    k <- k + 1L
    # A remainder of less than half a block joins this one.
    if (is.null(fixed) && p - done - size < size / 2) size <- p - done
    at <- done + seq_len(min(size, p - done))
    started <- proc.time()[["elapsed"]]
    out[[k]] <- run(at)
    done <- done + length(at)
    now <- proc.time()[["elapsed"]]
    if (is.null(fixed)) size <- next_block(length(at), now - started, n, cap)
    if (is.null(bar) && isTRUE(show) && done < p) {
      ahead <- (now - began) / done * (p - done)
      if (ahead > 3 || identical(getOption("velto.progress"), TRUE)) {
        bar <- utils::txtProgressBar(min = 0, max = p, style = 3)
      }
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    if (is.function(hook)) hook(k, k + as.integer(ceiling((p - done) / size)))
  }
  out
}
