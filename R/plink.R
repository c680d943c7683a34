# PLINK 1 binary filesets (.bed, .bim, .fam) as an input of velto_screen():
# the annotations read once, the genotypes read in place by the native
# column source (src/bed_columns.h) a block of variants at a time.

#' A PLINK 1 binary fileset, read in place
#'
#' Describes a `.bed`/`.bim`/`.fam` set for [velto_screen()]: the variant
#' (`.bim`) and sample (`.fam`) tables are read once, and the genotypes stay
#' in the `.bed` file, which the screening reads a block of variants at a
#' time, without a conversion step or a copy on disk.
#'
#' @param file The `.bed` file, or the fileset's path without its extension
#'   (`"data/cohort"` for `data/cohort.bed`, `.bim` and `.fam`).
#' @param x A `velto_bed`.
#' @param i,j Samples (rows) and variants (columns) to read, as indices.
#' @param ... Ignored.
#' @details The `.bed` must be SNP-major (every file written by PLINK 1.9 or
#'   2, or by bigsnpr). A header that is not a PLINK 1 `.bed`, or a size that
#'   disagrees with the samples of the `.fam` and the variants of the `.bim`
#'   (a truncated file, or files of different sets), is refused with an error
#'   naming the file.
#'
#'   `x[i, j]` reads genotypes into a numeric matrix (samples in rows named
#'   by their individual id, variants in columns named by theirs) counting
#'   the allele of the `.bim`'s fifth column, as PLINK 1 and
#'   `bigsnpr::snp_readBed()` count it, with `NA` for a missing call; the
#'   screening may count the other allele (its argument `counted`).
#' @return `velto_bed()` returns an object of class `"velto_bed"`: a list of
#'   `bed` (the `.bed`'s normalised path), `bim` (a data frame of `chr`, `id`,
#'   `cm`, `pos`, `a1`, `a2`: the fifth and sixth columns as `a1` and `a2`),
#'   `fam` (`fid`, `iid`, `father`, `mother`, `sex`, `pheno`) and `dim` (the
#'   samples and variants). `dim()` gives the latter; `x[i, j]` a matrix.
#' @seealso [velto_screen()], whose section "PLINK files and samples by id"
#'   describes the scan.
#' @examples
#' bed <- velto_bed(system.file("extdata", "example.bed", package = "velto"))
#' bed
#' bed[1:4, 1:3]
#' cov <- read.table(system.file("extdata", "example.cov", package = "velto"),
#'                   header = TRUE)
#' s <- velto_screen(bed, covariates = cov, test = "wald", missing = "omit")
#' head(s[order(s$p.value), ], 3)
#' @export
velto_bed <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop(sprintf("file must be the path of a .bed file or of its fileset without extension, a single string, not %s.",
                 if (is.character(file)) show_value(file) else describe(file)),
         call. = FALSE)
  }
  prefix <- sub("\\.(bed|bim|fam)$", "", file)
  paths <- paste0(prefix, c(".bed", ".bim", ".fam"))
  absent <- paths[!file.exists(paths)]
  if (length(absent)) {
    stop(sprintf("file: '%s' does not exist; a PLINK fileset needs a .bed, a .bim and a .fam.",
                 absent[1L]), call. = FALSE)
  }
  bim <- read_plink_table(paths[2L], c("chr", "id", "cm", "pos", "a1", "a2"),
                          c("character", "character", "numeric", "numeric",
                            "character", "character"))
  fam <- read_plink_table(paths[3L], c("fid", "iid", "father", "mother", "sex", "pheno"),
                          rep("character", 6L))
  fam$sex <- suppressWarnings(as.integer(fam$sex))
  fam$pheno <- suppressWarnings(as.numeric(fam$pheno))
  bed <- normalizePath(paths[1L])
  check_bed_file(bed, nrow(fam), nrow(bim))
  structure(list(bed = bed, bim = bim, fam = fam,
                 dim = c(nrow(fam), nrow(bim))),
            class = "velto_bed")
}

