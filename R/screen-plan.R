# One screening's plan: velto_screen()'s settings resolved once (the family,
# the route, the test, the missing-value rule, Firth, tolerance, solves,
# threads), which this process and every worker run on their columns by
# run_plan(). The route is how the columns are fitted: "columns", the
# unadjusted column fits of y ~ 1 + x[, j] (src/screen_columns.cpp, sparse
# too); "plain", those rows from the adjusted kernel, for the families
# whose unadjusted screening is the covariate-adjusted one with the
# intercept alone; "adjusted", y ~ Z + x[, j] tested against y ~ Z
# (src/adjusted_*). tol is NULL only on the "columns" route, whose
# default follows the null deviance (fam$screen_tol()).
screen_plan <- function(family, tol, maxiters, parallel, covariates, test, missing,
                        firth, threads = NULL) {
  fam <- resolve_family(family, "screen")
  route <- if (adjusted_wanted(covariates, test, missing, firth, fam)) "adjusted"
           else if (isTRUE(fam$core)) "plain" else "columns"
  if (route != "columns") {
    tol <- if (is.null(tol)) adjusted_tol else check_tol(tol)
  } else if (!is.null(tol)) {
    tol <- check_tol(tol)
  }
  maxiters <- check_maxiters(maxiters)
  parallel <- check_parallel(parallel)
  if (route == "adjusted") {
    if (firth == "always" && fam$glm$family == "binomial" && !fam$separable) {
      stop(sprintf('firth = "always" is Firth\'s logistic fit; binomial(link = "%s") has none (use firth = "fallback" or "never").',
                   fam$glm$link), call. = FALSE)
    }
    if (test == "score" && firth == "always") {
      stop('firth = "always" needs a fit per column; the score test fits none (use test = "lrt" or "wald").',
           call. = FALSE)
    }
  } else {
    # The unadjusted model's one test and rule.
    test <- "lrt"
    missing <- "fail"
    firth <- "never"
  }
  structure(list(family = fam, route = route, test = test, missing = missing,
                 firth = firth, tol = tol, maxiters = maxiters, parallel = parallel,
                 threads = check_threads(threads)),
            class = "velto_screen_plan")
}

# The plan of velto_screen()'s arguments as a list (as workers get them).
plan_of_args <- function(args) {
  choices <- formals(velto_screen)
  for (a in c("test", "missing", "firth")) {
    args[[a]] <- match.arg(args[[a]], eval(choices[[a]]))
  }
  screen_plan(args$family, args$tol, args$maxiters, args$parallel, args$covariates,
              args$test, args$missing, args$firth, args$threads)
}

# Screens the columns ind.col (all by default) of x on the rows ind.row by
# the plan: the result data frame.
run_plan <- function(plan, x, y, covariates = NULL, ind.row = NULL, ind.col = NULL) {
  if (plan$route == "adjusted") {
    screen_adjusted(x, y, plan, covariates, ind.row, ind.col)
  } else {
    screen_lrt(x, y, plan, ind.row, ind.col)
  }
}

# The settings the native screening engines read, as one named list: the
# entry layer (src/init.cpp) decodes it by name into a ScreenPlan
# (src/screen_plan.h), refusing a name it does not know.
native_plan <- function(fam, tol, maxiters, ...) {
  codes <- family_codes(fam)
  c(list(family = codes[[1L]], link = codes[[2L]], tol = as.double(tol),
         maxiters = as.integer(maxiters)), list(...))
}
