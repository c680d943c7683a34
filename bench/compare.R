# velto at two git revisions on the same cases, to show that a change made
# nothing slower. Run from the package root (make bench-compare does it):
#   BASE=fe49510 Rscript bench/compare.R          # base against HEAD
#   Rscript bench/compare.R fe49510 my-branch     # any two revisions
# REPS (default 3) rounds; THREADS (default "1 8") the OpenMP thread counts;
# CASES a regular expression that picks cases by name (default all);
# JOBS (default 4) the compile jobs of each install.
# Each revision is exported with git archive and installed into its own
# library under a temporary directory; the user's libraries are not touched.
# Every timing runs in a fresh child R process with OMP_NUM_THREADS set in
# its environment, the revisions alternating, so machine load hits both
# alike; the table holds the medians over the rounds. Writes the table to
# stdout and to bench/compare-results.md.
source("bench/lib.R")

N_FIT <- 100000L; P_FIT <- 50L
N_SCR <- 5000L; P_SCR <- 4000L
N_ADJ <- 5000L; P_ADJ <- 2000L; K_ADJ <- 10L

# Every call in both revisions' public API. `data` reads the driver's
# designs; `run` is the timed call, `warm` TRUE for the small call that loads
# the code and starts the thread team before the timing.
fit_case <- function(family, call) list(
  data = function() {
    x <- read_design("fit")
    list(x = x, X = cbind(1, x), y = make_response(family, x, seed = 11))
  },
  run = function(d, warm) {
    if (warm) d <- lapply(d, head, 2000L)
    call(d)
  })

fbm_file <- function(design) file.path(bench_dir(), paste0(design, "-fbm.rds"))

screen_case <- function(family, fbm, test = NULL) {
  design <- if (is.null(test)) "scr" else "adj"
  fam <- bench_families[[family]]$velto
  force(fbm)
  list(
    data = function() list(
      x = if (fbm) bigstatsr::big_attach(fbm_file(design)) else read_design(design),
      y = make_response(family, read_design(design, 5L), seed = 12, n_effects = 5L),
      z = if (!is.null(test)) read_design("cov")),
    run = function(d, warm) {
      cols <- if (warm) 1:20
      if (is.null(test)) {
        velto_screen(d$x, d$y, fam, ind.col = cols)
      } else {
        velto_screen(d$x, d$y, fam, covariates = d$z, test = test, ind.col = cols)
      }
    })
}

cases <- list(
  "velto_glm_fit binomial" = fit_case("logistic", function(d)
    velto_glm_fit(d$X, d$y, family = binomial())),
  "velto_fit binomial" = fit_case("logistic", function(d) velto_fit(d$x, d$y, "binomial")),
  "velto_fit Gamma(log)" = fit_case("gamma", function(d)
    velto_fit(d$x, d$y, Gamma(link = "log"))))
for (input in c("matrix", "FBM")) {
  for (family in names(bench_families))
    cases[[sprintf("screen %s, %s", bench_families[[family]]$velto, input)]] <-
      screen_case(family, input == "FBM")
  for (test in c("lrt", "wald", "score"))
    cases[[sprintf("adjusted %s, %s", test, input)]] <-
      screen_case("logistic", input == "FBM", test)
}

# Child: one case at one revision. The timed call is repeated until it has
# taken half a second, so the fastest cases are not timed on a single run.
if (identical(commandArgs(TRUE)[1], "child")) {
  a <- child_args()
  lib <- a$args[2]
  suppressPackageStartupMessages(library(velto, lib.loc = lib))
  if (dirname(getNamespaceInfo("velto", "path")) != normalizePath(lib))
    stop("velto was not loaded from ", lib)
  cs <- cases[[a$args[3]]]
  d <- cs$data()
  suppressWarnings(cs$run(d, warm = TRUE))
  t <- numeric()
  while (sum(t) < 0.5) {
    t0 <- now()
    suppressWarnings(cs$run(d, warm = FALSE))
    t <- c(t, now() - t0)
  }
  saveRDS(median(t), a$out)
  quit(save = "no")
}

args <- commandArgs(TRUE)
revs <- c(base = if (length(args) >= 1L) args[1] else Sys.getenv("BASE"),
          head = if (length(args) >= 2L) args[2] else Sys.getenv("HEAD", "HEAD"))
if (!nzchar(revs[["base"]])) stop("give the base revision: BASE=<rev> or the first argument")
reps <- as.integer(Sys.getenv("REPS", "3"))
threads <- strsplit(Sys.getenv("THREADS", "1 8"), " +")[[1]]
git <- function(...) system2("git", c(...), stdout = TRUE)
hashes <- vapply(revs, function(r) git("rev-parse", "--short", paste0(r, "^{commit}")), "")
subjects <- vapply(hashes, function(h) git("log", "-1", "--format=%s", h), "")

