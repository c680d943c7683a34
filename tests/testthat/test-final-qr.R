# The final QR against stats' own (LINPACK's dqrdc2 through qr(), and
# qr.qty() for the effects), design by design. A column's Householder
# vector is exact only where its remaining norm stands above rounding: the
# vectors of aliased columns are rounding noise in any QR, so they are left
# out; their rows of R within the rank are compared.
final_qr <- function(x, w, z, pivot = seq_len(ncol(x)), tol = 1e-7) {
  velto:::glm_qr(x, w, z, rep(1L, nrow(x)), as.integer(pivot), NULL, tol)
}

qr_designs <- function() {
  set.seed(11)
  n <- 60
  x <- cbind(1, matrix(rnorm(n * 5), n))
  wide <- cbind(1, matrix(rnorm(400 * 45), 400))
  list(
    "full rank" = x,
    "aliased column" = cbind(x[, 1:3], x[, 2] - 2 * x[, 3], x[, 4:6]),
    "two aliased, one zero" = cbind(x[, 1:2], 0, x[, 3:6], 3 * x[, 2]),
    "near-aliased, kept" = cbind(x[, 1:3], x[, 2] + 1e-5 * rnorm(n), x[, 4:6]),
    "near-aliased, dropped" = cbind(x[, 1:3], x[, 2] + 1e-10 * rnorm(n), x[, 4:6]),
    "p = 1" = x[, 2, drop = FALSE],
    "n = p" = x[1:6, ],
    "n < p" = x[1:4, ],
    "several blocks, aliased" = cbind(wide[, 1:20], wide[, 3] + wide[, 9], wide[, 21:46])
  )
}

test_that("the final QR is stats' qr of sqrt(w) X, design by design", {
  for (name in names(qr_designs())) {
    x <- qr_designs()[[name]]
    w <- runif(nrow(x), 0.2, 2)
    z <- rnorm(nrow(x))
    v <- final_qr(x, w, z)
    s <- qr(sqrt(w) * x, tol = 1e-7, LAPACK = FALSE)
    k <- seq_len(s$rank)
    info <- name
    expect_identical(v$pivot, s$pivot, info = info)
    expect_identical(v$rank, s$rank, info = info)
    r <- seq_len(min(nrow(x), ncol(x)))
    upper <- row(s$qr[r, , drop = FALSE]) <= col(s$qr[r, , drop = FALSE])
    upper[-k, ] <- FALSE
    expect_equal(v$qr[r, , drop = FALSE][upper], s$qr[r, , drop = FALSE][upper],
                 tolerance = 1e-10, info = info)
    lower <- row(s$qr[, k, drop = FALSE]) > col(s$qr[, k, drop = FALSE])
    expect_equal(v$qr[, k, drop = FALSE][lower], s$qr[, k, drop = FALSE][lower],
                 tolerance = 1e-10, info = info)
    expect_equal(v$qraux[k], s$qraux[k], tolerance = 1e-10, info = info)
    expect_equal(v$effects, qr.qty(s, sqrt(w) * z), tolerance = 1e-10, info = info)
  }
})

test_that("the final QR keeps a given order that needs no pivoting", {
  # As the fit hands it over: the aliased column already last.
  x <- qr_designs()[["aliased column"]]
  w <- runif(nrow(x))
  order <- c(1:3, 5:7, 4)
  v <- final_qr(x, w, rnorm(nrow(x)), order)
  expect_identical(v$pivot, as.integer(order))
  expect_identical(v$rank, 6L)
  expect_equal(qr.R(structure(v[c("qr", "rank", "qraux", "pivot")], class = "qr"))[1:6, 1:6],
               qr.R(qr(sqrt(w) * x[, order[1:6]], LAPACK = FALSE)), tolerance = 1e-10)
})

test_that("the final QR does not depend on the thread count or the kernel", {
  skip_if(under_valgrind(), "child processes under valgrind")
  one <- function(threads, kernel) {
    in_child(function() {
      set.seed(3)
      x <- cbind(1, matrix(rnorm(3000 * 40), 3000))
      x <- cbind(x, x[, 2] - x[, 5])
      velto:::glm_qr(x, runif(3000), rnorm(3000), rep(1L, 3000), seq_len(ncol(x)),
                     NULL, 1e-7)
    }, env = c(OMP_NUM_THREADS = threads, VELTO_KERNEL = kernel))
  }
  a <- one(1, "")
  expect_identical(one(4, ""), a)
  p <- one(1, "portable")
  expect_identical(one(4, "portable"), p)
  expect_identical(p$pivot, a$pivot)
  k <- seq_len(a$rank)
  expect_equal(p$qr[, k], a$qr[, k], tolerance = 1e-12)
  expect_equal(p$effects, a$effects, tolerance = 1e-12)
})
