# velto's benchmarks against the peers users would pick instead, as ratios.
# Run from the package root after installing velto (make bench does both):
#   Rscript bench/run.R
# Writes bench/RESULTS.md. Every measurement runs in a child R process
# whose OpenMP thread count is fixed by OMP_NUM_THREADS when it starts.
source("bench/lib.R")
started <- now()
work <- Sys.getenv("VELTO_BENCH_DIR")
if (!nzchar(work)) {
  work <- file.path(tempdir(), "velto-bench")
  Sys.setenv(VELTO_BENCH_DIR = work)
}
dir.create(work, showWarnings = FALSE, recursive = TRUE)
say <- function(...) message(sprintf("[%5.0fs] ", now() - started), ...)

# --- set-up: peers (a peer that cannot be installed is skipped and named) ---
peer_pkgs <- c("speedglm", "fastglm", "bigstatsr")
missing <- peer_pkgs[!vapply(peer_pkgs, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  say("installing peers: ", paste(missing, collapse = ", "))
  try(install.packages(missing, Ncpus = max(1L, parallel::detectCores() %/% 2L)))
}
peers <- peers_available()
if (!requireNamespace("velto", quietly = TRUE)) stop("install velto first (make install)")
suppressPackageStartupMessages(library(velto))
families <- names(bench_families)
say("families: ", paste(families, collapse = ", "), "; peers: ",
    paste(names(peers)[peers], collapse = ", "))

ALL <- threads_all()
so <- file.path(work, paste0("floor", .Platform$dynlib.ext))
if (!file.exists(so)) {
  # R's own OpenMP flags, as velto is built with; quoted so that the shell
  # leaves the make variable to make
  omp <- c("PKG_CFLAGS='$(SHLIB_OPENMP_CFLAGS)'", "PKG_LIBS='$(SHLIB_OPENMP_CFLAGS)'")
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", so, "bench/floor.c"), stdout = FALSE,
                    env = omp)
  if (status != 0) stop("could not compile bench/floor.c")
  unlink(c("bench/floor.o"))
}

say("writing designs")
write_design("fit_100000x50", 100000L, 50L, seed = 1)
write_design("fit_10000x500", 10000L, 500L, seed = 2)
write_design("scr_2000x10000", 2000L, 10000L, seed = 3)
write_design("scr_20000x10000", 20000L, 10000L, seed = 4)

one <- c(OMP_NUM_THREADS = "1")
all <- c(OMP_NUM_THREADS = as.character(ALL))

say("full fits, one thread");      fit1 <- run_child("fit.R", "one", one)
say("full fits, all cores");       fitA <- run_child("fit.R", "all", all)
say("screenings, one thread");     scr1 <- run_child("screen.R", "one", one)
say("screenings, two threads");    scr2 <- run_child("screen.R", "two", c(OMP_NUM_THREADS = "2"))
say("screenings, all cores");      scrA <- run_child("screen.R", "all", all)
say("exp/log floor");              flr <- run_child("floor.R", character(), one)
say("block overhead");             ovh <- run_child("overhead.R", character(), all)

say("peak memory")
mem_jobs <- list()
for (family in families) {
  for (m in c("velto", "glm.fit", if (peers[["speedglm"]]) "speedglm",
              if (peers[["fastglm"]]) c("fastglm_qr", "fastglm_llt")))
    mem_jobs[[length(mem_jobs) + 1L]] <- c("fit", family, m)
  for (m in c("velto_serial", "velto_parallel", "glm_loop",
              if (family == "logistic" && peers[["bigstatsr"]]) "bigstatsr"))
    mem_jobs[[length(mem_jobs) + 1L]] <- c("screen", family, m)
}
mem <- do.call(rbind, lapply(mem_jobs, function(j) run_child("memory.R", j, all)))

say("shared machine")
# A second process keeps every core busy while the fit runs.
start_load <- function(k) {
  pidfile <- file.path(work, "load.pids")
  system2("sh", c("-c", shQuote(sprintf(
    "for i in $(seq %d); do (while :; do :; done) >/dev/null 2>&1 & echo $! >> %s; done",
    k, pidfile))))
  Sys.sleep(1)
  pids <- as.integer(readLines(pidfile))
  unlink(pidfile)
  pids
}
load_case <- "fit_100000x50"
settings <- list(
  "all cores" = all,
  "all cores, OMP_WAIT_POLICY=passive" = c(all, OMP_WAIT_POLICY = "passive"),
  "all cores, OMP_DYNAMIC=true" = c(all, OMP_DYNAMIC = "true"),
  "half the cores" = c(OMP_NUM_THREADS = as.character(ALL %/% 2)),
  "half the cores, OMP_WAIT_POLICY=passive" =
    c(OMP_NUM_THREADS = as.character(ALL %/% 2), OMP_WAIT_POLICY = "passive"),
  "one thread" = one)
contention <- data.frame(setting = names(settings), idle = NA_real_, loaded = NA_real_)
for (k in seq_along(settings))
  contention$idle[k] <- run_child("load.R", load_case, settings[[k]])$median
pids <- start_load(ALL)
tryCatch({
  for (k in seq_along(settings))
    contention$loaded[k] <- run_child("load.R", load_case, settings[[k]])$median
}, finally = tools::pskill(pids))

results <- list(fit1 = fit1, fitA = fitA, scr1 = scr1, scr2 = scr2, scrA = scrA,
                floor = flr, overhead = ovh, memory = mem, contention = contention,
                threads = ALL, peers = peers, families = families,
                elapsed = now() - started)
saveRDS(results, file.path("bench", "results.rds"))
source("bench/report.R")
write_report(results, file.path("bench", "RESULTS.md"))
say("wrote bench/RESULTS.md")
unlink(work, recursive = TRUE)
