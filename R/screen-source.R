# Where the screening reads x: R's memory, or the backing file of a bigstatsr
# FBM or a bigmemory big.matrix, read block by block (positional reads of a
# file, a map of shared memory). The native column source (src/columns.h)
# reads what screen_source() describes.

# What kind of input x is, decided here only: "bed" (a velto_bed), "fbm"
# (a bigstatsr FBM of any type), "shared big.matrix" (in shared memory or
# file-backed: a worker can open it), "big.matrix" (in this process's
# memory), "sparse" (a Matrix sparse matrix) or "matrix" (anything
# as_design() takes: a matrix, a data frame, a vector).
x_kind <- function(x) {
  if (inherits(x, "velto_bed")) return("bed")
  if (inherits(x, "FBM")) return("fbm")
  if (inherits(x, "big.matrix")) {
    shared <- requireNamespace("bigmemory", quietly = TRUE) && bigmemory::is.shared(x)
    return(if (shared) "shared big.matrix" else "big.matrix")
  }
  if (is_sparse_x(x)) return("sparse")
  "matrix"
}

# The screened part of x, as list(source, cols, names, n, rows): `source` the
# description the native screening reads (data or file, element type,
# leading dimension, stored rows and columns, the 1-based rows to read or
# NULL for all, the code table of an FBM.code256, and `shared` for shared
# memory, which is mapped rather than read); `cols` the stored
# columns to screen; `names` theirs; `n` the number of screened rows; `rows`
# those rows, as x's rows; `whole` an in-memory x screened whole (its
# errors are glm-style, in R).
# A big.matrix without a file to read or shared memory to map has `fetch`,
# which copies one block of its columns into R.
screen_source <- function(x, ind.row = NULL, ind.col = NULL) {
  kind <- x_kind(x)
  if (kind == "bed") {
    src <- bed_source(x)
  } else if (kind == "fbm") {
    src <- fbm_source(x)
  } else if (kind %in% c("big.matrix", "shared big.matrix")) {
    src <- big_matrix_source(x)
  } else if (kind == "sparse") {
    src <- sparse_source(x)
  } else {
    design <- as_design(x)
    src <- list(source = list(data = design$x, ld = nrow(design$x),
                              nrow = nrow(design$x), ncol = ncol(design$x)),
                names = design$names)
  }
  nrow <- src$source$nrow
  ncol <- src$source$ncol
  if (!is.null(src$source$file) && !can_read_files()) {
    # Where files cannot be read natively each block's columns are copied
    # into R.
    src$source <- list(ld = nrow, nrow = nrow, ncol = ncol)
    src$fetch <- function(rows, cols) x[rows, cols, drop = FALSE]
  }
  src$rows <- check_index(ind.row, nrow, "ind.row", "rows")
  src$cols <- check_index(ind.col, ncol, "ind.col", "columns")
  src$names <- src$names[src$cols]
  src$n <- length(src$rows)
  if (!is.null(ind.row)) src$source$rows <- src$rows
  if (!is.null(src$source$data) && is.null(ind.row) && is.null(ind.col)) {
    src$whole <- src$source$data
  }
  src
}

# The screened rows narrowed to `keep` (positions among them), as the
# adjusted screening reads x on the complete rows of y and its covariates.
keep_rows <- function(src, keep) {
  if (length(keep) == src$n) return(src)
  src$rows <- src$rows[keep]
  src$source$rows <- src$rows
  src$n <- length(keep)
  src$whole <- NULL
  src
}

# The screened columns at (positions 1..p) as the native screenings read
# them: list(source, cols), the source's own description, or a copy of the
# block's columns where x cannot be read natively.
block_source <- function(src, at) {
  if (is.null(src$fetch)) return(list(source = src$source, cols = src$cols[at]))
  part <- src$fetch(src$rows, src$cols[at])
  list(source = list(data = part, ld = nrow(part), nrow = nrow(part),
                     ncol = ncol(part)),
       cols = seq_along(at))
}

# The most elements of a block: where x cannot be read natively a block is
# copied into R whole, so at most 2^24 of them. Elsewhere blocks follow the
# pace alone: a block read natively takes no memory by its size, and each
# block's ending waits for its slowest thread.
block_cap <- function(src) if (is.null(src$fetch)) Inf else 2^24

# The native column source reads files (pread) and maps shared memory
# (mmap) where the platform has POSIX's calls for them.
can_read_files <- function() .Platform$OS.type == "unix"

