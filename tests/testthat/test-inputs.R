# Bad inputs: every one is refused in R, with a message naming the argument,
# by both velto_fit and velto_screen.

good_x <- function() {
  x <- sim_x(10, 2, seed = 4)
  colnames(x) <- c("a", "b")
  x
}
good_y <- c(0, 1, 0, 1, 1, 0, 1, 0, 0, 1)

bad_inputs <- list(
  list(x = letters[1:10], msg = "^x must be a numeric, integer or logical matrix"),
  list(x = data.frame(a = 1:10, f = factor(1:10)),
       msg = "^x: column 'f' is not numeric \\(factor\\)"),
  list(x = list(1:10), msg = "^x must be a numeric"),
  list(x = local({x <- good_x(); x[3, 2] <- Inf; x[7, 2] <- NaN; x}),
       msg = "^x has 2 non-finite values \\(Inf or NaN\\); the first, Inf, is at row 3, column 'b'"),
  list(y = replace(good_y, 5, NaN),
       msg = "^y has 1 non-finite value \\(Inf or NaN\\); the first, NaN, is at element 5"),
  list(y = good_y[-1], msg = "^y has length 9 but x has 10 rows"),
  # velto_fit takes binomial proportions too (with the trials as weights).
  list(y = replace(good_y, c(2, 4), 2),
       msg = "^y must be 0 or 1 for the binomial family; 2 values are not \\(the first, 2, is element 2\\)",
       fit_msg = "^y must be between 0 and 1 \\(0 or 1, or the proportion of successes with the numbers of trials as weights\\) for the binomial family; 2 values are not \\(the first, 2, is element 2\\)"),
  list(y = -good_y, family = "poisson", msg = "^y must be non-negative counts for the poisson family"),
  list(y = 0 * good_y, family = "poisson", msg = "^y is zero in every row"),
  list(y = good_y, family = "gamma", msg = "^y must be positive for the gamma family; 5 values"),
  list(y = factor(good_y), family = "poisson", msg = "^y is a factor; the poisson family needs numbers"),
  list(y = factor(c(1:3, 1:3, 1:3, 1)), msg = "^y is a factor with 3 levels; binomial needs exactly two"),
  # velto_fit takes cbind(successes, failures) for the binomial family.
  list(y = cbind(good_y, 1 - good_y), screen_only = TRUE,
       msg = "^y must be a numeric, integer or logical vector or a two-level factor, not"),
  list(y = cbind(good_y, 1 - good_y, 1), fit_msg = "^y is a double matrix with 3 columns; a matrix response of the binomial family has two numeric columns",
       msg = "^y must be a numeric, integer or logical vector or a two-level factor, not"),
  list(y = cbind(good_y, 1 - good_y), family = "poisson",
       msg = "^y must be a numeric, integer or logical vector, not a matrix array"),
  list(y = as.character(good_y), msg = "^y must be a numeric"),
  list(family = "inverse.gaussian", msg = "^family: \"inverse.gaussian\" is not fitted; velto fits \"binomial\""),
  # velto_fit takes any family object; velto_screen those of the family table.
  list(family = quasi(variance = "mu^2"), screen_only = TRUE, msg = "^family: quasi\\(link = \"identity\"\\) cannot be screened; velto_screen screens the families binomial"),
  list(family = Gamma(), y = -good_y, screen_only = TRUE, msg = "^y must be positive for the gamma family"),
  list(family = c("binomial", "poisson"), msg = "^family must be a single name or a family object"),
  list(tol = -1, msg = "^tol must be a single positive finite number, not -1"),
  list(tol = 0, msg = "^tol must be a single positive finite number, not 0"),
  list(tol = NA_real_, msg = "^tol must be a single positive finite number, not NA"),
  list(tol = Inf, msg = "^tol must be a single positive finite number, not Inf"),
  list(tol = c(1e-8, 1e-6), msg = "^tol must be a single positive finite number, not numeric of length 2"),
  list(tol = "1e-8", msg = "^tol must be a single positive finite number, not \"1e-8\""),
  list(maxiters = 0, msg = "^maxiters must be a single whole number of at least 1, not 0"),
  list(maxiters = 2.5, msg = "^maxiters must be a single whole number of at least 1, not 2.5"),
  list(maxiters = NA, msg = "^maxiters must be a single whole number of at least 1, not NA"),
  list(maxiters = 1:2, msg = "^maxiters must be a single whole number of at least 1, not integer of length 2")
)

call_with <- function(fun, case) {
  args <- list(x = good_x(), y = good_y, family = "binomial")
  args[intersect(names(case), c("x", "y", "family", "tol", "maxiters", "parallel"))] <-
    case[intersect(names(case), c("x", "y", "family", "tol", "maxiters", "parallel"))]
  do.call(fun, args)
}

test_that("every bad input is refused with its message by both functions", {
  for (case in bad_inputs) {
    funs <- if (isTRUE(case$screen_only)) list(velto_screen)
            else list(velto_fit, velto_screen)
    for (fun in funs) {
      msg <- if (identical(fun, velto_fit) && !is.null(case$fit_msg)) case$fit_msg
             else case$msg
      expect_error(call_with(fun, case), msg, info = msg)
    }
  }
})

test_that("the screening refuses a bad parallel flag and missing values", {
  for (p in list(NA, "yes", c(TRUE, FALSE), 1)) {
    expect_error(velto_screen(good_x(), good_y, parallel = p),
                 "^parallel must be TRUE or FALSE")
  }
  x <- good_x()
  x[4, 1] <- NA
  expect_error(velto_screen(x, good_y),
               "^x has missing values \\(1 row, the first is row 4\\); velto_screen needs complete data")
  expect_error(velto_screen(good_x(), replace(good_y, 2, NA)), "^y has missing values")
})

test_that("too few rows for the coefficients are refused", {
  expect_error(velto_fit(good_x()[1:3, ], good_y[1:3]),
               "^x has 3 complete rows for 3 coefficients")
  expect_error(velto_screen(good_x()[1:2, ], good_y[1:2]), "^x has 2 rows; velto_screen needs at least 3")
})
