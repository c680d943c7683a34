# Writes a PLINK 1 binary fileset (prefix.bed, .bim, .fam) from a matrix of
# allele counts g (samples in rows, variants in columns, values 0, 1, 2 or
# NA). g counts the allele of the .bim's fifth column, as PLINK 1 codes it:
# 00 two copies of that allele, 10 one, 11 none, 01 missing, four samples a
# byte from the low bits up, each variant padded to whole bytes.
write_plink <- function(prefix, g, fam = NULL, bim = NULL) {
  n <- nrow(g)
  m <- ncol(g)
  if (is.null(fam)) {
    fam <- data.frame(fid = paste0("f", seq_len(n)), iid = paste0("i", seq_len(n)),
                      father = 0L, mother = 0L, sex = 0L, pheno = -9L)
  }
  if (is.null(bim)) {
    bim <- data.frame(chr = 1L, id = paste0("rs", seq_len(m)), cm = 0,
                      pos = seq_len(m) * 100L, a1 = "A", a2 = "G")
  }
  code <- c(3L, 2L, 0L)[g + 1L]
  code[is.na(g)] <- 1L
  bytes <- ceiling(n / 4)
  code <- matrix(code, n, m)
  if (n < 4 * bytes) code <- rbind(code, matrix(0L, 4 * bytes - n, m))
  quad <- array(code, c(4L, bytes, m))
  packed <- quad[1, , ] + 4L * quad[2, , ] + 16L * quad[3, , ] + 64L * quad[4, , ]
  con <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), con)
  writeBin(as.raw(packed), con)
  close(con)
  utils::write.table(bim, paste0(prefix, ".bim"), sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(fam, paste0(prefix, ".fam"), sep = " ", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  invisible(prefix)
}

# A simulated cohort: n samples, m variants with minor-allele frequencies
# from 0.01 to 0.5, a share `miss` of genotypes missing, k covariates (the
# first two age and sex, the rest principal-component-like scores), a binary
# and a quantitative trait each driven by `causal` variants.
simulate_cohort <- function(n, m, k = 10L, miss = 0.02, causal = 20L, seed = 1L) {
  set.seed(seed)
  maf <- stats::runif(m, 0.01, 0.5)
  g <- matrix(stats::rbinom(n * m, 2L, rep(maf, each = n)), n, m)
  storage.mode(g) <- "integer"
  g[sample.int(n * m, round(miss * n * m))] <- NA_integer_
  z <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1L, 0.5),
             matrix(stats::rnorm(n * (k - 2L)), n, k - 2L,
                    dimnames = list(NULL, paste0("pc", seq_len(k - 2L)))))
  hits <- sort(sample.int(m, causal))
  gh <- g[, hits, drop = FALSE]
  gh[is.na(gh)] <- 0L
  signal <- drop(gh %*% stats::rnorm(causal, 0, 0.3)) + 0.02 * (z[, "age"] - 50)
  list(g = g, z = z, causal = hits,
       binary = stats::rbinom(n, 1L, stats::plogis(-1 + signal)),
       quantitative = signal + stats::rnorm(n))
}
