# PLINK filesets: the genotypes read in place, the counted allele, samples
# matched by id, the variant filters and the log-scale p-values.

# A small fileset: 37 samples (the last byte of a variant half used),
# variants of frequencies on both sides of 0.5 and some missing calls.
plink_case <- function(n = 37L, m = 12L, seed = 11L) {
  set.seed(seed)
  freq <- rep(c(0.15, 0.35, 0.65, 0.85), length.out = m)
  g <- matrix(stats::rbinom(n * m, 2L, rep(freq, each = n)), n, m)
  storage.mode(g) <- "integer"
  g[sample.int(n * m, 20L)] <- NA_integer_
  z <- stats::rnorm(n)
  y <- stats::rbinom(n, 1L, stats::plogis(z))
  fam <- data.frame(fid = paste0("f", seq_len(n)), iid = paste0("i", seq_len(n)),
                    father = 0L, mother = 0L, sex = 0L, pheno = y + 1L)
  prefix <- tempfile("plink")
  write_plink(prefix, g, fam = fam)
  list(prefix = prefix, g = g, y = y, z = z, fam = fam)
}

test_that("a fileset reads as the matrix it was written from and as bigsnpr converts it", {
  case <- plink_case()
  bed <- velto_bed(paste0(case$prefix, ".bed"))
  expect_identical(dim(bed), dim(case$g))
  g <- bed[, ]
  expect_identical(unname(g), case$g * 1)
  expect_identical(dimnames(g), list(case$fam$iid, paste0("rs", seq_len(ncol(case$g)))))
  expect_identical(unname(bed[c(37, 2, 5), c(12, 1)]), case$g[c(37, 2, 5), c(12, 1)] * 1)
  skip_if_not_installed("bigsnpr")
  rds <- bigsnpr::snp_readBed(paste0(case$prefix, ".bed"), tempfile())
  G <- bigsnpr::snp_attach(rds)$genotypes
  # bigsnpr counts the .bim's fifth-column allele too.
  expect_identical(unname(g), G[] * 1)
  # And a fileset PLINK wrote, with missing calls.
  file <- system.file("extdata", "example-missing.bed", package = "bigsnpr")
  skip_if(file == "")
  rds <- bigsnpr::snp_readBed(file, tempfile())
  obj <- bigsnpr::snp_attach(rds)
  bed <- velto_bed(file)
  expect_identical(unname(bed[, ]), obj$genotypes[] * 1)
  expect_identical(bed$bim$id, obj$map$marker.ID)
  expect_identical(bed$fam$iid, obj$fam$sample.ID)
})

test_that("the scan of a fileset is the scan of its matrix, the counted allele aside", {
  case <- plink_case()
  bed <- velto_bed(case$prefix)
  rows <- c(3:30, 1L)
  cols <- c(2L, 5L, 6L, 11L)
  stats_of <- function(s) s[c("estimate", "std.error", "statistic", "p.value", "nobs")]
  for (test in c("wald", "lrt")) {
    ref <- velto_screen(case$g, case$y[rows], covariates = case$z[rows], test = test,
                        missing = "omit", ind.row = rows, ind.col = cols)
    as_bim <- velto_screen(bed, case$y[rows], covariates = case$z[rows], test = test,
                           missing = "omit", ind.row = rows, ind.col = cols,
                           counted = "bim")
    expect_identical(stats_of(as_bim), stats_of(ref))
    expect_identical(as_bim$a1, rep("A", 4))
    # By default the minor allele over the screened samples is counted: the
    # variants whose fifth-column allele is the major one change sign only.
    minor <- velto_screen(bed, case$y[rows], covariates = case$z[rows], test = test,
                          missing = "omit", ind.row = rows, ind.col = cols)
    freq <- colMeans(case$g[rows, cols], na.rm = TRUE) / 2
    flip <- freq > 0.5
    expect_identical(minor$a1, ifelse(flip, "G", "A"))
    expect_equal(minor$estimate, ifelse(flip, -1, 1) * ref$estimate, tolerance = 1e-8)
    expect_equal(minor$p.value, ref$p.value, tolerance = 1e-8)
    expect_equal(minor$a1.freq, ifelse(flip, 1 - freq, freq), tolerance = 1e-15)
    expect_identical(minor$called, as.integer(colSums(!is.na(case$g[rows, cols]))))
  }
  expect_identical(minor$column, paste0("rs", cols))
  expect_identical(minor$pos, cols * 100)
})

