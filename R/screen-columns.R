# The unadjusted screening: the drop in deviance of every column's
# two-parameter model, read from x where it lies, block by block.

screen_lrt <- function(x, y, plan, ind.row = NULL, ind.col = NULL) {
  fam <- plan$family
  maxiters <- plan$maxiters
  src <- screen_source(x, ind.row, ind.col)
  # Only y is checked here: the screening itself refuses a missing or
  # infinite element of the screened part of x, on the threads, as it reads
  # each column.
  d <- prepare_inputs(matrix(0, src$n, 0L), y, fam, na_drop = FALSE)
  y <- d$y
  n <- length(y)
  if (n < 3L) {
    stop(sprintf("x has %d row%s; velto_screen needs at least 3.", n,
                 if (n == 1L) "" else "s"), call. = FALSE)
  }
  nulldev <- null_deviance(y, fam)
  if (plan$route == "plain") {
    return(screen_adjusted(x, y, plan, NULL, ind.row, ind.col, plain = nulldev))
  }
  tol <- if (is.null(plan$tol)) fam$screen_tol(nulldev) else plan$tol
  limit <- fam$screen_limit(maxiters)
  p <- length(src$cols)
  blocks <- screen_blocks(src$n, p, block_cap(src), function(at) {
    part <- block_source(src, at)
    block <- screen_columns(part$source, y, fam$name, tol, limit, plan$parallel,
                            part$cols)
    bad <- which(block$missing != 0L)
    if (length(bad)) {
      # A whole matrix is refused with the message its checks in R give.
      if (!is.null(src$whole)) prepare_inputs(src$whole, y, fam, na_drop = FALSE)
      refuse_nonfinite(src, at[bad[1L]], block$missing[bad[1L]])
    }
    block
  })
  rows <- do.call(rbind, lapply(blocks, `[[`, "rows"))
  # A family with an estimated dispersion has it as a fourth column and its
  # test is F on 1 and n - 2 degrees of freedom.
  dispersion <- family_dispersion(fam)
  if (is.null(rows)) rows <- matrix(NA_real_, 0L, if (dispersion) 4L else 3L)
  # Rounding can put a column's deviance a hair above the null deviance
  # where the column explains nothing; the drop is never negative.
  drop <- pmax(nulldev - rows[, 3L], 0)
  screen_frame(plan, src, list(
    intercept = rows[, 1L], slope = rows[, 2L], deviance = rows[, 3L],
    dispersion = if (dispersion) rows[, 4L],
    statistic = if (dispersion) drop / rows[, 4L] else drop,
    iterations = unlist(lapply(blocks, `[[`, "solves")),
    converged = unlist(lapply(blocks, `[[`, "converged"))),
    list(nulldev = nulldev, tol = tol))
}

# glm's warning for the columns whose fit stopped at maxiters (converged
# FALSE where `done` is; aliased columns, which are not fitted, count as
# done).
warn_unconverged <- function(columns, done, maxiters) {
  stuck <- which(!done)
  if (length(stuck)) {
    warning(sprintf("the fit of %d column%s did not converge in %d solves (the first: '%s'); see the converged column.",
                    length(stuck), if (length(stuck) > 1L) "s" else "",
                    maxiters, columns[stuck[1L]]), call. = FALSE)
  }
}