# A whitespace-separated PLINK table of known columns, or an error naming
# the file.
read_plink_table <- function(path, names, classes) {
  out <- tryCatch(
    utils::read.table(path, header = FALSE, col.names = names,
                      colClasses = classes, comment.char = "", quote = "",
                      na.strings = character(), stringsAsFactors = FALSE),
    error = function(e) {
      stop(sprintf("cannot read '%s' as a PLINK .%s file of %d columns (%s): %s",
                   path, sub(".*\\.", "", path), length(names),
                   paste(names, collapse = ", "), conditionMessage(e)),
           call. = FALSE)
    })
  out
}

# The .bed's header (a SNP-major PLINK 1 file) and its size against the
# samples and variants of its .bim and .fam.
check_bed_file <- function(path, samples, variants) {
  size <- file.size(path)
  con <- file(path, "rb")
  magic <- readBin(con, "raw", 3L)
  close(con)
  if (length(magic) < 3L || magic[1L] != as.raw(0x6c) || magic[2L] != as.raw(0x1b)) {
    stop(sprintf("'%s' is not a PLINK 1 binary genotype file: it does not start with the bytes 6c 1b.",
                 path), call. = FALSE)
  }
  if (magic[3L] != as.raw(0x01)) {
    stop(sprintf("'%s' is sample-major; velto reads SNP-major .bed files only: rewrite it with plink --make-bed.",
                 path), call. = FALSE)
  }
  needed <- 3 + variants * ceiling(samples / 4)
  if (size != needed) {
    stop(sprintf("'%s' holds %.0f bytes, but the %d variants of its .bim and the %d samples of its .fam take %.0f: %s",
                 path, size, variants, samples, needed,
                 if (size < needed) "the .bed is truncated, or the .bim or .fam is of another fileset."
                 else "the .bim or .fam is of another fileset."),
         call. = FALSE)
  }
  invisible()
}

#' @rdname velto_bed
#' @export
print.velto_bed <- function(x, ...) {
  n <- x$dim[1L]
  m <- x$dim[2L]
  cat(sprintf("PLINK fileset '%s': %d sample%s, %d variant%s", basename(x$bed),
              n, if (n == 1L) "" else "s", m, if (m == 1L) "" else "s"))
  if (m) {
    chr <- unique(x$bim$chr)
    cat(sprintf(" on %d chromosome%s (%s)", length(chr),
                if (length(chr) == 1L) "" else "s",
                paste(c(utils::head(chr, 5L), if (length(chr) > 5L) "..."),
                      collapse = ", ")))
  }
  cat("\n")
  pheno <- x$fam$pheno
  known <- !is.na(pheno) & pheno != -9
  if (any(known) && all(pheno[known] %in% c(0, 1, 2))) {
    cat(sprintf("  .fam phenotype: %d case%s, %d control%s, %d missing\n",
                sum(pheno == 2, na.rm = TRUE), if (sum(pheno == 2, na.rm = TRUE) == 1L) "" else "s",
                sum(pheno == 1, na.rm = TRUE), if (sum(pheno == 1, na.rm = TRUE) == 1L) "" else "s",
                sum(!known | pheno == 0)))
  } else if (any(known)) {
    cat(sprintf("  .fam phenotype: quantitative, %d missing\n", sum(!known)))
  } else {
    cat("  .fam phenotype: none\n")
  }
  invisible(x)
}

#' @rdname velto_bed
#' @export
dim.velto_bed <- function(x) x$dim

#' @rdname velto_bed
#' @export
`[.velto_bed` <- function(x, i, j, ...) {
  rows <- if (missing(i)) NULL else i
  cols <- if (missing(j)) NULL else j
  x$flip <- NULL
  src <- screen_source(x, rows, cols)
  out <- column_values(src$source, src$cols)
  dimnames(out) <- list(x$fam$iid[src$rows], src$names)
  out
}

# The native description of a velto_bed's genotypes: a source of type
# "bed", with the variants whose other allele is counted (`flip`, set by
# the screening), and the variants' ids as the columns' names.
bed_source <- function(x) {
  list(source = list(file = x$bed, type = "bed", ld = x$dim[1L],
                     nrow = x$dim[1L], ncol = x$dim[2L], flip = x$flip),
       names = x$bim$id)
}
