# The normal-equations kernel, X'WX and X'Wz, on both of its paths (the
# AVX2/FMA micro-kernels where the CPU has them, and the portable ones that
# VELTO_KERNEL=portable forces), against R's crossprod.

normal_equations <- getFromNamespace("normal_equations", "velto")

# Runs f() with the kernel's path forced to the portable one (the variable
# is read when the kernel's object is made, at every call) or left to the CPU.
on_path <- function(path, f) {
  if (path == "portable") {
    old <- Sys.getenv("VELTO_KERNEL", unset = NA)
    Sys.setenv(VELTO_KERNEL = "portable")
    on.exit(if (is.na(old)) Sys.unsetenv("VELTO_KERNEL") else Sys.setenv(VELTO_KERNEL = old))
  }
  f()
}
kernel_paths <- c("default", "portable")

# Shapes at the edges of the kernel's cuts: no rows, one row, slabs of 512
# rows with a remainder that is not a whole vector, several chunks, blocks
# of 3 x 4 entries with and without remainders, and blocks of 64 columns of
# [b | A] (p = 63 fills one exactly, p = 64 starts a second).
normal_shapes <- rbind(
  c(0, 3), c(1, 1), c(1, 6), c(5, 2), c(7, 13), c(513, 1), c(1030, 5),
  c(2500, 11), c(1500, 63), c(1500, 64), c(1100, 130), c(1200, 500))

normal_case <- function(n, p, seed) {
  set.seed(seed)
  list(x = matrix(rnorm(n * p), n, p), w = runif(n),
       z = rnorm(n, mean = 1))
}

rel_err <- function(a, b) {
  scale <- sqrt(sum(b^2))
  if (scale == 0) sqrt(sum(a^2)) else sqrt(sum((a - b)^2)) / scale
}

test_that("A and b equal crossprod's on both paths at the edges of the cuts", {
  for (path in kernel_paths) {
    for (k in seq_len(nrow(normal_shapes))) {
      n <- normal_shapes[k, 1]; p <- normal_shapes[k, 2]
      case <- normal_case(n, p, seed = k)
      got <- on_path(path, function() normal_equations(case$x, case$w, case$z))
      label <- sprintf("%s path, n = %d, p = %d", path, n, p)
      if (path == "portable") expect_identical(got$path, "portable", label = label)
      expect_true(got$path %in% c("avx2", "portable"), label = label)
      A <- crossprod(case$x, case$w * case$x)
      b <- drop(crossprod(case$x, case$w * case$z))
      expect_identical(dim(got$A), as.integer(c(p, p)), label = label)
      expect_identical(got$A, t(got$A), label = label)
      # Sums of n products in double: a few n * eps of relative error at most.
      expect_lt(rel_err(got$A, A), 1e-13, label = label)
      expect_lt(rel_err(got$b, b), 1e-13, label = label)
    }
  }
})

test_that("zero and negative weights enter as they are", {
  case <- normal_case(3001, 17, seed = 40)
  case$w[seq(1, 3001, by = 3)] <- 0
  case$w[seq(2, 3001, by = 7)] <- -0.5
  for (path in kernel_paths) {
    got <- on_path(path, function() normal_equations(case$x, case$w, case$z))
    expect_lt(rel_err(got$A, crossprod(case$x, case$w * case$x)), 1e-13, label = path)
    expect_lt(rel_err(got$b, drop(crossprod(case$x, case$w * case$z))), 1e-13,
              label = path)
  }
})

test_that("A and b are the same on any number of threads, on both paths", {
  run <- function(cases, path) {
    if (path == "portable") Sys.setenv(VELTO_KERNEL = "portable")
    ne <- getFromNamespace("normal_equations", "velto")
    lapply(cases, function(cs) ne(cs$x, cs$w, cs$z))
  }
  # Many chunks of a narrow design; chunks times blocks of columns of a wide one.
  cases <- list(normal_case(60001, 9, seed = 50), normal_case(20000, 50, seed = 51),
                normal_case(3000, 130, seed = 52))
  for (path in kernel_paths) {
    one <- in_child(run, list(cases, path), env = c(OMP_NUM_THREADS = 1))
    for (t in c(2L, 7L))
      expect_identical(in_child(run, list(cases, path), env = c(OMP_NUM_THREADS = t)),
                       one, label = paste(path, "path on", t, "threads"))
  }
})

test_that("NaN and infinite values propagate into the entries they touch", {
  case <- normal_case(1100, 7, seed = 60)
  case$x[5, 2] <- NaN
  case$x[700, 4] <- Inf
  case$x[700, 6] <- 0    # Inf times 0: NaN in A[4, 6]
  case$w[900] <- NA_real_
  case$z[20] <- -Inf
  A <- crossprod(case$x, case$w * case$x)
  b <- drop(crossprod(case$x, case$w * case$z))
  for (path in kernel_paths) {
    got <- on_path(path, function() normal_equations(case$x, case$w, case$z))
    expect_identical(is.na(got$A), is.na(A), label = path)
    expect_identical(is.infinite(got$A), is.infinite(A), label = path)
    expect_identical(is.na(got$b), is.na(b), label = path)
    expect_identical(is.infinite(got$b), is.infinite(b), label = path)
  }
  # Here every entry is NA or NaN (which of the two an operation gives is the
  # CPU's choice): a missing weight touches every product.
  expect_true(all(is.na(A)))
  case$w[900] <- 1
  A <- crossprod(case$x, case$w * case$x)
  for (path in kernel_paths) {
    got <- on_path(path, function() normal_equations(case$x, case$w, case$z))
    expect_identical(is.na(got$A), is.na(A), label = path)
    expect_identical(is.infinite(got$A), is.infinite(A), label = path)
    fin <- is.finite(A)
    expect_true(any(fin) && !all(fin))
    expect_lt(rel_err(got$A[fin], A[fin]), 1e-13, label = path)
  }
})

test_that("the kernel's entry refuses inputs it cannot read in place", {
  x <- matrix(rnorm(20), 10, 2)
  expect_error(normal_equations(1:10, runif(10), rnorm(10)),
               "x must be a double matrix")
  expect_error(normal_equations(matrix(1L, 2, 2), runif(2), rnorm(2)),
               "x must be a double matrix")
  expect_error(normal_equations(x, runif(9), rnorm(10)),
               "w must be a double vector of length nrow\\(x\\)")
  expect_error(normal_equations(x, runif(10), 1:10),
               "z must be a double vector of length nrow\\(x\\)")
  expect_error(normal_equations(x, runif(10), rnorm(10), reps = 0L),
               "reps must be at least 1")
  expect_error(normal_equations(x, runif(10), rnorm(10), method = "blas"),
               "method must be")
})

test_that("repeated formations by one object give the same equations", {
  case <- normal_case(5000, 20, seed = 70)
  for (path in kernel_paths) {
    once <- on_path(path, function() normal_equations(case$x, case$w, case$z))
    again <- on_path(path, function() normal_equations(case$x, case$w, case$z, reps = 3L))
    expect_identical(again, once, label = path)
  }
})