# A fresh directory (under VELTO_BENCH_DIR if set) for the sources, the
# libraries and the designs, removed at the end.
work <- tempfile("velto-compare-", Sys.getenv("VELTO_BENCH_DIR", tempdir()))
dir.create(work, recursive = TRUE)
Sys.setenv(VELTO_BENCH_DIR = work)
started <- now()
say <- function(...) message(sprintf("[%5.0fs] ", now() - started), ...)
load_avg <- function() paste(scan("/proc/loadavg", "", n = 3L, quiet = TRUE), collapse = " ")
load_start <- load_avg()

libs <- vapply(names(revs), function(side) {
  src <- file.path(work, paste0("src-", side))
  lib <- file.path(work, paste0("lib-", side))
  dir.create(src); dir.create(lib)
  say("installing ", side, " = ", hashes[[side]])
  if (system(sprintf("git archive %s | tar -x -C %s", hashes[[side]], shQuote(src))) != 0)
    stop("git archive of ", hashes[[side]], " failed")
  log <- file.path(work, paste0("install-", side, ".log"))
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "-l", lib, src),
                    stdout = log, stderr = log,
                    env = paste0("MAKEFLAGS=-j", Sys.getenv("JOBS", "4")))
  if (status != 0) stop("installing ", hashes[[side]], " failed; see ", log)
  normalizePath(lib)
}, "")

say("writing designs")
write_design("fit", N_FIT, P_FIT, seed = 1)
write_design("scr", N_SCR, P_SCR, seed = 2)
write_design("adj", N_ADJ, P_ADJ, seed = 3)
write_design("cov", N_ADJ, K_ADJ, seed = 4)
for (design in c("scr", "adj"))
  bigstatsr::as_FBM(read_design(design), backingfile = sub("\\.rds$", "", fbm_file(design)))$save()

picked <- grep(Sys.getenv("CASES", "."), names(cases), value = TRUE)
grid <- expand.grid(threads = threads, case = picked, stringsAsFactors = FALSE)
times <- array(NA_real_, c(nrow(grid), 2L, reps))
for (r in seq_len(reps)) {
  say("round ", r, " of ", reps)
  for (i in seq_len(nrow(grid))) {
    # base first in half the runs, head first in the other half
    for (s in if ((r + i) %% 2L) 1:2 else 2:1)
      times[i, s, r] <- run_child("compare.R", shQuote(c("child", libs[[s]], grid$case[i])),
                                  c(OMP_NUM_THREADS = grid$threads[i]))
  }
}

# The ratio is taken within each round, where both revisions ran back to
# back under the same load, then its median over the rounds.
med <- apply(times, c(1, 2), median)
ratios <- matrix(times[, 2, ] / times[, 1, ], nrow(grid))
tab <- data.frame(case = grid$case, threads = grid$threads,
                  base = sprintf("%.3f", med[, 1]), head = sprintf("%.3f", med[, 2]),
                  ratio = sprintf("%.2f", apply(ratios, 1, median)),
                  range = sprintf("%.2f-%.2f", apply(ratios, 1, min), apply(ratios, 1, max)))
names(tab) <- c("case", "threads", "base s", "head s", "head/base", "head/base range")
md <- c(
  "# velto: two revisions on the same cases",
  "",
  sprintf("Produced by `bench/compare.R` on %s: base %s (%s), head %s (%s).",
          format(Sys.Date()), hashes[["base"]], subjects[["base"]],
          hashes[["head"]], subjects[["head"]]),
  sprintf("%d cores, %s; load average (1, 5, 15 min) %s at the start, %s at the end; %.0f minutes.",
          parallel::detectCores(), R.version.string, load_start, load_avg(),
          (now() - started) / 60),
  "",
  sprintf(paste("Fits: n = %s, p = %d. Screenings: n = %s, p = %s unadjusted; n = %s, p = %s",
                "with k = %d covariates (binomial) adjusted. Each figure is the median over %d",
                "rounds of a child process's time of one call (repeated in the child until it took",
                "0.5 s, median); head/base is the median over the rounds of the ratio within a round",
                "(both revisions back to back), its range the smallest and largest of these."),
          format(N_FIT, big.mark = ","), P_FIT, format(N_SCR, big.mark = ","),
          format(P_SCR, big.mark = ","), format(N_ADJ, big.mark = ","),
          format(P_ADJ, big.mark = ","), K_ADJ, reps),
  "",
  paste0("| ", paste(names(tab), collapse = " | "), " |"),
  paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|"),
  apply(tab, 1, function(row) paste0("| ", paste(row, collapse = " | "), " |")))
writeLines(md, file.path("bench", "compare-results.md"))
print(tab, row.names = FALSE)
say("wrote bench/compare-results.md")
unlink(work, recursive = TRUE)
