# velto_screen() on what a genome-wide scan starts from: phenotypes and
# covariates keyed by sample ids, matched to the genotypes' rows; the
# .fam's phenotype; a PLINK fileset's counted allele; and the variant
# filters applied before any variant is fitted. The screening itself then
# runs on positional inputs, and the PLINK annotations are added to its rows.

# Whether velto_screen()'s arguments need this preparation.
screen_needs_samples <- function(x, y, covariates, maf, geno) {
  (x_kind(x) == "bed" && is.null(x$flip)) || is.data.frame(y) ||
    !is.null(maf) || !is.null(geno) ||
    !is.null(id_columns(covariates, x))
}

# velto_screen()'s arguments as a list.
screen_samples <- function(args) {
  x <- args$x
  bed <- x_kind(x) == "bed"
  fam <- resolve_family(args$family, "screen")
  maf <- check_threshold(args$maf, "maf", 0.5)
  geno <- check_threshold(args$geno, "geno", 1)
  base <- screen_source(x, args$ind.row, integer())$rows
  keys <- sample_keys(x)[base]

  # Each side's rows for the screened rows of x (NA: absent there).
  y <- args$y
  unmatched <- c(x = 0L, y = 0L, covariates = 0L)
  found <- rep(TRUE, length(base))
  traits <- FALSE
  if (is.data.frame(y)) {
    m <- match_samples(y, x, keys, "y")
    traits <- ncol(m$frame) > 1L
    y <- if (traits) trait_matrix(m$frame[m$rows, , drop = FALSE], fam)
         else trait_column(m$frame)[m$rows]
    unmatched[["y"]] <- m$unmatched
    found <- found & !is.na(m$rows)
  } else if (!is.null(y) && is_traits(y, args$family)) {
    if (nrow(y) != length(base)) {
      stop(sprintf("y has %d rows but x has %d rows; they must match (a trait per column of y).",
                   nrow(y), length(base)), call. = FALSE)
    }
    traits <- TRUE
    y <- trait_matrix(as.data.frame(y), fam)
  } else if (is.null(y) || is.character(y)) {
    y <- fam_phenotype(y, x, fam)[base]
  } else if (NROW(y) != length(base)) {
    stop(sprintf("y has length %d but x has %d rows; they must match.",
                 NROW(y), length(base)), call. = FALSE)
  }
  covariates <- args$covariates
  if (!is.null(id_columns(covariates, x))) {
    m <- match_samples(covariates, x, keys, "covariates")
    covariates <- m$frame[m$rows, , drop = FALSE]
    unmatched[["covariates"]] <- m$unmatched
    found <- found & !is.na(m$rows)
  } else if (!is.null(covariates)) {
    if (is.null(dim(covariates)) && is.atomic(covariates)) {
      covariates <- matrix(covariates, ncol = 1L)
    }
    check_covariate_rows(NROW(covariates), length(base))
  }
  unmatched[["x"]] <- sum(!found)
  if (!any(found)) {
    stop("no sample of x is found in y and covariates by its id; check the ids (a .fam's FID and IID, or row names).",
         call. = FALSE)
  }

  # The complete rows of the samples found on every side. Several traits
  # share the rows found with complete covariates, and each trait's missing
  # values drop its rows only (`each`, a column per trait).
  if (!traits) y <- as_response(y, fam)
  complete <- found
  if (!is.null(covariates)) {
    complete <- complete & if (is.data.frame(covariates)) stats::complete.cases(covariates)
                           else !rowSums(is.na(as.matrix(covariates)))
  }
  each <- if (traits) complete & !is.na(y) else cbind(complete & !is.na(y))
  if (!traits) complete <- each[, 1L]
  dropped <- as.integer(colSums(found & !each))

  # Allele counts over the screened rows decide the counted allele and the
  # filters, as PLINK decides them over the fileset's samples; those over the
  # complete rows give the frequencies reported.
  src <- screen_source(x, args$ind.row, args$ind.col)
  cols <- src$cols
  # The filters and the counted allele are the same for every trait; the
  # frequencies reported are over each trait's rows, read once per pattern
  # of missing traits.
  counts <- NULL
  if (bed || !is.null(maf) || !is.null(geno)) {
    pattern <- apply(each, 2L, function(ok) paste(which(ok), collapse = ","))
    first <- match(pattern, pattern)
    read <- lapply(seq_along(pattern), function(t) {
      if (first[t] == t) screen_counts(src, each[, t])
    })
    trait_counts <- read[first]
    counts <- trait_counts[[1L]]
  }
  keep <- rep(TRUE, length(cols))
  filtered <- c(geno = 0L, maf = 0L)
  if (!is.null(geno)) {
    missing_rate <- 1 - counts[, 1L] / length(base)
    out <- missing_rate > geno
    filtered[["geno"]] <- sum(out)
    keep <- keep & !out
  }
  freq <- if (!is.null(counts)) counts[, 2L] / (2 * counts[, 1L])
  if (!is.null(maf)) {
    # A variant without a call has no frequency and is dropped too.
    out <- keep & !(!is.na(freq) & pmin(freq, 1 - freq) >= maf)
    filtered[["maf"]] <- sum(out)
    keep <- keep & !out
  }
  if (bed) {
    flip <- if (args$counted == "minor") !is.na(freq) & freq > 0.5 else logical(length(cols))
    x$flip <- logical(x$dim[2L])
    x$flip[cols] <- flip
  }

  args$x <- x
  args$y <- if (traits) structure(y[complete, , drop = FALSE], velto.traits = TRUE)
            else y[complete]
  args$covariates <- if (!is.null(covariates)) {
    part <- covariates[complete, , drop = FALSE]
    rownames(part) <- NULL
    part
  }
  # Every row or column, as NULL: read whole, a variant is decoded a byte
  # at a time rather than a sample at a time.
  args$ind.row <- if (is.null(args$ind.row) && all(complete)) NULL else base[complete]
  args$ind.col <- if (is.null(args$ind.col) && all(keep)) NULL else cols[keep]
  args$maf <- args$geno <- NULL
  res <- do.call(velto_screen, args)

  if (bed) {
    res <- annotate_variants(res, x, cols[keep], flip[keep],
                             lapply(trait_counts, function(m) m[keep, , drop = FALSE]))
  }
  if (traits) {
    # A trait's rows dropped here are all its dropped rows: its own missing
    # values, handed on, are dropped again by its screening.
    for (t in seq_along(dropped)) attr(res, "traits")[[t]]$dropped <- dropped[[t]]
  } else {
    attr(res, "dropped") <- dropped[[1L]] +
      (if (is.null(attr(res, "dropped"))) 0L else attr(res, "dropped"))
  }
  attr(res, "unmatched") <- unmatched
  if (!is.null(maf) || !is.null(geno)) attr(res, "filtered") <- filtered
  if (bed) attr(res, "counted") <- args$counted
  state <- attr(res, "velto.resume", exact = TRUE)
  if (!is.null(state)) {
    state$prepared <- list(x = args$x, y = args$y)
    attr(res, "velto.resume") <- state
  }
  res
}

