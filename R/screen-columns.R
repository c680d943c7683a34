# The unadjusted screening: the drop in deviance of every column's
# two-parameter model, read from x where it lies, block by block.

screen_lrt <- function(x, y, fam, tol, maxiters, parallel, ind.row = NULL,
                       ind.col = NULL) {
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
  if (is.null(tol)) tol <- fam$screen_tol(nulldev)
  fits <- screen_blocks(src, y, fam, tol, fam$screen_limit(maxiters), parallel)
  rows <- fits$rows

  out <- data.frame(column = src$names, intercept = rows[, 1L],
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
  out$iterations <- fits$solves
  out$converged <- fits$converged
  if (!all(out$converged)) {
    stuck <- which(!out$converged)
    warning(sprintf("the fit of %d column%s did not converge in %d solves (the first: '%s'); see the converged column.",
                    length(stuck), if (length(stuck) > 1L) "s" else "",
                    maxiters, out$column[stuck[1L]]), call. = FALSE)
  }
  structure(out, null.deviance = nulldev, nobs = n, family = fam$name,
            tol = tol, maxiters = maxiters)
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
# second, growing at most sixteenfold; for a file-backed x at most 2^24
# elements, which bounds what a block maps or copies. Each block ends when
# its slowest thread does, and on a busy machine a thread may wait a time
# slice for its core, so blocks are few. No result depends on the blocks:
# every column's fit is its own.
next_block <- function(size, seconds, n, cap) {
  pace <- size / max(seconds, 1e-3)
  as.integer(max(16, min(pace / 2, 16 * size, cap / max(n, 1L))))
}

# Runs the native screening block by block. Before and after each block the
# native call lets R act on an interrupt (Ctrl-C) or a time limit
# (setTimeLimit), so the screening stops between blocks and leaves nothing
# behind; the progress bar
# is closed however the call ends. The option "velto.block_hook", a function
# of the block number and the expected number of blocks, is called after
# every block (used by the tests to interrupt).
screen_blocks <- function(src, y, fam, tol, limit, parallel) {
  cols <- src$cols
  p <- length(cols)
  width <- if (fam$name == "gamma") 4L else 3L
  rows <- matrix(NA_real_, p, width)
  solves <- integer(p)
  converged <- logical(p)
  fixed <- getOption("velto.block_columns")
  size <- max(1L, block_columns(src$n, p))
  cap <- if (is.null(src$source$data)) 2^24 else Inf
  hook <- getOption("velto.block_hook")
  show <- getOption("velto.progress", interactive())
  bar <- NULL
  on.exit(if (!is.null(bar)) close(bar))
  began <- proc.time()[["elapsed"]]
  done <- 0L
  k <- 0L
  while (done < p) {
    k <- k + 1L
    # A remainder of less than half a block joins this one.
    if (is.null(fixed) && p - done - size < size / 2) size <- p - done
    at <- done + seq_len(min(size, p - done))
    started <- proc.time()[["elapsed"]]
    if (is.null(src$fetch)) {
      block <- screen_columns(src$source, y, fam$name, tol, limit, parallel,
                              cols[at])
    } else {
      part <- src$fetch(src$rows, cols[at])
      block <- screen_columns(list(data = part, ld = nrow(part),
                                   nrow = nrow(part), ncol = ncol(part)),
                              y, fam$name, tol, limit, parallel,
                              seq_along(at))
    }
    bad <- which(block$missing != 0L)
    if (length(bad)) {
      # A whole matrix is refused with the message its checks in R give.
      if (!is.null(src$whole)) prepare_inputs(src$whole, y, fam, na_drop = FALSE)
      refuse_nonfinite(src, at[bad[1L]], block$missing[bad[1L]])
    }
    rows[at, ] <- block$rows
    solves[at] <- block$solves
    converged[at] <- block$converged
    done <- done + length(at)
    now <- proc.time()[["elapsed"]]
    if (is.null(fixed)) size <- next_block(length(at), now - started, src$n, cap)
    if (is.null(bar) && isTRUE(show) && done < p) {
      ahead <- (now - began) / done * (p - done)
      if (ahead > 3 || identical(getOption("velto.progress"), TRUE)) {
        bar <- utils::txtProgressBar(min = 0, max = p, style = 3)
      }
    }
    if (!is.null(bar)) utils::setTxtProgressBar(bar, done)
    if (is.function(hook)) hook(k, k + as.integer(ceiling((p - done) / size)))
  }
  list(rows = rows, solves = solves, converged = converged)
}
