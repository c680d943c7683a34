# File-backed screening with two velto installs on the same files: time per
# column of a bigstatsr FBM (doubles) and an FBM.code256 (genotype bytes) in
# the page cache, for the likelihood-ratio screening and the adjusted Wald
# test (and the score test, whose columns cost least beside their reads), on
# 1 and 8 threads, and with half the rows (ind.row). Written to
# compare how the backing file is read (a memory map against positional
# reads); the installs run interleaved, ABBA, in fresh processes, and the
# median over the rounds of each process's fastest of 3 runs is taken.
#   Rscript bench/file-reads.R LIB_A LIB_B [n p rounds p_one]
# LIB_A and LIB_B are R libraries holding velto; p_one columns (of p) are
# screened on 1 thread. Needs bigstatsr and n * 9 p bytes of disk in
# tempdir().
args <- commandArgs(trailingOnly = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

if (length(args) && args[1L] == "child") {
  # child dir n p p_one threads: prints "config seconds_per_column" lines.
  dir <- args[2L]
  n <- as.integer(args[3L])
  p <- as.integer(args[4L])
  p_one <- as.integer(args[5L])
  threads <- as.integer(args[6L])
  library(velto)
  options(velto.progress = FALSE)
  set.seed(8)
  y <- rbinom(n, 1, 0.4)
  z <- cbind(rnorm(n), rbinom(n, 1, 0.5))
  half <- sort(sample(n, n / 2))
  cols <- seq_len(if (threads == 1L) p_one else p)
  X <- list(
    double = bigstatsr::FBM(n, p, backingfile = file.path(dir, "double"),
                            create_bk = FALSE),
    code = bigstatsr::FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)),
                                  backingfile = file.path(dir, "code"),
                                  create_bk = FALSE))
  # The least elapsed and CPU seconds (the process's, all threads) per
  # column of three runs: the least is the run the machine's other work
  # disturbed least.
  time <- function(config, screen, cols) {
    t <- replicate(3L, {
      s <- system.time(screen(cols))
      c(s[["elapsed"]], s[["user.self"]] + s[["sys.self"]])
    })
    cat(config, min(t[1L, ]) / length(cols), min(t[2L, ]) / length(cols), "\n")
  }
  for (type in names(X)) {
    x <- X[[type]]
    time(paste(type, "lrt"), function(cols) velto_screen(x, y, ind.col = cols), cols)
    time(paste(type, "wald"), function(cols) {
      velto_screen(x, y, covariates = z, test = "wald", ind.col = cols)
    }, cols)
    # The score test's columns are cheap: all of them on every team.
    time(paste(type, "score"), function(cols) {
      velto_screen(x, y, covariates = z, test = "score", ind.col = cols)
    }, seq_len(p))
  }
  time("double lrt-half-rows", function(cols) {
    velto_screen(X$double, y[half], ind.row = half, ind.col = cols)
  }, cols)
  quit(save = "no")
}

libs <- args[1:2]
n <- if (length(args) >= 3L) as.integer(args[3L]) else 10000L
p <- if (length(args) >= 4L) as.integer(args[4L]) else 20000L
rounds <- if (length(args) >= 5L) as.integer(args[5L]) else 4L
p_one <- if (length(args) >= 6L) as.integer(args[6L]) else 4000L
dir <- tempfile("velto-reads")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# Each file repeats one block of 1,000 random genotype columns.
set.seed(3)
block <- sample(0:2, n * 1000, TRUE, c(.5, .35, .15))
for (what in c("double", "code")) {
  con <- file(file.path(dir, paste0(what, ".bk")), "wb")
  values <- if (what == "double") as.double(block) else as.raw(block)
  for (k in seq_len(ceiling(p / 1000))) writeBin(values, con)
  close(con)
}
# Into the page cache.
for (f in list.files(dir, full.names = TRUE)) {
  con <- file(f, "rb")
  while (length(readBin(con, "raw", 2^26))) NULL
  close(con)
}

run <- function(lib, threads) {
  out <- system2(rscript, c(shQuote(self), "child", dir, n, p, p_one, threads),
                 stdout = TRUE, env = c(sprintf("R_LIBS=%s", lib),
                                        sprintf("OMP_NUM_THREADS=%d", threads)))
  fields <- do.call(rbind, strsplit(trimws(out), " "))
  data.frame(lib = lib, threads = threads, config = paste(fields[, 1L], fields[, 2L]),
             seconds = as.numeric(fields[, 3L]), cpu = as.numeric(fields[, 4L]))
}

times <- list()
for (round in seq_len(rounds)) {
  order <- if (round %% 2L) libs else rev(libs)
  for (threads in c(1L, 8L)) {
    for (lib in order) times[[length(times) + 1L]] <- run(lib, threads)
  }
}
times <- do.call(rbind, times)
med <- aggregate(cbind(seconds, cpu) ~ lib + threads + config, times, stats::median)
a <- med[med$lib == libs[1L], ]
b <- med[med$lib == libs[2L], ]
both <- merge(a, b, by = c("threads", "config"), suffixes = c(".a", ".b"))
cat(sprintf("n = %d, p = %d (%d columns on 1 thread), median of %d rounds\nA = %s\nB = %s\n",
            n, p, p_one, rounds, libs[1L], libs[2L]))
cat(sprintf("%-22s %d threads: elapsed A %6.1f, B %6.1f us/column, B/A %.3f; CPU A %6.1f, B %6.1f us/column, B/A %.3f\n",
            both$config, both$threads, 1e6 * both$seconds.a, 1e6 * both$seconds.b,
            both$seconds.b / both$seconds.a, 1e6 * both$cpu.a, 1e6 * both$cpu.b,
            both$cpu.b / both$cpu.a), sep = "")