# The ids of x's rows: a .fam's family and individual ids, or row names.
sample_keys <- function(x) {
  if (x_kind(x) == "bed") return(paste(x$fam$fid, x$fam$iid, sep = "\r"))
  rownames(x)
}

# The id columns of a data frame keyed by sample: FID and IID (or IID
# alone; "#FID" and "#IID" as PLINK 2 writes them) for a velto_bed, row
# names for other inputs with row names. NULL when it is not keyed.
id_columns <- function(frame, x) {
  if (!is.data.frame(frame)) return(NULL)
  if (x_kind(x) == "bed") {
    plain <- toupper(sub("^#", "", names(frame)))
    ids <- c(fid = match("FID", plain), iid = match("IID", plain))
    if (is.na(ids[["iid"]])) return(NULL)
    return(ids)
  }
  if (is.null(rownames(x)) || !is.character(attr(frame, "row.names"))) return(NULL)
  c(rownames = 0L)
}

# The rows of frame (keyed by sample) for the screened rows of x whose ids
# are `keys` (NA where absent), frame without its id columns, and how many
# of its samples are not among the screened rows.
match_samples <- function(frame, x, keys, what) {
  ids <- id_columns(frame, x)
  if (is.null(ids)) {
    stop(sprintf("%s is a data frame without sample ids; give it %s, or give a vector or matrix in x's row order.",
                 what, if (x_kind(x) == "bed") "the columns FID and IID of the .fam" else "row names as x's"),
         call. = FALSE)
  }
  if (identical(ids, c(rownames = 0L))) {
    theirs <- rownames(frame)
  } else if (is.na(ids[["fid"]])) {
    if (anyDuplicated(x$fam$iid)) {
      stop(sprintf("%s has IID but no FID column, and the .fam's individual ids are not unique; add the FID column.",
                   what), call. = FALSE)
    }
    theirs <- paste(x$fam$fid[match(as.character(frame[[ids[["iid"]]]]), x$fam$iid)],
                    frame[[ids[["iid"]]]], sep = "\r")
  } else {
    theirs <- paste(frame[[ids[["fid"]]]], frame[[ids[["iid"]]]], sep = "\r")
  }
  if (anyDuplicated(theirs)) {
    dup <- theirs[anyDuplicated(theirs)]
    stop(sprintf("%s has the sample '%s' twice; each sample needs one row.",
                 what, gsub("\r", " ", dup)), call. = FALSE)
  }
  if (!identical(ids, c(rownames = 0L))) frame <- frame[-ids[!is.na(ids)]]
  list(rows = match(keys, theirs), frame = frame,
       unmatched = sum(!theirs %in% keys))
}

