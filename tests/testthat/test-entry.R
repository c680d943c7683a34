# The .Call routines: conversions, their order, messages, classes and shapes.

cpp_classes <- function(type) c(type, "C++Error", "error", "condition")
not_matrix <- "Not a matrix."
single <- function(n) sprintf("Expecting a single value: [extent=%d].", n)
incompatible <- function(type, target) {
  sprintf("Not compatible with requested type: [type=%s; target=%s].", type,
          target)
}

test_that("bad arguments give the documented message and class", {
  x <- matrix(c(0.5, -1, 2, 0.1, 1.5, -0.7), 6, 1)
  y <- c(0, 1, 1, 0, 1, 0)
  cases <- list(
    list(x = 1:6, msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(x = data.frame(a = 1:6), msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(x = NULL, msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(x = array(0, c(2, 3, 1)), msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(x = letters[1:6], msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(x = matrix(letters[1:6], 6, 1), msg = incompatible("character", "double"),
         cls = "Rcpp::not_compatible"),
    list(y = as.list(y), msg = incompatible("list", "double"),
         cls = "Rcpp::not_compatible"),
    list(y = NULL, msg = incompatible("NULL", "double"),
         cls = "Rcpp::not_compatible"),
    list(tol = c(1, 2), msg = single(2), cls = "Rcpp::not_compatible"),
    list(tol = "a", msg = incompatible("character", "double"),
         cls = "Rcpp::not_compatible"),
    list(maxiters = NULL, msg = single(0), cls = "Rcpp::not_compatible"),
    list(maxiters = list(1), msg = incompatible("list", "integer"),
         cls = "Rcpp::not_compatible"),
    list(parallel = "yes", msg = incompatible("character", "logical"),
         cls = "Rcpp::not_compatible", screen_only = TRUE),
    list(parallel = logical(0), msg = single(0), cls = "Rcpp::not_compatible",
         screen_only = TRUE),
    # x is converted first, then y, parallel, maxiters and tol.
    list(x = 1:6, tol = c(1, 2), msg = not_matrix, cls = "Rcpp::not_a_matrix"),
    list(y = list(), tol = c(1, 2), msg = incompatible("list", "double"),
         cls = "Rcpp::not_compatible"),
    list(maxiters = 1:2, tol = 1:3, msg = single(2), cls = "Rcpp::not_compatible"),
    list(parallel = c(TRUE, FALSE), maxiters = 1:3, msg = single(2),
         cls = "Rcpp::not_compatible", screen_only = TRUE)
  )
  good <- list(x = x, y = y, tol = 1e-8, maxiters = 25L, parallel = TRUE)
  # Every routine converts through its own entry, so each is checked.
  for (r in velto_routines()) for (case in cases) {
    if (isTRUE(case$screen_only) && r$kind == "fit") next
    a <- modifyList(good, case[setdiff(names(case), c("msg", "cls", "screen_only"))],
                    keep.null = TRUE)
    err <- tryCatch(call_routine(r, a$x, a$y, a$tol, a$maxiters, a$parallel),
                    error = identity)
    expect_identical(conditionMessage(err), case$msg, label = r$name)
    expect_identical(class(err), cpp_classes(case$cls), label = r$name)
  }
})

test_that("the condition carries the call of the R function that invoked it", {
  err <- tryCatch(logistic_cpp(1:3, 1, 1, 1L), error = identity)
  expect_identical(conditionCall(err), quote(logistic_cpp(1:3, 1, 1, 1L)))
  expect_identical(names(unclass(err)), c("message", "call", "cppstack"))
  expect_null(err$cppstack)
})

test_that("routines' contract: integer, logical and matrix arguments are coerced as R does", {
  xi <- matrix(c(1L, 3L, 0L, 2L, 5L, 4L, 1L, 2L), 8, 1)
  y <- c(0, 1, 0, 0, 1, 1, 0, 1)
  ref <- logistic_cpp(xi + 0, y, 1e-8, 25L)
  expect_identical(logistic_cpp(xi, y, 1e-8, 25L), ref)
  expect_identical(logistic_cpp(xi, as.logical(y), 1e-8, 25L), ref)
  # y given as a matrix is read in column-major order.
  expect_identical(logistic_cpp(xi, matrix(y, 2, 4), 1e-8, 25L), ref)
  xl <- matrix(c(TRUE, FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, NA), 8, 1)
  expect_identical(logis_new(xl, y, 1e-8, 25L, FALSE),
                   logis_new(xl + 0, y, 1e-8, 25L, FALSE))
  # maxiters 3.9 arrives as 3, tol as a double, parallel 0 as FALSE.
  expect_identical(logistic_cpp(xi, y, -1L, 3.9)$iters, 3L)
  expect_identical(logis_new(xi, y, 1e-8, 25.5, 0), logis_new(xi, y, 1e-8, 25L, FALSE))
  expect_identical(logis_new(xi, y, 1e-8, 25L, NA), logis_new(xi, y, 1e-8, 25L, 2.5))
  expect_warning(f <- logistic_cpp(xi, y, 1e-8, 1e10), "NAs introduced")
  expect_identical(f$iters, 1L)
})

test_that("R refuses a wrong number of arguments before the routine runs", {
  ns <- asNamespace("velto")
  for (r in velto_routines()) {
    routine <- get(paste0("_velto_", r$name), envir = ns, inherits = FALSE)
    expected <- if (r$kind == "fit") 4L else 5L
    for (given in c(expected - 1L, expected + 1L)) {
      args <- list(matrix(0, 1, 1), 1, 1, 1L, TRUE, TRUE)[seq_len(given)]
      expect_error(do.call(.Call, c(list(routine), args)),
                   sprintf("Incorrect number of arguments \\(%d\\), expecting %d",
                           given, expected), label = r$name)
    }
  }
})
