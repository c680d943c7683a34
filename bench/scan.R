# A genome-wide scan beside PLINK 2: a simulated cohort (binary trait, 10
# covariates, 2 % missing genotypes) written as PLINK .bed, read into an
# FBM.code256 outside the timing, and screened by velto_screen(covariates = ,
# missing = "omit", firth = "fallback") for each test, against
# `plink2 --glm firth-fallback hide-covar` at equal threads; and a
# quantitative trait of the same cohort screened by velto_screen(...,
# "gaussian", test = "wald", missing = "omit") against PLINK 2's linear
# regression (`plink2 --glm hide-covar --pheno`). Each run is a child
# process under /usr/bin/time -v (peak memory); velto's threads are set by
# OMP_NUM_THREADS in the child. Two velto installs may be compared in one
# run: VELTO_LIBS="before=/path/lib:after=/path/lib".
#
#   Rscript bench/scan.R [n] [variants] [threads, comma-separated]
#                        [traits: binary,quantitative (the default) or one]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "child") {
  # child: lib trait rds test out
  .libPaths(c(args[2], .libPaths()))
  suppressPackageStartupMessages({ library(velto); library(bigsnpr) })
  d <- readRDS(args[4])
  obj <- snp_attach(d$rds)
  G <- obj$genotypes
  t0 <- proc.time()[["elapsed"]]
  res <- if (args[3] == "quantitative") {
    velto_screen(G, d$q, "gaussian", covariates = d$z, test = args[5], missing = "omit")
  } else {
    velto_screen(G, d$y, "binomial", covariates = d$z, test = args[5],
                 missing = "omit", firth = "fallback")
  }
  elapsed <- proc.time()[["elapsed"]] - t0
  saveRDS(list(elapsed = elapsed, res = res), args[6])
  quit(save = "no")
}

n <- if (length(args) >= 1) as.integer(args[1]) else 20000L
variants <- if (length(args) >= 2) as.integer(args[2]) else 10000L
threads <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(1L, 8L)
traits <- if (length(args) >= 4) strsplit(args[4], ",")[[1]] else c("binary", "quantitative")
stopifnot(all(traits %in% c("binary", "quantitative")))
libs <- Sys.getenv("VELTO_LIBS")
libs <- if (nzchar(libs)) {
  kv <- strsplit(strsplit(libs, ":")[[1]], "=")
  stats::setNames(vapply(kv, `[`, "", 2), vapply(kv, `[`, "", 1))
} else c(installed = .libPaths()[1])

source(Sys.getenv("VELTO_PLINK_HELPER", "tests/testthat/helper-plink.R"))
# VELTO_SCAN_DIR keeps the cohort (and reuses one already written there).
dir <- Sys.getenv("VELTO_SCAN_DIR", tempfile("velto-scan-"))
dir.create(dir, showWarnings = FALSE)
prefix <- file.path(dir, "cohort")
data_file <- file.path(dir, "data.rds")
if (!file.exists(data_file)) {
  cohort <- simulate_cohort(n, variants, k = 10L, miss = 0.02)
  fam <- data.frame(fid = paste0("f", seq_len(n)), iid = paste0("i", seq_len(n)),
                    father = 0L, mother = 0L, sex = 0L, pheno = cohort$binary + 1L)
  write_plink(prefix, cohort$g, fam = fam)
  utils::write.table(cbind(fam[, 1:2], cohort$z), paste0(prefix, ".cov"), sep = "\t",
                     quote = FALSE, row.names = FALSE,
                     col.names = c("#FID", "IID", colnames(cohort$z)))
  utils::write.table(data.frame(fam[, 1:2], qt = cohort$quantitative), paste0(prefix, ".pheno"),
                     sep = "\t", quote = FALSE, row.names = FALSE, col.names = c("#FID", "IID", "qt"))
  cohort$g <- NULL
  rds <- bigsnpr::snp_readBed(paste0(prefix, ".bed"), backingfile = file.path(dir, "cohort"))
  saveRDS(list(rds = rds, y = cohort$binary, q = cohort$quantitative, z = cohort$z), data_file)
}

# Elapsed seconds and peak resident memory (MB) of a command under time -v.
timed <- function(cmd, args, env = character()) {
  log <- tempfile(tmpdir = dir)
  t0 <- proc.time()[["elapsed"]]
  status <- system2("/usr/bin/time", c("-v", "-o", log, cmd, args), env = env,
                    stdout = FALSE, stderr = FALSE)
  wall <- proc.time()[["elapsed"]] - t0
  if (status != 0) stop(cmd, " failed")
  rss <- grep("Maximum resident set size", readLines(log), value = TRUE)
  list(wall = wall, peak_mb = as.numeric(sub(".*: ", "", rss)) / 1024)
}

