# Golden values: the routines' results on fixed data, kept to the last bit
# in test-golden.R, so that a change in the order of the arithmetic fails a
# test instead of passing as rounding. The data come from plain arithmetic
# and from runif(), whose Mersenne-Twister draws involve no mathematical
# library, so they are the same on every platform and R version.
#
# After a deliberate change of the arithmetic, regenerate the table with
#   Rscript -e 'library(velto); invisible(testthat::source_test_helpers(
#     "tests/testthat", env = globalenv())); golden_print()'
# and paste it over the one in test-golden.R.

# A small design whose 19 rows leave a remainder after any packet of 2, 4
# or 8 doubles, with dyadic values, and one response per family.
golden_small <- function() {
  i <- seq_len(19)
  list(x = cbind((i %% 7 - 3) / 4, ((5 * i) %% 11) / 8 - 0.5),
       y = list(binomial = as.numeric((3 * i) %% 5 < 2 | i %% 4 == 0),
                poisson = (3 * i) %% 7,
                gamma = 1 + ((3 * i) %% 7) / 4 + (i %% 3) / 8))
}

# Larger designs from runif(): a narrow and a wide one for the fits, which
# build their normal equations over several row blocks, slabs and panels
# there, and many rows for the screenings.
golden_large <- function(n, p, seed) {
  set.seed(seed)
  x <- matrix(runif(n * p) - 0.5, n, p)
  u <- runif(n)
  signal <- x[, 1] - x[, 2] / 2
  list(x = x,
       y = list(binomial = as.numeric(u < 0.5 + 0.6 * signal),
                poisson = floor(4 * u + 3 * (signal + 0.75)),
                gamma = 0.2 + u + signal + 0.75))
}

# Every golden case: an id, the routine, its data and arguments, and whether
# the result is kept in full or as the md5 sum of its encoding.
golden_cases <- function() {
  small <- golden_small()
  narrow <- golden_large(5000, 4, 11)
  wide <- golden_large(2600, 70, 12)
  tall <- golden_large(1001, 5, 13)
  cases <- list()
  add <- function(r, data, tol, maxiters, parallel, what, digest) {
    id <- paste(c(r$name, what, if (r$kind == "screen")
      if (parallel) "threaded" else "serial"), collapse = " ")
    cases[[id]] <<- list(routine = r$name, x = data$x, y = data$y[[r$family]],
                         tol = tol, maxiters = maxiters, parallel = parallel,
                         digest = digest)
  }
  for (r in velto_routines()) {
    variants <- if (r$kind == "screen") c(FALSE, TRUE) else FALSE
    for (parallel in variants) {
      # maxiters of 1 or less is each routine's own first step.
      for (m in c(0L, 1L, 2L, 25L))
        add(r, small, 1e-8, m, parallel, paste("maxiters", m), FALSE)
      # The larger cases at the first step alone and converged.
      for (m in c(0L, 50L)) {
        what <- function(shape) paste(shape, "maxiters", m)
        if (r$kind == "screen") {
          add(r, tall, 1e-10, m, parallel, what("1001 x 5"), TRUE)
        } else {
          add(r, narrow, 1e-10, m, FALSE, what("5000 x 4"), TRUE)
          # The Gamma fit forms its products with Eigen's, which splits a
          # large one over the threads and then rounds differently on one
          # thread than on several; its wide case waits until that is mended.
          if (r$family != "gamma")
            add(r, wide, 1e-10, m, FALSE, what("2600 x 70"), TRUE)
        }
      }
    }
  }
  cases
}

# A result's doubles as hex floats ("%a", every bit), its integers as they
# are; the md5 sum of that encoding for a case kept as a digest.
golden_encode <- function(value, digest = FALSE) {
  hex <- function(v) if (is.double(v)) sprintf("%a", v) else v
  enc <- if (is.list(value)) lapply(value, hex) else hex(value)
  if (!digest) return(enc)
  f <- tempfile()
  on.exit(unlink(f))
  writeLines(unlist(lapply(if (is.list(enc)) enc else list(enc), as.character)), f)
  paste0("md5 ", unname(tools::md5sum(f)))
}

golden_run <- function(case) {
  r <- velto_routines()[[case$routine]]
  golden_encode(call_routine(r, case$x, case$y, case$tol, case$maxiters,
                             case$parallel), case$digest)
}

# Prints the golden table as R source.
golden_print <- function() {
  quoted <- function(v) {
    s <- if (is.character(v)) paste0('"', v, '"') else paste0(v, "L")
    if (length(s) == 1) return(s)
    lines <- vapply(split(s, ceiling(seq_along(s) / 2)), paste, "", collapse = ", ")
    paste0("c(", paste(lines, collapse = ",\n        "), ")")
  }
  cases <- golden_cases()
  out <- vapply(names(cases), function(id) {
    enc <- golden_run(cases[[id]])
    body <- if (is.list(enc)) {
      paste0("list(\n",
             paste0("      ", names(enc), " = ", vapply(enc, quoted, ""),
                    collapse = ",\n"), ")")
    } else quoted(enc)
    sprintf('  "%s" =\n    %s', id, body)
  }, "")
  cat("golden <- list(\n", paste(out, collapse = ",\n"), "\n)\n", sep = "")
}