test_that("truncated, foreign and mismatched filesets are refused naming the file", {
  case <- plink_case()
  bed <- paste0(case$prefix, ".bed")
  bytes <- readBin(bed, "raw", file.size(bed))
  short <- tempfile("short")
  file.copy(paste0(case$prefix, c(".bim", ".fam")), paste0(short, c(".bim", ".fam")))
  writeBin(bytes[-length(bytes)], paste0(short, ".bed"))
  expect_error(velto_bed(short), "short[0-9a-f]*[.]bed' holds 122 bytes, but the 12 variants of its .bim and the 37 samples of its .fam take 123: the .bed is truncated")
  fam <- tempfile("fam")
  file.copy(paste0(case$prefix, c(".bed", ".bim")), paste0(fam, c(".bed", ".bim")))
  # A sample fewer: 9 bytes a variant, not 10.
  writeLines(readLines(paste0(case$prefix, ".fam"))[-1], paste0(fam, ".fam"))
  expect_error(velto_bed(fam), "the 36 samples of its .fam take 111: the .bim or .fam is of another fileset")
  foreign <- tempfile("foreign")
  file.copy(paste0(case$prefix, c(".bim", ".fam")), paste0(foreign, c(".bim", ".fam")))
  writeBin(c(as.raw(c(0x6c, 0x1c)), bytes[-(1:2)]), paste0(foreign, ".bed"))
  expect_error(velto_bed(foreign), "foreign[0-9a-f]*[.]bed' is not a PLINK 1 binary genotype file")
  expect_error(velto_bed(tempfile("none")), "none[0-9a-f]*[.]bed' does not exist")
  # A file cut short after it was described is refused by the screening.
  late <- velto_bed(case$prefix)
  writeBin(bytes[1:60], bed)
  expect_error(velto_screen(late, case$y, covariates = case$z, test = "wald",
                            missing = "omit"),
               "cannot read the PLINK file '.*plink.*bed': it holds 60 bytes")
})

test_that("phenotypes and covariates are matched to the .fam by FID and IID", {
  case <- plink_case()
  bed <- velto_bed(case$prefix)
  n <- nrow(case$fam)
  set.seed(3)
  # The covariates lack sample 4 and have a sample the .fam has not; the
  # phenotype lacks sample 9; both are shuffled.
  cov <- data.frame(IID = c(case$fam$iid, "i99"), FID = c(case$fam$fid, "f99"),
                    z = c(case$z, 0), age = c(seq_len(n), 50))[-4, ]
  cov <- cov[sample.int(nrow(cov)), ]
  ph <- data.frame(FID = case$fam$fid, IID = case$fam$iid, trait = case$y)[-9, ]
  ph <- ph[sample.int(nrow(ph)), ]
  s <- velto_screen(bed, ph, covariates = cov, test = "wald", missing = "omit")
  keep <- setdiff(seq_len(n), c(4, 9))
  ref <- velto_screen(bed, case$y[keep], covariates = cbind(z = case$z, age = seq_len(n))[keep, ],
                      test = "wald", missing = "omit", ind.row = keep)
  expect_identical(s[c("column", "estimate", "std.error", "nobs")],
                   ref[c("column", "estimate", "std.error", "nobs")])
  expect_identical(attr(s, "unmatched"), c(x = 2L, y = 0L, covariates = 1L))
  # The .fam's affection codes: 2 case, 1 control, 0 and -9 missing.
  fam <- case$fam
  fam$pheno[c(2, 7)] <- c(0L, -9L)
  coded <- tempfile("coded")
  write_plink(coded, case$g, fam = fam)
  from_fam <- velto_screen(velto_bed(coded), covariates = cov, test = "wald",
                           missing = "omit")
  keep <- setdiff(seq_len(n), c(2, 4, 7))
  ref <- velto_screen(bed, case$y[keep], covariates = cbind(z = case$z, age = seq_len(n))[keep, ],
                      test = "wald", missing = "omit", ind.row = keep)
  expect_identical(from_fam$estimate, ref$estimate)
  expect_identical(attr(from_fam, "dropped"), 2L)
  fam$pheno[5] <- 3L
  write_plink(coded, case$g, fam = fam)
  expect_error(velto_screen(velto_bed(coded), test = "wald", missing = "omit"),
               "not a case/control code .* the first 3 \\(sample 5\\)")
  # Other inputs are matched by row names.
  x <- case$g
  rownames(x) <- case$fam$iid
  zr <- data.frame(z = case$z, row.names = case$fam$iid)[rev(seq_len(n)), , drop = FALSE]
  yr <- data.frame(y = case$y, row.names = case$fam$iid)[c(2:n, 1), , drop = FALSE]
  by_name <- velto_screen(x, yr, covariates = zr, test = "wald", missing = "omit")
  expect_identical(by_name$estimate,
                   velto_screen(x, case$y, covariates = case$z, test = "wald",
                                missing = "omit")$estimate)
})

