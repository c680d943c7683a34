# File-backed screening: time per column of a bigstatsr FBM (doubles) and of
# an FBM.code256 (genotype bytes) against the same values as an in-memory
# matrix, with the file in the page cache and (doubles) with it evicted, and
# the peak anonymous memory (RssAnon, which excludes the file's pages) of the
# screening process, sampled by this process every 20 ms.
#   Rscript bench/file-backed.R [n p_double p_code threads]
# Needs bigstatsr, python3 (to evict the file's pages) and about
# n * (8 p_double + p_code) bytes of disk in tempdir(). Noisy on a shared
# machine: the in-memory and file-backed screenings run in the same child,
# interleaved, and the median of 3 rounds is taken.
args <- commandArgs(trailingOnly = TRUE)
self <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

if (length(args) && args[1L] == "child") {
  # child kind file n p threads: screens and prints "label seconds" lines.
  library(velto)
  options(velto.progress = FALSE)
  kind <- args[2L]
  only <- grepl("-only$", kind)
  kind <- sub("-only$", "", kind)
  file <- args[3L]
  n <- as.integer(args[4L])
  p <- as.integer(args[5L])
  writeLines(as.character(Sys.getpid()), paste0(file, ".pid"))
  set.seed(8)
  y <- rbinom(n, 1, 0.4)
  X <- if (kind == "code") {
    bigstatsr::FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)),
                           backingfile = sub("\\.bk$", "", file), create_bk = FALSE)
  } else {
    bigstatsr::FBM(n, p, backingfile = sub("\\.bk$", "", file), create_bk = FALSE)
  }
  if (kind == "cold" || only) {
    # The file alone, for the peak memory of a file-backed screening, and
    # the process's anonymous memory before it.
    line <- grep("^RssAnon:", readLines("/proc/self/status"), value = TRUE)
    cat("base", as.numeric(gsub("[^0-9]", "", line)) * 1024, "\n")
    t <- system.time(velto_screen(X, y))[["elapsed"]]
    cat("file", t / p, "\n")
    quit(save = "no")
  }
  # The in-memory comparison: the first 2,000 columns' values as doubles.
  m <- X[, 1:min(p, 2000L)]
  velto_screen(m[, 1:50], y)
  invisible(velto_screen(X, y))  # brings the file into the page cache
  writeLines("warm", paste0(file, ".phase"))
  for (round in 1:3) {
    cat("memory", system.time(velto_screen(m, y))[["elapsed"]] / ncol(m), "\n")
    cat("file", system.time(velto_screen(X, y))[["elapsed"]] / p, "\n")
  }
  quit(save = "no")
}

n <- if (length(args) >= 1L) as.integer(args[1L]) else 20000L
p_double <- if (length(args) >= 2L) as.integer(args[2L]) else 10000L
p_code <- if (length(args) >= 3L) as.integer(args[3L]) else 100000L
threads <- if (length(args) >= 4L) as.integer(args[4L]) else 8L
dir <- tempfile("velto-fbm")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)

# Each file repeats one block of 1,000 random columns.
write_file <- function(file, p, what) {
  set.seed(3)
  block <- if (what == "double") as.double(sample(0:2, n * 1000, TRUE, c(.5, .35, .15)))
           else as.raw(sample(0:2, n * 1000, TRUE, c(.5, .35, .15)))
  con <- file(file, "wb")
  for (k in seq_len(ceiling(p / 1000))) writeBin(block, con)
  close(con)
}

evict <- function(file) {
  system2("python3", c("-c", shQuote(sprintf(
    "import os; fd = os.open('%s', os.O_RDONLY); os.fsync(fd); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)",
    file))))
}

# Runs a child, sampling its RssAnon; returns its output and the peak. The
# child of the in-memory comparison holds 2,000 columns as doubles beside
# the file; a "-only" child screens the file alone.
run_child <- function(kind, file, p) {
  unlink(paste0(file, c(".pid", ".phase")))
  out <- tempfile()
  system2(rscript, c(shQuote(self), "child", kind, file, n, p), wait = FALSE,
          stdout = out, env = sprintf("OMP_NUM_THREADS=%d", threads))
  peak <- 0
  pid <- NA
  repeat {
    Sys.sleep(0.02)
    if (is.na(pid) && file.exists(paste0(file, ".pid"))) {
      pid <- as.integer(readLines(paste0(file, ".pid")))
    }
    if (!is.na(pid)) {
      status <- sprintf("/proc/%d/status", pid)
      if (!file.exists(status)) break
      line <- tryCatch(grep("^RssAnon:", readLines(status), value = TRUE),
                       error = function(e) character())
      if (length(line)) peak <- max(peak, as.numeric(gsub("[^0-9]", "", line)) * 1024)
    }
  }
  Sys.sleep(0.2)
  lines <- readLines(out)
  fields <- do.call(rbind, strsplit(lines, " "))
  list(times = split(as.numeric(fields[, 2L]), fields[, 1L]), peak = peak)
}

cat(sprintf("n = %d; %d threads; disk: %s\n", n, threads,
            paste(system2("df", c("-h", dir), stdout = TRUE)[2L])))
for (what in c("double", "code")) {
  p <- if (what == "double") p_double else p_code
  file <- file.path(dir, paste0(what, ".bk"))
  write_file(file, p, what)
  size <- file.size(file)
  r <- run_child(what, file, p)
  mem <- stats::median(r$times$memory)
  fbm <- stats::median(r$times$file)
  alone <- run_child(paste0(what, "-only"), file, p)
  cat(sprintf("%-6s FBM, p = %d (%.1f GB): in memory %.1f us/column, file in page cache %.1f us/column (%.2fx); peak RssAnon of the file's screening alone %.0f MB, %.0f MB before it (with the 2,000 in-memory columns beside it %.0f MB)\n",
              what, p, size / 1e9, 1e6 * mem, 1e6 * fbm, fbm / mem,
              alone$peak / 2^20, alone$times$base / 2^20, r$peak / 2^20))
  if (what == "double") {
    evict(file)
    read <- system.time(system2("dd", c(paste0("if=", file), "of=/dev/null", "bs=16M"),
                                stdout = FALSE, stderr = FALSE))[["elapsed"]]
    evict(file)
    cold <- run_child("cold", file, p)
    cat(sprintf("       cold cache: %.1f us/column (%.2fx the in-memory time); the disk reads the file at %.0f MB/s (%.1f s), the cold screening takes %.1f s; peak RssAnon %.0f MB, %.0f MB before it\n",
                1e6 * cold$times$file, cold$times$file / mem, size / read / 1e6,
                read, cold$times$file * p, cold$peak / 2^20, cold$times$base / 2^20))
  }
  unlink(file)
}
