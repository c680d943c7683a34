# A native routine must never take the R session down: hostile input,
# exhausted memory and odd thread counts end in a result or an R error.

sim_y <- function(family, n, seed = 2) {
  set.seed(seed)
  switch(family, binomial = rbinom(n, 1, 0.5), poisson = rpois(n, 3),
         gamma = rgamma(n, 2))
}

test_that("a short seeded fuzz run of every routine neither crashes nor hangs", {
  script <- test_path("..", "..", "tools", "harden", "fuzz.R")
  skip_if_not(file.exists(script), "the fuzz script is not in this tree")
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c(shQuote(script), "--cases=400"),
                                  stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  expect(is.null(status) || status == 0, paste(out, collapse = "\n"))
})

# Runs each case under an address-space limit (as `ulimit -v` sets it) of
# the process's current size plus the case's headroom, and after each one a
# small call whose answer was taken before any limit. The limit is set from
# inside the child, once its OpenMP threads exist, so that it is calibrated
# on every machine and thread count.
oom_outcomes <- function(cases, small, sim_y) {
  vmsize <- function() {
    line <- grep("^VmSize:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  limit <- function(bytes) {
    arg <- if (is.finite(bytes)) sprintf("%.0f:unlimited", bytes) else "unlimited"
    system2("prlimit", c("--pid", Sys.getpid(), paste0("--as=", arg)))
  }
  run <- function(s, parallel) {
    f <- getFromNamespace(s$routine, "velto")
    if (is.null(s$width)) f(s$x, s$y, 1e-8, 25L) else f(s$x, s$y, 1e-8, 25L, parallel)
  }
  known <- lapply(small, function(s) list(run(s, FALSE), run(s, TRUE)))
  lapply(cases, function(cs) {
    cs$x <- if (cs$n * cs$p == 0) matrix(numeric(0), cs$n, cs$p) else
      matrix(rnorm(cs$n * cs$p), cs$n, cs$p)
    cs$y <- if (cs$n > 0) sim_y(cs$family, cs$n) else numeric(0)
    invisible(gc())
    limit(vmsize() + cs$headroom)
    out <- tryCatch(run(cs, cs$parallel), error = function(e) e)
    serial_ok <- if (cs$check_serial)
      !inherits(tryCatch(run(cs, FALSE), error = function(e) e), "error")
    s <- small[[cs$routine]]
    recovered <- identical(list(run(s, FALSE), run(s, TRUE)), known[[cs$routine]])
    limit(Inf)
    list(class = class(out), message = if (inherits(out, "error"))
      conditionMessage(out), serial_ok = serial_ok, recovered = recovered)
  })
}

test_that("every routine raises std::bad_alloc when memory runs out, then works", {
  skip_on_os(c("windows", "mac", "solaris"))
  need_tool("prlimit")
  skip_if(sanitized(), "a sanitizer's shadow memory needs the whole address space")
  routines <- velto_routines()
  small <- lapply(routines, function(r) list(
    routine = r$name, width = r$width, x = sim_x(30, 2),
    y = sim_y(r$family, 30)))
  mib <- 1024^2
  cases <- list()
  add <- function(r, what, n, p, headroom, parallel = FALSE,
                  check_serial = FALSE, refusal_ok = FALSE)
    cases[[length(cases) + 1]] <<- list(
      label = paste(r$name, what), routine = r$name, width = r$width,
      family = r$family, n = n, p = p, headroom = headroom,
      parallel = parallel, check_serial = check_serial, refusal_ok = refusal_ok)
  big <- .Machine$integer.max
  for (r in routines) {
    if (r$kind == "fit") {
      # (p + 1)^2 doubles, 12 GiB, for the information matrix.
      add(r, "information matrix", 2, 40000, 512 * mib)
      # Room for the converted x (200 MB) but not for the design beside it.
      add(r, "design matrix", 25000, 1000, 300 * mib)
      # p + 1 fits an int, but (p + 1)^2 doubles overflow the byte count;
      # a family that needs observations refuses the shape first.
      add(r, "size overflow", 0, big - 1, 512 * mib, refusal_ok = TRUE)
    } else {
      for (par in c(FALSE, TRUE))
        add(r, paste("result, parallel =", par), 0, big, 512 * mib, parallel = par)
      # 32 threads need 1 GiB of work vectors; one thread needs 32 MB.
      add(r, "per-thread work vectors", 2e6, 2, 256 * mib, parallel = TRUE,
          check_serial = TRUE)
    }
  }
  environment(sim_y) <- globalenv()
  out <- in_child(oom_outcomes, list(cases, small, sim_y),
                  env = c(OMP_NUM_THREADS = 32))
  for (i in seq_along(cases)) {
    label <- cases[[i]]$label
    if (!(cases[[i]]$refusal_ok && out[[i]]$class[1] == "std::invalid_argument")) {
      expect_identical(out[[i]]$class[1:2], c("std::bad_alloc", "C++Error"), label = label)
      expect_identical(out[[i]]$message, "std::bad_alloc", label = label)
    }
    expect_true(out[[i]]$recovered, label = paste(label, "then a normal call"))
    if (cases[[i]]$check_serial)
      expect_true(out[[i]]$serial_ok, label = paste(label, ": the serial run fits"))
  }
})

test_that("a full fit refuses 2^31 - 1 columns, where p + 1 overflows an int", {
  x <- matrix(numeric(0), 0, .Machine$integer.max)
  for (r in Filter(function(r) r$kind == "fit", velto_routines())) {
    err <- tryCatch(call_routine(r, x, numeric(0), 1e-8, 25L), error = identity)
    # Refused by a check that names the shape (the columns, or the missing
    # rows where a family needs observations), not by a failed allocation.
    expect_true(inherits(err, c("std::length_error", "std::invalid_argument")),
                label = paste(r$name, class(err)[1], conditionMessage(err)))
    expect_match(conditionMessage(err), "columns|rows", label = r$name)
  }
})