test_that("maf and geno drop variants before they are fitted, as PLINK's filters", {
  n <- 200L
  set.seed(5)
  g <- cbind(common = rbinom(n, 2, 0.4), rare = c(1L, 1L, 1L, integer(n - 3L)),
             gappy = rbinom(n, 2, 0.3), major = c(rep(2L, n - 2L), 1L, 1L),
             rest = rbinom(n, 2, 0.2))
  g[1:30, "gappy"] <- NA
  storage.mode(g) <- "integer"
  y <- rbinom(n, 1, 0.5)
  prefix <- tempfile("filters")
  write_plink(prefix, g)
  bed <- velto_bed(prefix)
  all <- velto_screen(bed, y, test = "wald", missing = "omit")
  s <- velto_screen(bed, y, test = "wald", missing = "omit", maf = 0.01, geno = 0.1)
  expect_identical(s$column, c("rs1", "rs5"))
  expect_identical(attr(s, "filtered"), c(geno = 1L, maf = 2L))
  for (nm in names(all)) expect_identical(s[[nm]], all[[nm]][c(1L, 5L)], info = nm)
  # The same thresholds on a matrix read its values as allele counts.
  m <- velto_screen(g, y, test = "wald", missing = "omit", maf = 0.01, geno = 0.1)
  expect_identical(m$column, c("common", "rest"))
  expect_error(velto_screen(bed, y, maf = 0.7), "maf must be NULL or a number between 0 and 0.5")
})

test_that("log10p is -log10 of the p-value where the p-value underflows", {
  set.seed(2)
  n <- 3000L
  x <- cbind(strong = rnorm(n), weak = rnorm(n))
  y <- rpois(n, exp(1 + 1.5 * x[, 1] + 0.02 * x[, 2]))
  z <- rnorm(n)
  for (test in c("lrt", "wald", "score")) {
    s <- velto_screen(x, y, "poisson", covariates = z, test = test)
    expect_gt(s$statistic[1], if (test == "wald") 40 else 1000)
    ref <- if (test == "wald") -(log(2) + pnorm(-abs(s$statistic), log.p = TRUE)) / log(10)
           else -pchisq(s$statistic, 1, lower.tail = FALSE, log.p = TRUE) / log(10)
    expect_equal(s$log10p, ref, tolerance = 1e-14, info = test)
    expect_identical(s$p.value[1], 0)
    expect_equal(s$log10p[2], -log10(s$p.value[2]), tolerance = 1e-12)
  }
  u <- velto_screen(x, y, "poisson")
  expect_equal(u$log10p, -pchisq(u$statistic, 1, lower.tail = FALSE, log.p = TRUE) / log(10),
               tolerance = 1e-14)
  expect_gt(u$log10p[1], 300)
})