# The element types of a backing file, by each package's type names.
fbm_types <- c(double = "double", float = "float", integer = "integer",
               "unsigned short" = "ushort", "unsigned char" = "uchar",
               raw = "uchar")
big_matrix_types <- c(double = "double", float = "float", integer = "integer",
                      short = "short", char = "char", raw = "uchar")

fbm_source <- function(x) {
  type <- if (inherits(x, "FBM.code256")) "code" else fbm_types[names(x$type)]
  if (is.na(type)) {
    stop(sprintf("x is an FBM of type \"%s\", which velto_screen cannot read.",
                 names(x$type)), call. = FALSE)
  }
  file <- x$backingfile
  if (!file.exists(file)) {
    stop(sprintf("x is an FBM whose backing file '%s' does not exist.", file),
         call. = FALSE)
  }
  list(source = list(file = file, offset = 0, type = unname(type),
                     ld = x$nrow, nrow = x$nrow, ncol = x$ncol,
                     code = if (type == "code") as.double(x$code256)),
       names = paste0("x", seq_len(x$ncol)))
}

big_matrix_source <- function(x) {
  if (!requireNamespace("bigmemory", quietly = TRUE)) {
    stop("x is a big.matrix; reading it needs the bigmemory package.",
         call. = FALSE)
  }
  type <- big_matrix_types[bigmemory::typeof(x)]
  if (is.na(type)) {
    stop(sprintf("x is a big.matrix of type \"%s\", which velto_screen cannot read.",
                 bigmemory::typeof(x)), call. = FALSE)
  }
  nm <- colnames(x)
  if (is.null(nm)) nm <- paste0("x", seq_len(ncol(x)))
  d <- if (bigmemory::is.shared(x)) bigmemory::describe(x)@description
  # bigmemory's dirname ends in a slash.
  file <- if (is.null(d)) NA_character_
          else if (d$sharedType == "FileBacked") {
            file.path(sub("/+$", "", d$dirname), d$filename)
          } else file.path("/dev/shm", d$sharedName)
  if (!is.null(d) && isTRUE(d$separated)) file <- NA_character_
  if (!is.na(file) && d$sharedType == "FileBacked" && !file.exists(file)) {
    stop(sprintf("x is a big.matrix whose backing file '%s' does not exist.",
                 file), call. = FALSE)
  }
  if (is.na(file) || !file.exists(file)) {
    # No file to read (a private or column-separated matrix, or shared
    # memory outside /dev/shm): each block's columns are copied into R.
    return(list(source = list(ld = nrow(x), nrow = nrow(x), ncol = ncol(x)),
                names = nm,
                fetch = function(rows, cols) x[rows, cols, drop = FALSE]))
  }
  size <- c(double = 8, float = 4, integer = 4, short = 2, char = 1, uchar = 1)
  offset <- (d$colOffset[1L] * d$totalRows + d$rowOffset[1L]) * size[[type]]
  # A file is read column by column, so that a file changed while it is
  # read gives an error, never a signal; shared memory, which bigmemory
  # holds mapped itself, is mapped.
  list(source = list(file = file, offset = offset, type = unname(type),
                     ld = d$totalRows, nrow = nrow(x), ncol = ncol(x),
                     shared = d$sharedType != "FileBacked"),
       names = nm)
}

# 1-based indices into 1..extent, all of them when index is NULL.
check_index <- function(index, extent, what, unit) {
  if (is.null(index)) return(seq_len(extent))
  if (!is.numeric(index) || is.object(index) || anyNA(index) ||
      any(index != round(index)) || any(index < 1) || any(index > extent)) {
    stop(sprintf("%s must be whole numbers between 1 and %g, the %s of x.",
                 what, extent, unit), call. = FALSE)
  }
  as.integer(index)
}

# The stored column's name and x's row for a non-finite element that the
# native scan found (miss: its row among the screened rows, negative for an
# infinite value), as velto_screen's error.
refuse_nonfinite <- function(src, col, miss) {
  row <- src$rows[abs(miss)]
  if (miss > 0) {
    stop(sprintf("x has a missing value in column '%s', row %d; velto_screen needs complete data, since all its columns share one set of rows: remove or impute them first.",
                 src$names[col], row), call. = FALSE)
  }
  stop(sprintf("x has a non-finite value (Inf) in column '%s', row %d.",
               src$names[col], row), call. = FALSE)
}
