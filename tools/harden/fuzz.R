# Fuzzes every native routine of the installed velto from R: random shapes,
# hostile values, odd R types for every argument, y of every length, tol and
# maxiters of every sort. Each call must return a result of the promised
# shape or raise an R error; serial and threaded screenings must agree.
#
#   Rscript tools/harden/fuzz.R [--seed=S] [--cases=N]
#     runs the fixed cases and random cases 1..N (each seeded by S and its
#     number) in a child R process, so that a crash or a hang ends only the
#     child, and names the case that was running. Exit status 0 when clean.
#   Rscript tools/harden/fuzz.R --seed=S --case=K
#     replays case K in this process and prints its arguments and outcome.
#
# The child runs under `ulimit -v` (FUZZ_VMEM_KB, default 16 GiB), so that
# the huge shapes meet a refused allocation on every machine; under
# AddressSanitizer, whose shadow memory needs the whole address space, the
# sanitizer's own allocation limit does that job instead.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[length(hit)]) else default
}
seed <- as.integer(opt("seed", Sys.getenv("FUZZ_SEED", "20240607")))
cases <- as.integer(opt("cases", "3000"))
replay <- as.integer(opt("case", NA))
worker <- "--worker" %in% args
self <- normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
root <- dirname(dirname(dirname(self)))
source(file.path(root, "tests", "testthat", "helper-routines.R"))

# ---- case generation -------------------------------------------------------

specials <- c(0, 1, -1, NaN, NA, Inf, -Inf, 1e308, -1e308, 1e-308, -1e-308,
              5e-324, .Machine$double.xmax, 1e154, 1e-154, 0.5, 2^53)

pick <- function(v) v[[sample.int(length(v), 1)]]

values <- function(k, family) {
  plain <- switch(family,
                  binomial = as.double(rbinom(k, 1, 0.5)),
                  poisson = as.double(rpois(k, 3)),
                  gamma = rgamma(k, 2))
  switch(pick(c("plain", "plain", "normal", "special", "mixed", "hugetiny")),
         plain = plain,
         normal = rnorm(k) * 10^sample(-3:3, 1),
         special = sample(specials, k, replace = TRUE),
         mixed = {
           hit <- runif(k) < 0.3
           plain[hit] <- sample(specials, sum(hit), replace = TRUE)
           plain
         },
         hugetiny = sample(c(1e300, -1e300, 1e-300, -1e-300, 1, 0), k,
                           replace = TRUE) * runif(k, 0.5, 2))
}

odd_objects <- function(v) list(
  NULL, "a", letters[seq_len(max(1, length(v)))], list(1, 2), sum, new.env(),
  as.complex(v), as.raw(seq_along(v) %% 256), factor(seq_along(v)),
  quote(a + b), as.name("velto"))

odd_x <- function(x) {
  n <- nrow(x); p <- ncol(x)
  pick(list(
    as.vector(x), as.data.frame(x), NULL, matrix(as.character(x), n, p),
    matrix(x > 0, n, p), suppressWarnings(matrix(as.integer(x), n, p)),
    matrix(as.complex(x), n, p), matrix(as.raw(seq_along(x) %% 256), n, p),
    matrix(as.list(x), n, p), array(x, c(n, p, 1)),
    structure(as.vector(x), dim = length(x)), sum, new.env(), "x",
    structure(x, class = "velto_odd"), t(x)))
}

odd_y <- function(y) {
  pick(c(odd_objects(y), list(as.integer(y > 0), y > 0, matrix(y, ncol = 1),
                              as.data.frame(y), numeric(0))))
}

scalar_odd <- function() pick(list(
  NULL, numeric(0), c(1, 2), "25", list(3), TRUE, 1i, as.raw(3), sum,
  new.env(), NA_character_, factor("a"), matrix(1, 1, 1)))

