# A genome-wide scan from PLINK files to the result table: velto_screen() on
# the .bed in place, on the same genotypes converted to an FBM.code256 by
# bigsnpr (the conversion timed apart, its .bk's size reported), and
# plink2 --glm firth-fallback, on a simulated cohort (binary trait, 10
# covariates, 2 % missing calls), on 1 and 8 threads; each run in a child
# process under /usr/bin/time -v for its wall time and peak memory.
#   Rscript bench/plink.R [n m rounds]        (default 20000 50000 1)
# Needs bigsnpr, plink2 on the PATH and about n * m / 4 bytes (the .bed) plus
# n * m bytes (the .bk) of disk in tempdir(). The cohort is drawn as
# tests/testthat/helper-plink.R's simulate_cohort() draws it, a thousand
# variants at a time, so that it never sits in memory whole. The velto runs
# take the Wald test with missing = "omit", as PLINK fits each variant on its
# called samples. Results go to bench/plink-results.md.
args <- commandArgs(trailingOnly = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

if (length(args) && args[1L] == "child") {
  # child kind prefix: one end-to-end run, printing "seconds <s>".
  kind <- args[2L]
  prefix <- args[3L]
  library(velto)
  options(velto.progress = FALSE)
  began <- proc.time()[["elapsed"]]
  if (kind == "convert") {
    rds <- bigsnpr::snp_readBed2(paste0(prefix, ".bed"), backingfile = paste0(prefix, "-fbm"))
  } else if (kind == "bed") {
    cov <- utils::read.table(paste0(prefix, ".cov"), header = TRUE, comment.char = "",
                             stringsAsFactors = FALSE)
    s <- velto_screen(velto_bed(prefix), covariates = cov, test = "wald",
                      missing = "omit")
  } else if (kind == "fbm") {
    # The FBM path as a user runs it: the phenotype and covariates lined up
    # by hand (here they are in the .fam's order already).
    obj <- bigsnpr::snp_attach(paste0(prefix, "-fbm.rds"))
    cov <- utils::read.table(paste0(prefix, ".cov"), header = TRUE, comment.char = "",
                             stringsAsFactors = FALSE)
    stopifnot(identical(cov$IID, obj$fam$sample.ID))
    s <- velto_screen(obj$genotypes, obj$fam$affection - 1,
                      covariates = as.matrix(cov[-(1:2)]), test = "wald",
                      missing = "omit")
    s$column <- obj$map$marker.ID
  }
  cat("seconds", proc.time()[["elapsed"]] - began, "\n")
  if (kind != "convert") saveRDS(s, paste0(prefix, "-result-", kind, ".rds"))
  quit(save = "no")
}

source(file.path(dirname(self), "..", "tests", "testthat", "helper-plink.R"))
n <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
m <- if (length(args) >= 2L) as.integer(args[2L]) else 50000L
rounds <- if (length(args) >= 3L) as.integer(args[3L]) else 1L
dir <- tempfile("velto-plink")
dir.create(dir)
prefix <- file.path(dir, "cohort")

# The cohort, drawn a chunk of variants at a time and appended to the .bed.
write_cohort <- function(prefix, n, m, k = 10L, miss = 0.02, causal = 20L, chunk = 1000L) {
  set.seed(1)
  z <- cbind(age = stats::rnorm(n, 50, 10), sex = stats::rbinom(n, 1L, 0.5),
             matrix(stats::rnorm(n * (k - 2L)), n, k - 2L,
                    dimnames = list(NULL, paste0("pc", seq_len(k - 2L)))))
  hits <- sort(sample.int(m, causal))
  effect <- stats::rnorm(causal, 0, 0.3)
  signal <- 0.02 * (z[, "age"] - 50)
  bed <- file(paste0(prefix, ".bed"), "wb")
  writeBin(as.raw(c(0x6c, 0x1b, 0x01)), bed)
  bytes <- ceiling(n / 4)
  for (first in seq(1L, m, by = chunk)) {
    cols <- first:min(m, first + chunk - 1L)
    maf <- stats::runif(length(cols), 0.01, 0.5)
    g <- matrix(stats::rbinom(n * length(cols), 2L, rep(maf, each = n)), n)
    g[sample.int(length(g), round(miss * length(g)))] <- NA
    at <- match(hits, cols, nomatch = 0L)
    for (h in which(at > 0L)) {
      gh <- g[, at[h]]
      gh[is.na(gh)] <- 0L
      signal <- signal + gh * effect[h]
    }
    code <- c(3L, 2L, 0L)[g + 1L]
    code[is.na(g)] <- 1L
    code <- matrix(code, n)
    if (n < 4 * bytes) code <- rbind(code, matrix(0L, 4 * bytes - n, ncol(code)))
    quad <- array(code, c(4L, bytes, ncol(code)))
    writeBin(as.raw(quad[1, , ] + 4L * quad[2, , ] + 16L * quad[3, , ] + 64L * quad[4, , ]), bed)
  }
  close(bed)
  y <- stats::rbinom(n, 1L, stats::plogis(-1 + signal))
  ids <- data.frame(FID = paste0("f", seq_len(n)), IID = paste0("i", seq_len(n)))
  utils::write.table(data.frame(ids, 0L, 0L, 0L, y + 1L), paste0(prefix, ".fam"),
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(1L, paste0("rs", seq_len(m)), 0L, seq_len(m) * 100L, "A", "G"),
                     paste0(prefix, ".bim"), sep = "\t", quote = FALSE,
                     row.names = FALSE, col.names = FALSE)
  utils::write.table(data.frame(ids, z), paste0(prefix, ".cov"), quote = FALSE,
                     row.names = FALSE)
}

# Runs a command under /usr/bin/time -v: its wall time (the child's own
# figure where it prints one) and its peak resident memory in MB.
timed <- function(command, args, threads) {
  log <- tempfile()
  out <- system2("/usr/bin/time", c("-v", command, args), stdout = TRUE, stderr = log,
                 env = c(sprintf("OMP_NUM_THREADS=%d", threads), "OPENBLAS_NUM_THREADS=1"))
  err <- readLines(log)
  wall <- sub(".*: ", "", grep("Elapsed \\(wall clock\\)", err, value = TRUE))
  parts <- as.numeric(strsplit(wall, ":")[[1L]])
  wall <- sum(parts * 60^(rev(seq_along(parts)) - 1))
  rss <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", err, value = TRUE)))
  inner <- grep("^seconds", out, value = TRUE)
  c(wall = wall, inner = if (length(inner)) as.numeric(sub("seconds ", "", inner)) else NA,
    peak_mb = rss / 1024)
}

cat(sprintf("Writing a cohort of %d samples x %d variants...\n", n, m))
print(system.time(write_cohort(prefix, n, m)))
conversion <- timed(rscript, c(self, "child", "convert", prefix), 1L)
bk <- file.size(paste0(prefix, "-fbm.bk"))

runs <- list()
for (threads in c(1L, 8L)) {
  for (r in seq_len(rounds)) {
    for (kind in c("bed", "fbm")) {
      runs[[length(runs) + 1L]] <- c(tool = sprintf("velto %s", kind), threads = threads,
                                     timed(rscript, c(self, "child", kind, prefix), threads))
    }
    runs[[length(runs) + 1L]] <- c(tool = "plink2", threads = threads,
      timed("plink2", c("--bfile", prefix, "--glm", "hide-covar", "firth-fallback",
                        "--covar", paste0(prefix, ".cov"), "--threads", threads,
                        "--out", file.path(dir, "plink2")), threads))
  }
}
res <- as.data.frame(do.call(rbind, runs), stringsAsFactors = FALSE)
for (v in c("threads", "wall", "inner", "peak_mb")) res[[v]] <- as.numeric(res[[v]])
agg <- stats::aggregate(cbind(wall, inner, peak_mb) ~ tool + threads, res, stats::median,
                        na.action = stats::na.pass)

# The two velto paths give the same rows; PLINK 2's statistics beside them.
bed <- readRDS(paste0(prefix, "-result-bed.rds"))
fbm <- readRDS(paste0(prefix, "-result-fbm.rds"))
flip <- ifelse(bed$a1 == "A", 1, -1)
same <- max(abs(bed$estimate - flip * fbm$estimate), na.rm = TRUE)
ref <- utils::read.table(file.path(dir, "plink2.PHENO1.glm.logistic.hybrid"), header = TRUE,
                         comment.char = "", stringsAsFactors = FALSE)
agree <- max(abs(bed$statistic - ref$Z_STAT) / pmax(1, abs(ref$Z_STAT)), na.rm = TRUE)

ratio <- function(t) {
  a <- agg[agg$tool == "velto bed" & agg$threads == t, "wall"]
  b <- agg[agg$tool == "velto fbm" & agg$threads == t, "wall"]
  a / b
}
lines <- c(
  sprintf("# PLINK scan: %d samples x %d variants, binary trait, 10 covariates (%s)",
          n, m, format(Sys.time(), "%Y-%m-%d %H:%M")),
  "",
  sprintf("bigsnpr::snp_readBed2 conversion: %.1f s, peak %.0f MB, .bk %.0f MB (.bed %.0f MB)",
          conversion[["wall"]], conversion[["peak_mb"]], bk / 2^20,
          file.size(paste0(prefix, ".bed")) / 2^20),
  "",
  "| tool | threads | wall (s) | in R (s) | peak memory (MB) |",
  "|---|---|---|---|---|",
  sprintf("| %s | %d | %.1f | %s | %.0f |", agg$tool, agg$threads, agg$wall,
          ifelse(is.na(agg$inner), "", sprintf("%.1f", agg$inner)), agg$peak_mb),
  "",
  sprintf(".bed in place / FBM.code256 (wall, conversion excluded): %.2f on 1 thread, %.2f on 8",
          ratio(1), ratio(8)),
  sprintf("max |estimate difference| .bed vs FBM (sign by counted allele): %.2g", same),
  sprintf("max relative |Z difference| velto vs plink2: %.2g", agree),
  sprintf("load average at the end: %s", paste(readLines("/proc/loadavg"), collapse = " ")))
writeLines(lines)
writeLines(lines, file.path(dirname(self), "plink-results.md"))
unlink(dir, recursive = TRUE)