# PLINK 2's run for a trait: logistic regression with the Firth fallback for
# the .fam's binary phenotype, linear regression for the quantitative one.
plink_args <- function(trait, t, out) {
  c("--bfile", prefix, "--glm",
    if (trait == "binary") "firth-fallback" else character(), "hide-covar",
    if (trait == "quantitative") c("--pheno", paste0(prefix, ".pheno"), "--pheno-name", "qt")
    else character(),
    "--covar", paste0(prefix, ".cov"), "--threads", t, "--out", out)
}
plink_file <- function(trait, out) {
  if (trait == "binary") paste0(out, ".PHENO1.glm.logistic.hybrid") else paste0(out, ".qt.glm.linear")
}
tests_of <- list(binary = c("wald", "score", "lrt"), quantitative = "wald")

rows <- list()
plink_out <- list()
for (trait in traits) for (t in threads) {
  out <- file.path(dir, sprintf("plink-%s-%d", trait, t))
  p <- timed("plink2", plink_args(trait, t, out))
  rows[[length(rows) + 1]] <- data.frame(trait = trait, tool = "plink2", test = "wald",
                                         threads = t, seconds = p$wall, peak_mb = p$peak_mb)
  cat(sprintf("plink2 %s wald threads %d: %.1f s, %.0f MB\n", trait, t, p$wall, p$peak_mb))
  if (is.null(plink_out[[trait]])) plink_out[[trait]] <- out
  for (v in names(libs)) for (test in tests_of[[trait]]) {
    res_file <- file.path(dir, sprintf("%s-%s-%s-%d.rds", v, trait, test, t))
    r <- timed("Rscript", c("bench/scan.R", "child", libs[[v]], trait, data_file, test,
                            res_file), env = sprintf("OMP_NUM_THREADS=%d", t))
    inner <- readRDS(res_file)
    rows[[length(rows) + 1]] <- data.frame(trait = trait, tool = paste0("velto-", v),
                                           test = test, threads = t,
                                           seconds = inner$elapsed, peak_mb = r$peak_mb)
    cat(sprintf("velto %s %s %s threads %d: %.1f s (child %.1f s), %.0f MB\n", v, trait,
                test, t, inner$elapsed, r$wall, r$peak_mb))
  }
}
tab <- do.call(rbind, rows)
key <- paste(tab$trait, tab$threads)
is_plink <- tab$tool == "plink2"
tab$vs_plink_wald <- round(tab$seconds[is_plink][match(key, key[is_plink])] / tab$seconds, 2)
print(tab, row.names = FALSE)

# velto's Wald rows against PLINK 2's (the binary trait's where both fitted
# without Firth), and those of the two installs against each other.
for (trait in traits) {
  pl <- utils::read.table(plink_file(trait, plink_out[[trait]]), header = TRUE,
                          comment.char = "")
  fits <- lapply(names(libs), function(v)
    readRDS(file.path(dir, sprintf("%s-%s-wald-%d.rds", v, trait, threads[1])))$res)
  names(fits) <- names(libs)
  for (v in names(libs)) {
    w <- fits[[v]]
    if (trait == "binary") {
      ok <- pl$FIRTH. == "N" & !is.na(w$std.error)
      beta <- log(pl$OR)
      se <- pl$LOG.OR._SE
    } else {
      ok <- !is.na(w$std.error) & !is.na(pl$SE)
      beta <- pl$BETA
      se <- pl$SE
    }
    # PLINK 2 counts the .bim's first allele, velto the minor one: compare
    # the estimates' sizes, in standard errors (PLINK 2 prints six digits
    # of the odds ratio, so a small log odds ratio keeps few of them).
    cat(sprintf(paste("%s %s: max difference from PLINK 2: beta %.2g standard errors,",
                      "se %.2g relative (%d rows)\n"),
                trait, v, max(abs(abs(w$estimate[ok]) - abs(beta[ok])) / w$std.error[ok]),
                max(abs(w$std.error[ok] - se[ok]) / w$std.error[ok]), sum(ok)))
  }
  for (v in names(libs)[-1]) {
    a <- fits[[1]]
    b <- fits[[v]]
    ok <- !is.na(a$estimate) & !is.na(b$estimate)
    cat(sprintf("%s %s against %s: estimate %.2g, std.error %.2g relative; NA rows %d, %d\n",
                trait, v, names(libs)[1],
                max(abs(a$estimate[ok] - b$estimate[ok]) / abs(a$estimate[ok])),
                max(abs(a$std.error[ok] - b$std.error[ok]) / a$std.error[ok]),
                sum(is.na(a$estimate)), sum(is.na(b$estimate))))
  }
}
saveRDS(tab, file.path(dir, "scan-table.rds"))
cat("results in", dir, "\n")
