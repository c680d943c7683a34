// Covariate-adjusted screening: for every column x of a matrix, the model
// y ~ Z + x with Z the covariates (their first column the intercept), tested
// by the likelihood ratio, Wald or score test. One engine serves every
// family and link of the family module, which R names by the codes of the
// shared table: the plan's family and link.
#ifndef VELTO_ADJUSTED_SCREEN_H
#define VELTO_ADJUSTED_SCREEN_H

#include "entry.h"

#include "screen_plan.h"

// The covariate-only model, fitted from a start: its coefficients, deviance,
// dispersion and convergence, and what the score test of every column needs
// from it (the working weights, the weighted working residuals and the
// factor that projects the covariates out of a column). Both functions
// allocate their R results first, under unwind protection, and then work
// into them.
// The plan's family, link, tol and maxiters are read.
SEXP adjusted_null(SEXP y, SEXP z, SEXP start, const velto::ScreenPlan& plan);

// Tests the columns `cols` (1-based) of x, read where it lies through the
// description `source` (see column_block.h), whose rows must be those of y
// and z, given the covariate-only fit `null` from adjusted_null. One row per
// column: estimate, std.error, statistic, nobs, converged, firth, and the
// row (among those read, negative for an infinite value) of the value that
// kept the column from being tested, or 0.
SEXP adjusted_screen(SEXP source, SEXP cols, SEXP y, SEXP z,
                     const Rcpp::List& null, const velto::ScreenPlan& plan);

#endif