gen_case <- function(routines, seed, k) {
  set.seed((seed + k) %% .Machine$integer.max)
  r <- routines[[sample.int(length(routines), 1)]]
  large <- runif(1) < 0.02
  if (large) {
    shape <- pick(list(c(20000, 2), c(3, if (r$kind == "fit") 150 else 3000),
                       c(2000, 20)))
    n <- shape[1]; p <- shape[2]
  } else {
    n <- pick(c(0:6, 10, 40)); p <- pick(c(0:4, 7))
  }
  x <- matrix(values(n * p, pick(c(r$family, "gamma", "binomial"))), n, p)
  ylen <- switch(pick(c(rep("equal", 6), "shorter", "longer")),
                 equal = n, shorter = if (n > 0) sample(0:(n - 1), 1) else 0,
                 longer = n + sample(1:3, 1))
  y <- values(ylen, r$family)
  tol <- pick(c(1e-8, 1e-8, 1e-6, 1e-12, 0, -1, NaN, NA, Inf, -Inf, 1e-300,
                1, 1e308))
  # Runs that never meet their tolerance are legitimate, so the iteration
  # limit is only large where a run stays cheap.
  cheap <- n * p <= 24
  maxiters <- pick(c(list(25L, 25L, 1L, 2L, 0L, -1L, NA_integer_, 3.9, -2.5,
                          -.Machine$integer.max, 100, 1e10),
                     if (cheap) list(10000L) else list(200L),
                     if (r$kind == "screen" && p == 0)
                       list(.Machine$integer.max)))
  parallel <- pick(list(TRUE, FALSE, TRUE, FALSE, NA, 2.5, 0))
  odd <- runif(5) < 0.07
  if (odd[1]) x <- odd_x(x)
  if (odd[2]) y <- odd_y(y)
  if (odd[3]) tol <- scalar_odd()
  if (odd[4]) maxiters <- scalar_odd()
  if (odd[5]) parallel <- scalar_odd()
  list(k = k, routine = r$name, x = x, y = y, tol = tol, maxiters = maxiters,
       parallel = parallel)
}

# The huge shapes, run for every routine (and both screening variants):
# 0 rows and 2^31 - 1 columns, where p + 1 no longer fits an int, one
# column fewer, and 2^31 - 1 rows with a short y.
fixed_cases <- function(routines) {
  big <- .Machine$integer.max
  shapes <- list(c(0, big), c(0, big - 1), c(big, 0))
  out <- list()
  for (r in routines) for (s in shapes) for (par in (if (r$kind == "screen")
    c(FALSE, TRUE) else FALSE)) {
    out[[length(out) + 1]] <- list(
      k = -length(out) - 1, routine = r$name,
      x = matrix(numeric(0), s[1], s[2]), y = numeric(0), tol = 1e-8,
      maxiters = 25L, parallel = par)
  }
  out
}

describe <- function(obj) {
  if (is.null(obj)) return("NULL")
  d <- dim(obj)
  shape <- if (is.null(d)) paste0("len ", length(obj)) else paste(d, collapse = "x")
  vals <- ""
  if (is.atomic(obj) && length(obj) && length(obj) <= 6)
    vals <- paste0(" [", paste(format(obj, digits = 3), collapse = ","), "]")
  paste0(class(obj)[1], "/", typeof(obj), " ", shape, vals)
}

label <- function(cs) {
  sprintf("case %d %s x=%s y=%s tol=%s maxiters=%s parallel=%s", cs$k,
          cs$routine, describe(cs$x), describe(cs$y), describe(cs$tol),
          describe(cs$maxiters), describe(cs$parallel))
}

# ---- running one case ------------------------------------------------------

quiet <- function(expr) withCallingHandlers(
  tryCatch(expr, error = function(e) e),
  warning = function(w) invokeRestart("muffleWarning"))

# list(fail = what went wrong or NULL, outcome = "result" or the error text).
run_case <- function(cs, routines) {
  fail <- function(why) list(fail = why, outcome = "failed")
  ok <- function(outcome) list(fail = NULL, outcome = outcome)
  r <- routines[[cs$routine]]
  out <- quiet(call_routine(r, cs$x, cs$y, cs$tol, cs$maxiters, cs$parallel))
  if (inherits(out, "error")) {
    msg <- conditionMessage(out)
    if (grepl("unknown reason", msg)) return(fail(paste("unexplained error:", msg)))
    # A refusal of the shape, not an allocation failure or worse.
    if (cs$k < 0 && r$kind == "fit" && ncol(cs$x) == .Machine$integer.max &&
        !inherits(out, c("std::length_error", "std::invalid_argument")))
      return(fail(paste("p + 1 overflow not refused clearly:", msg)))
    return(ok(msg))
  }
  problem <- shape_problem(r, out, ncol(cs$x))
  if (!is.null(problem)) return(fail(problem))
  if (r$kind == "screen") {
    serial <- quiet(call_routine(r, cs$x, cs$y, cs$tol, cs$maxiters, FALSE))
    threaded <- quiet(call_routine(r, cs$x, cs$y, cs$tol, cs$maxiters, TRUE))
    if (inherits(serial, "error") || inherits(threaded, "error"))
      return(fail("one screening variant failed where the other did not"))
    if (r$agree == "identical" && !identical(serial, threaded))
      return(fail("serial and threaded screenings differ"))
    if (r$agree == "rounding" && benign(cs) &&
        !isTRUE(all.equal(serial, threaded, tolerance = 1e-6)))
      return(fail("serial and threaded screenings differ beyond rounding"))
  }
  ok("result")
}