# A phenotype data frame's one trait, once the ids are removed.
trait_column <- function(frame) {
  if (ncol(frame) != 1L) {
    stop("y has no column besides the sample ids; give it a trait.", call. = FALSE)
  }
  frame[[1L]]
}

# Several traits (a data frame's columns, or a matrix's) as a numeric
# matrix, each read as one trait's y is read.
trait_matrix <- function(frame, fam) {
  names <- names(frame)
  if (anyNA(names) || !all(nzchar(names)) || anyDuplicated(names)) {
    stop("y: several traits need distinct, non-empty names.", call. = FALSE)
  }
  out <- vapply(frame, as_response, numeric(nrow(frame)), fam = fam)
  matrix(out, nrow(frame), dimnames = list(NULL, names))
}

# The .fam's phenotype (y = NULL or "fam"): for binomial, the affection
# codes 1 (control) and 2 (case) as 0 and 1, with 0 and -9 missing, as
# PLINK reads them; for other families the values, with -9 missing.
fam_phenotype <- function(y, x, fam) {
  if (x_kind(x) != "bed") {
    if (is.null(y)) stop("y is missing, with no default.", call. = FALSE)
    stop(sprintf("y must be a vector, a factor or a data frame keyed by sample, not %s; y = \"fam\" is for PLINK filesets.",
                 show_value(y)), call. = FALSE)
  }
  if (!is.null(y) && !identical(y, "fam")) {
    stop(sprintf("y must be \"fam\" (the .fam's phenotype), a vector or a data frame keyed by FID and IID, not %s.",
                 show_value(y)), call. = FALSE)
  }
  pheno <- x$fam$pheno
  pheno[pheno %in% -9] <- NA
  if (all(is.na(pheno))) {
    stop("y: the .fam has no phenotype (every value is missing); give y.", call. = FALSE)
  }
  if (fam$name != "binomial") return(pheno)
  bad <- !is.na(pheno) & !pheno %in% c(0, 1, 2)
  if (any(bad)) {
    stop(sprintf("y: the .fam's phenotype is not a case/control code (1 control, 2 case, 0 or -9 missing): %d value%s %s not, the first %s (sample %d); give y, or another family for a quantitative trait.",
                 sum(bad), if (sum(bad) > 1L) "s" else "", if (sum(bad) > 1L) "are" else "is",
                 format(pheno[bad][1L]), which(bad)[1L]), call. = FALSE)
  }
  pheno[pheno %in% 0] <- NA
  pheno - 1
}

check_threshold <- function(v, what, top) {
  if (is.null(v)) return(NULL)
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || v < 0 || v > top) {
    stop(sprintf("%s must be NULL or a number between 0 and %g, not %s.",
                 what, top, show_value(v)), call. = FALSE)
  }
  as.double(v)
}

# Per screened column: its non-missing values and their sum over the
# screened rows, then over those flagged in `complete`, read a block at a
# time.
screen_counts <- function(src, complete) {
  p <- length(src$cols)
  step <- max(1L, as.integer(2^24 / max(src$n, 1L)))
  parts <- lapply(seq(1L, max(p, 1L), by = step), function(first) {
    at <- seq.int(first, length.out = min(step, p - first + 1L))
    if (!length(at)) return(matrix(0, 0L, 4L))
    part <- block_source(src, at)
    column_counts(part$source, part$cols, complete)
  })
  do.call(rbind, parts)
}

# A scan of a PLINK fileset's rows with the variants' annotations: after
# `column` (the variant's id) and `trait`, its chromosome, position, counted allele
# (a1) and other allele (a2), the counted allele's frequency and the
# samples with a call, among those the models used.
# `counts` holds a matrix per trait; several traits' rows are variant by
# variant, each variant's traits together.
annotate_variants <- function(res, x, cols, flip, counts) {
  k <- length(counts)
  v <- rep(seq_along(cols), each = k)
  t <- rep(seq_len(k), length(cols))
  of <- function(j) matrix(unlist(lapply(counts, function(m) m[, j])), length(cols))[cbind(v, t)]
  called <- of(3L)
  sum_a1 <- of(4L)
  bim <- x$bim[cols[v], , drop = FALSE]
  flip <- flip[v]
  sum_a1 <- ifelse(flip, 2 * called - sum_a1, sum_a1)
  extra <- data.frame(chr = bim$chr, pos = bim$pos,
                      a1 = ifelse(flip, bim$a2, bim$a1),
                      a2 = ifelse(flip, bim$a1, bim$a2),
                      a1.freq = sum_a1 / (2 * called),
                      called = as.integer(called),
                      stringsAsFactors = FALSE)
  keep <- attributes(res)
  lead <- if (k > 1L) 2L else 1L  # column, and trait
  out <- cbind(res[seq_len(lead)], extra, res[-seq_len(lead)])
  keep$names <- names(out)
  attributes(out) <- keep
  out
}
