# What every native routine promises alike, checked over the routine table
# (helper-routines.R): the result's shape, the refusal of a short y, serial
# against threaded screenings, and per-thread buffers that cannot be had.

# A small fixed design: three columns of plain arithmetic.
table_x <- function(n) {
  i <- seq_len(n)
  cbind(sin(0.7 * i), cos(1.1 * i) + 0.5, (i %% 5) / 4)
}

test_that("every fit returns its documented list: names, types, shapes, nothing else", {
  x <- table_x(24)
  k <- ncol(x) + 1L
  for (r in routines_of("fit")) {
    f <- call_routine(r, x, family_y(r, 24), 1e-8, 25L)
    counter <- r$names[length(r$names)]
    scalars <- setdiff(r$names, c("coefficients", "vcov", "se"))
    expect_identical(names(attributes(f)), "names", label = r$name)
    expect_identical(names(f), r$names, label = r$name)
    expect_identical(vapply(f, typeof, ""),
                     setNames(ifelse(r$names == counter, "integer", "double"), r$names),
                     label = r$name)
    # Only vcov carries an attribute, its dimensions.
    expect_identical(lapply(f[setdiff(r$names, "vcov")], attributes),
                     sapply(setdiff(r$names, "vcov"), function(nm) NULL,
                            simplify = FALSE),
                     label = r$name)
    expect_identical(attributes(f$vcov), list(dim = c(k, k)), label = r$name)
    expect_identical(lengths(f[c("coefficients", "se", scalars)]),
                     setNames(c(k, k, rep(1L, length(scalars))),
                              c("coefficients", "se", scalars)),
                     label = r$name)
    expect_identical(f$se, sqrt(diag(f$vcov)), label = r$name)
  }
})

test_that("every screening returns a plain double matrix in column-major order", {
  x <- table_x(30)
  for (r in routines_of("screen")) {
    y <- family_y(r, 30)
    for (parallel in c(FALSE, TRUE)) {
      label <- paste(r$name, "parallel =", parallel)
      s <- call_routine(r, x, y, 1e-8, 25L, parallel)
      expect_identical(typeof(s), "double", label = label)
      expect_identical(attributes(s), list(dim = c(ncol(x), r$width)), label = label)
      # Row j is column j's own model, stored across the result's columns.
      for (j in seq_len(ncol(x)))
        expect_identical(s[j, ], drop(call_routine(r, x[, j, drop = FALSE], y, 1e-8,
                                                   25L, parallel)),
                         label = paste(label, "row", j))
    }
  }
})

test_that("every routine refuses a short y before reading it; a long one as it promises", {
  n <- 6L
  x <- table_x(n)
  msg <- function(len, exact) {
    sprintf("y has %d element%s but x has %d rows; y must have %s one element per row of x",
            len, if (len == 1) "" else "s", n, if (exact) "exactly" else "at least")
  }
  for (r in velto_routines()) {
    y <- family_y(r, n)
    exact <- r$long_y == "refused"
    for (parallel in if (r$kind == "screen") c(FALSE, TRUE) else FALSE) {
      label <- paste(r$name, "parallel =", parallel)
      for (len in c(0L, 1L, n - 1L)) {
        expect_error(call_routine(r, x, y[seq_len(len)], 1e-8, 25L, parallel),
                     msg(len, exact), fixed = TRUE, class = "std::invalid_argument",
                     label = paste(label, "y of length", len))
      }
      # Values that would poison any fit that read them.
      long <- c(y, -1, NaN)
      if (exact) {
        expect_error(call_routine(r, x, long, 1e-8, 25L, parallel),
                     msg(n + 2L, TRUE), fixed = TRUE, class = "std::invalid_argument",
                     label = label)
      } else {
        same <- identical(call_routine(r, x, long, 1e-8, 25L, parallel),
                          call_routine(r, x, y, 1e-8, 25L, parallel))
        # "mean": the extra values enter the mean response only (the Poisson
        # screening's own tests check how).
        expect_identical(same, r$long_y == "unread", label = label)
      }
    }
  }
})

test_that("threaded screenings equal the serial ones on any team size", {
  designs <- list(few = sim_x(60, 3, seed = 2), many = sim_x(300, 37, seed = 7))
  calls <- list()
  for (r in routines_of("screen")) for (d in names(designs)) for (m in c(1L, 50L)) {
    x <- designs[[d]]
    set.seed(10)
    eta <- 0.4 + 0.3 * x[, 3] - 0.2 * x[, 1]
    y <- switch(r$family, binomial = rbinom(nrow(x), 1, plogis(eta)),
                poisson = rpois(nrow(x), exp(eta)),
                gamma = rgamma(nrow(x), shape = 3, rate = 3 / exp(eta)))
    calls[[length(calls) + 1L]] <- list(
      routine = r$name, agree = r$agree, x = x, y = y, tol = 1e-10, maxiters = m,
      label = sprintf("%s on %d x %d, maxiters %d", r$name, nrow(x), ncol(x), m))
  }
  out <- screens_across_threads(calls)
  for (i in seq_along(calls)) {
    res <- out[[i]]
    for (t in c("threads_1", "threads_2", "threads_many")) {
      label <- paste(calls[[i]]$label, t)
      # The team size never changes a threaded value.
      expect_identical(res[[t]], res$threads_1, label = label)
      if (calls[[i]]$agree == "identical") {
        expect_identical(res[[t]], res$serial, label = label)
      } else {
        # The Gamma variants take the logarithms of y differently: the last
        # bits differ, up to about 1e-13 relative.
        expect_equal(res[[t]], res$serial, tolerance = 1e-12, label = label)
      }
    }
  }
})

test_that("per-thread buffers that cannot be allocated give std::bad_alloc", {
  # Buffers of a million rows for ten million threads exceed any address
  # space; they are allocated before the threads start, so the failure
  # reaches R instead of ending the process.
  run <- function(routines) {
    x <- matrix(1, 1e6, 1)
    lapply(routines, function(routine) {
      tryCatch(getFromNamespace(routine, "velto")(x, rep(1, 1e6), 1e-8, 5L, TRUE),
               error = function(e) c(class(e)[1], conditionMessage(e)))
    })
  }
  screens <- names(routines_of("screen"))
  out <- in_child(run, list(screens), env = c(OMP_NUM_THREADS = "10000000"))
  for (i in seq_along(screens))
    expect_identical(out[[i]], c("std::bad_alloc", "std::bad_alloc"),
                     label = screens[i])
})