# Inputs on which "equal up to rounding" is a meaningful promise: finite,
# positive responses of full length, a tight tolerance and a working limit.
benign <- function(cs) {
  is.double(cs$x) && is.matrix(cs$x) && all(is.finite(cs$x)) &&
    all(abs(cs$x) < 1e3) && is.double(cs$y) && length(cs$y) == nrow(cs$x) &&
    nrow(cs$x) >= 3 && all(is.finite(cs$y) & cs$y > 1e-3 & cs$y < 1e3) &&
    is.double(cs$tol) && length(cs$tol) == 1 && isTRUE(cs$tol > 0 && cs$tol <= 1e-8) &&
    is.numeric(cs$maxiters) && length(cs$maxiters) == 1 &&
    isTRUE(cs$maxiters >= 1 && cs$maxiters <= 1e4)
}

# ---- worker: runs every case, logging each before it starts ---------------

run_worker <- function() {
  log <- file(opt("log", "fuzz.log"), "w")
  say <- function(...) { cat(..., "\n", sep = "", file = log); flush(log) }
  routines <- velto_routines()
  say("routines: ", paste(names(routines), collapse = " "))
  failures <- 0L
  tally <- character()
  todo <- c(fixed_cases(routines), lapply(seq_len(cases), function(k) k))
  for (cs in todo) {
    if (is.numeric(cs)) cs <- gen_case(routines, seed, cs)
    say("run ", label(cs))
    t0 <- proc.time()[["elapsed"]]
    res <- run_case(cs, routines)
    took <- proc.time()[["elapsed"]] - t0
    if (!is.null(res$fail)) {
      failures <- failures + 1L
      say("FAIL ", label(cs), ": ", res$fail)
    }
    tally <- c(tally, paste0(cs$routine, ": ", gsub("[0-9]+", "#", res$outcome)))
    if (took > 5) say(sprintf("slow case %d: %.1f s", cs$k, took))
  }
  counts <- sort(table(tally), decreasing = TRUE)
  say("outcomes:")
  for (nm in names(counts)) say(sprintf("  %6d  %s", counts[[nm]], nm))
  say(sprintf("done %d calls, %d failed", length(todo), failures))
  close(log)
  quit(status = if (failures) 1L else 0L)
}

# ---- driver ----------------------------------------------------------------

run_driver <- function() {
  log <- tempfile("fuzz-", fileext = ".log")
  rscript <- file.path(R.home("bin"), "Rscript")
  sanitized <- grepl("asan", Sys.getenv("LD_PRELOAD"))
  vmem <- Sys.getenv("FUZZ_VMEM_KB", as.character(16 * 1024^2))
  limit <- if (sanitized) "" else paste("ulimit -v", vmem, ";")
  cmd <- sprintf("%s exec timeout %s %s %s --worker --seed=%d --cases=%d --log=%s",
                 limit, Sys.getenv("FUZZ_TIMEOUT", 120 + cases %/% 10), shQuote(rscript),
                 shQuote(self), seed, cases, shQuote(log))
  cat(sprintf("fuzz: seed %d, %d random cases%s\n", seed, cases,
              if (sanitized) " (sanitized)" else ""))
  status <- system2("bash", c("-c", shQuote(cmd)))
  lines <- if (file.exists(log)) readLines(log) else character()
  cat(grep("^(routines|outcomes|  |done|FAIL|slow)", lines, value = TRUE), sep = "\n")
  if (status != 0 && !any(grepl("^done", lines))) {
    last <- grep("^run ", lines, value = TRUE)
    cat(sprintf("fuzz: the child R process died (status %d%s) during\n  %s\n",
                status, if (status == 124) ", timed out" else "",
                sub("^run ", "", last[length(last)])))
  }
  k <- sub("^(FAIL |run )case (-?[0-9]+).*", "\\2",
           grep("^FAIL", lines, value = TRUE))
  if (length(k))
    cat("replay with: Rscript tools/harden/fuzz.R --seed=", seed, " --case=",
        k[1], "\n", sep = "")
  cat(if (status == 0) "fuzz: passed\n" else "fuzz: FAILED\n")
  quit(status = if (status == 0) 0L else 1L)
}

run_replay <- function() {
  routines <- velto_routines()
  cs <- if (replay < 0) fixed_cases(routines)[[-replay]] else
    gen_case(routines, seed, replay)
  cat(label(cs), "\n")
  str(cs[c("x", "y", "tol", "maxiters", "parallel")])
  res <- run_case(cs, routines)
  cat(if (is.null(res$fail)) "ok:" else paste0("FAIL: ", res$fail, ";"),
      res$outcome, "\n")
}

suppressMessages(library(velto))
if (!is.na(replay)) run_replay() else if (worker) run_worker() else run_driver()
