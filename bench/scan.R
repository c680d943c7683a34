# A genome-wide scan beside PLINK 2: a simulated cohort (binary trait, 10
# covariates, 2 % missing genotypes) written as PLINK .bed, read into an
# FBM.code256 outside the timing, and screened by velto_screen(covariates = ,
# missing = "omit", firth = "fallback") for each test, against
# `plink2 --glm firth-fallback hide-covar` at equal threads. Each run is a
# child process under /usr/bin/time -v (peak memory); velto's threads are
# set by OMP_NUM_THREADS in the child. Two velto installs may be compared in
# one run: VELTO_LIBS="before=/path/lib:after=/path/lib".
#
#   Rscript bench/scan.R [n] [variants] [threads, comma-separated]
args <- commandArgs(trailingOnly = TRUE)
if (length(args) && args[1] == "child") {
  # child: lib dir rds test
  .libPaths(c(args[2], .libPaths()))
  suppressPackageStartupMessages({ library(velto); library(bigsnpr) })
  d <- readRDS(args[4])
  obj <- snp_attach(d$rds)
  G <- obj$genotypes
  t0 <- proc.time()[["elapsed"]]
  res <- velto_screen(G, d$y, "binomial", covariates = d$z, test = args[5],
                      missing = "omit", firth = "fallback")
  elapsed <- proc.time()[["elapsed"]] - t0
  saveRDS(list(elapsed = elapsed, res = res), args[6])
  quit(save = "no")
}

n <- if (length(args) >= 1) as.integer(args[1]) else 20000L
variants <- if (length(args) >= 2) as.integer(args[2]) else 10000L
threads <- if (length(args) >= 3) as.integer(strsplit(args[3], ",")[[1]]) else c(1L, 8L)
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
  cohort$g <- NULL
  rds <- bigsnpr::snp_readBed(paste0(prefix, ".bed"), backingfile = file.path(dir, "cohort"))
  saveRDS(list(rds = rds, y = cohort$binary, z = cohort$z), data_file)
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

rows <- list()
plink_res <- NULL
for (t in threads) {
  out <- file.path(dir, paste0("plink", t))
  p <- timed("plink2", c("--bfile", prefix, "--glm", "firth-fallback", "hide-covar",
                         "--covar", paste0(prefix, ".cov"), "--threads", t,
                         "--out", out))
  rows[[length(rows) + 1]] <- data.frame(tool = "plink2", test = "wald", threads = t,
                                         seconds = p$wall, peak_mb = p$peak_mb)
  cat(sprintf("plink2 wald threads %d: %.1f s, %.0f MB\n", t, p$wall, p$peak_mb))
  if (is.null(plink_res)) plink_res <- out
  for (v in names(libs)) for (test in c("wald", "score", "lrt")) {
    res_file <- file.path(dir, sprintf("%s-%s-%d.rds", v, test, t))
    r <- timed("Rscript", c("bench/scan.R", "child", libs[[v]], "x", data_file, test,
                            res_file), env = sprintf("OMP_NUM_THREADS=%d", t))
    inner <- readRDS(res_file)
    rows[[length(rows) + 1]] <- data.frame(tool = paste0("velto-", v), test = test,
                                           threads = t, seconds = inner$elapsed,
                                           peak_mb = r$peak_mb)
    cat(sprintf("velto %s %s threads %d: %.1f s (child %.1f s), %.0f MB\n", v, test, t,
                inner$elapsed, r$wall, r$peak_mb))
  }
}
tab <- do.call(rbind, rows)
plink_wald <- tab$seconds[tab$tool == "plink2"][match(tab$threads, tab$threads[tab$tool == "plink2"])]
tab$vs_plink_wald <- round(plink_wald / tab$seconds, 2)
print(tab, row.names = FALSE)

# velto's Wald rows against PLINK 2's (where both fitted without Firth).
pl <- utils::read.table(paste0(plink_res, ".PHENO1.glm.logistic.hybrid"), header = TRUE,
                        comment.char = "")
for (v in names(libs)) {
  w <- readRDS(file.path(dir, sprintf("%s-wald-%d.rds", v, threads[1])))$res
  ok <- pl$FIRTH. == "N" & !is.na(w$std.error)
  cat(sprintf("%s: max relative difference from PLINK 2: beta %.2g, se %.2g\n", v,
              max(abs(abs(w$estimate[ok]) - abs(log(pl$OR[ok]))) / abs(w$estimate[ok])),
              max(abs(w$std.error[ok] - pl$LOG.OR._SE[ok]) / w$std.error[ok])))
}
saveRDS(tab, file.path(dir, "scan-table.rds"))
cat("results in", dir, "\n")