test_that("a fileset is screened on workers as in this process", {
  # Workers sum in R with long doubles, which valgrind emulates in double here.
  skip_if(under_valgrind(), "valgrind computes R's sums in double, the unwatched workers do not")
  skip_if_not_installed("future")
  case <- plink_case()
  bed <- velto_bed(case$prefix)
  cov <- data.frame(FID = case$fam$fid, IID = case$fam$iid, z = case$z)
  here <- velto_screen(bed, covariates = cov, test = "wald", missing = "omit")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl))
  there <- velto_screen(bed, covariates = cov, test = "wald", missing = "omit",
                        workers = cl)
  expect_identical(there, here)
  # A failed range reruns on the prepared fileset and trait.
  opts <- options(velto.worker_hook = function(first, last) if (first == 1L) stop("lost"))
  expect_warning(part <- velto_screen(bed, covariates = cov, test = "wald",
                                      missing = "omit", workers = cl),
                 "column ranges failed")
  options(opts)
  expect_true(is.na(part$estimate[1]) && !is.na(part$chr[1]))
  expect_identical(velto_screen_resume(part, bed), here)
})

test_that("the counted allele and the test agree with plink2 --glm", {
  skip_if(Sys.which("plink2") == "")
  sim <- simulate_cohort(300L, 40L, k = 3L, miss = 0.02, causal = 4L, seed = 4L)
  # The fifth column holds the major allele of some variants.
  g <- sim$g
  major <- seq(2L, 40L, by = 3L)
  g[, major] <- 2L - g[, major]
  n <- nrow(g)
  cov <- data.frame(FID = paste0("f", seq_len(n)), IID = paste0("i", seq_len(n)), sim$z)
  dir <- tempfile("plink2")
  dir.create(dir)
  utils::write.table(cov, file.path(dir, "cov.txt"), quote = FALSE, row.names = FALSE)
  traits <- list(
    binomial = list(pheno = sim$binary + 1L, out = "glm.logistic.hybrid",
                    effect = function(r) log(r$OR), stat = "Z_STAT"),
    gaussian = list(pheno = round(sim$quantitative, 6), out = "glm.linear",
                    effect = function(r) r$BETA, stat = "T_STAT"))
  for (family in names(traits)) {
    trait <- traits[[family]]
    pheno <- trait$pheno
    pheno[1:10] <- -9
    prefix <- file.path(dir, family)
    write_plink(prefix, g, fam = data.frame(cov[1:2], 0L, 0L, 0L, pheno))
    status <- system2("plink2", c("--bfile", prefix, "--glm", "hide-covar",
                                  "firth-fallback", "cols=+a1freq", "--covar",
                                  file.path(dir, "cov.txt"), "--out", prefix,
                                  "--threads", "1"),
                      stdout = FALSE, stderr = FALSE)
    expect_identical(status, 0L)
    ref <- utils::read.table(paste0(prefix, ".PHENO1.", trait$out), header = TRUE,
                             comment.char = "", stringsAsFactors = FALSE)
    s <- velto_screen(velto_bed(prefix), family = family, covariates = cov,
                      test = "wald", missing = "omit")
    expect_identical(s$column, ref$ID)
    expect_identical(s$a1, ref$A1, info = family)
    expect_identical(s$called, ref$OBS_CT)
    if (family == "binomial") expect_identical(s$firth, ref$FIRTH. == "Y")
    # PLINK prints six significant digits. Its Firth fits stop earlier
    # (rs2 of the binary trait: -1.89332 where logistf and velto reach
    # -1.89378), so those rows are held to 1e-3.
    firth <- s$column %in% ref$ID[ref$FIRTH. %in% "Y"]
    expect_equal(s$a1.freq, ref$A1_FREQ, tolerance = 1e-5)
    expect_equal(s$statistic[!firth], ref[[trait$stat]][!firth], tolerance = 1e-5,
                 info = family)
    expect_equal(s$estimate[!firth], trait$effect(ref)[!firth], tolerance = 1e-5,
                 info = family)
    expect_equal(s$estimate[firth], trait$effect(ref)[firth], tolerance = 1e-3)
  }
})
