# A user's session survives what users do to it: forking workers after a
# threaded call, and running out of memory while the result is made.

test_that("forked children of a threaded parent finish with the parent's results", {
  skip_on_os("windows")
  run <- function() {
    library(velto)
    set.seed(1)
    n <- 3000L
    x <- matrix(rnorm(n * 400), n)
    ys <- list(binomial = rbinom(n, 1, 0.5), poisson = rpois(n, 2),
               gamma = rgamma(n, 2))
    # The threaded screenings, a large fit (the entry layer's copy runs on
    # the team) and a serial screening of more than a million elements.
    work <- function() {
      c(lapply(names(ys), function(f) velto_screen(x, ys[[f]], f)),
        lapply(names(ys), function(f) coef(velto_fit(x[, 1:60], ys[[f]], f))),
        list(velto_screen(x, ys$binomial, parallel = FALSE)))
    }
    list(parent = work(),
         children = parallel::mclapply(1:2, function(i) work(), mc.cores = 2))
  }
  out <- in_child(run, env = c(OMP_NUM_THREADS = 4), timeout = 120)
  # The Gamma fit's cross-product is Eigen's, whose blocking follows the
  # thread count, so a one-thread child agrees with it to rounding only.
  gamma_fit <- 6L
  for (child in out$children) {
    expect_identical(child[-gamma_fit], out$parent[-gamma_fit])
    expect_equal(child[[gamma_fit]], out$parent[[gamma_fit]], tolerance = 1e-13)
  }
})

test_that("a result that cannot be allocated raises R's error and leaks nothing", {
  skip_on_os(c("windows", "mac", "solaris"))
  need_tool("prlimit")
  skip_if(sanitized(), "a sanitizer's shadow memory needs the whole address space")
  run <- function() {
    status <- function(field) {
      line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", line)) * 1024
    }
    limit <- function(bytes) {
      arg <- if (is.finite(bytes)) sprintf("%.0f:unlimited", bytes) else "unlimited"
      system2("prlimit", c("--pid", Sys.getpid(), paste0("--as=", arg)))
    }
    screen <- getFromNamespace("logis_new", "velto")
    small <- function() screen(cbind(c(0.1, 0.4, 0.3, 0.9)), c(0, 1, 0, 1), 1e-8, 25L, FALSE)
    known <- small()
    # 2 x 2e6: the routine's copy of x (32 MB) and its result rows (48 MB)
    # fit under the limit, R's 48 MB result does not.
    x <- matrix(0.5, 2, 2e6)
    y <- c(0, 1)
    invisible(gc())
    before <- status("VmRSS")
    limit(status("VmSize") + 100 * 2^20)
    out <- tryCatch(screen(x, y, 1e-8, 25L, FALSE), error = function(e) e)
    limit(Inf)
    invisible(gc())
    list(message = conditionMessage(out), grown = status("VmRSS") - before,
         same = identical(small(), known), fresh = known)
  }
  out <- in_child(run, env = c(OMP_NUM_THREADS = 1), timeout = 120)
  expect_match(out$message, "cannot allocate vector")
  # Only R's own pages may stay: nothing of the call's 80 MB.
  expect_lt(out$grown, 10 * 2^20)
  expect_true(out$same)
  fresh <- getFromNamespace("logis_new", "velto")(cbind(c(0.1, 0.4, 0.3, 0.9)),
                                                   c(0, 1, 0, 1), 1e-8, 25L, FALSE)
  expect_identical(out$fresh, fresh)
})
