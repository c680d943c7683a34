# Sparse predictors: a Matrix package sparse matrix as x. It is read as a
# dgCMatrix (compressed columns of doubles), in place; the other sparse
# classes are converted to one first.

# TRUE for any of the Matrix package's sparse matrices.
is_sparse_x <- function(x) isS4(x) && inherits(x, "sparseMatrix")

# x as a dgCMatrix whose stored values are checked by `check` (a function
# of the values and their columns and rows, or NULL), its column names
# (x1, x2, ... where it has none).
as_sparse_x <- function(x) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("x is a sparse matrix; reading it needs the Matrix package.",
         call. = FALSE)
  }
  if (!inherits(x, "dgCMatrix")) {
    x <- tryCatch(
      methods::as(methods::as(methods::as(x, "CsparseMatrix"), "generalMatrix"),
                  "dMatrix"),
      error = function(e) {
        stop(sprintf("x is a sparse matrix of class \"%s\", which velto cannot convert to a dgCMatrix: %s",
                     class(x)[1L], conditionMessage(e)), call. = FALSE)
      })
    if (!inherits(x, "dgCMatrix")) {
      stop(sprintf("x is a sparse matrix of class \"%s\"; velto reads a dgCMatrix.",
                   class(x)[1L]), call. = FALSE)
    }
  }
  nm <- colnames(x)
  if (is.null(nm)) nm <- character(ncol(x))
  blank <- is.na(nm) | !nzchar(nm)
  nm[blank] <- paste0("x", seq_len(ncol(x)))[blank]
  list(x = x, names = nm)
}

# The screening's description of a sparse x: its slots, read in place.
sparse_source <- function(x) {
  design <- as_sparse_x(x)
  x <- design$x
  list(source = list(sparse = list(p = x@p, i = x@i, x = x@x), ld = nrow(x),
                     nrow = nrow(x), ncol = ncol(x)),
       names = design$names)
}

# The first stored value of a dgCMatrix that is not finite, refused with
# its column and row.
refuse_sparse_nonfinite <- function(x, names) {
  v <- x@x
  if (is.finite(sum(v))) return(invisible())
  bad <- which(!is.finite(v))
  if (!length(bad)) return(invisible())
  first <- bad[1L]
  col <- findInterval(first - 1L, x@p, rightmost.closed = FALSE)
  stop(sprintf("x has %d stored value%s that %s not finite (NA, NaN or Inf); the first, %s, is at row %d, column '%s'. A sparse x must be complete.",
               length(bad), if (length(bad) > 1L) "s" else "",
               if (length(bad) > 1L) "are" else "is", format(v[first]),
               x@i[first] + 1L, names[col]), call. = FALSE)
}

# A sparse x for the fits: a dgCMatrix, refused when a stored value is not
# finite (a sparse x has no rows to drop: NA must be dealt with first).
sparse_design <- function(x) {
  design <- as_sparse_x(x)
  refuse_sparse_nonfinite(design$x, design$names)
  design
}

sparse_slots <- function(x) list(p = x@p, i = x@i, x = x@x, dim = x@Dim)

# The fit's iteration on a sparse design, glm_irls's result; a family that
# is not stats' own (evaluated by its R functions) runs on the dense engine.
sparse_irls <- function(x, y, weights, offset, eta, start, family, control) {
  if (!is.integer(family)) {
    return(glm_irls(as.matrix(x), y, weights, offset, eta, start, family, control))
  }
  .Call(`_velto_sparse_irls`, sparse_slots(x), y, weights, offset, eta, start,
        family, control)
}

# velto_fit's unscaled covariance on the kept columns of a sparse design:
# the inverse of its information X' W X at the working weights w, formed
# from the non-zeros (no QR, which needs the design dense).
sparse_unscaled <- function(x, w, good, kept) {
  .Call(`_velto_sparse_unscaled`, sparse_slots(x), as.double(w * good),
        as.integer(kept))
}
