// The .Call body of the unadjusted screening of a block of columns
// (screen_columns.cpp), wrapped by the entry layer (init.cpp).
#ifndef VELTO_SCREEN_COLUMNS_H
#define VELTO_SCREEN_COLUMNS_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

namespace velto {

// Screens the columns cols (1-based) of the matrix described by the list
// source (R memory or a backing file; see R/screen-source.R) for a family
// named "binomial", "poisson", "gamma" or "gaussian"; returns the list rows
// (k x 3 or 4), solves, converged and missing (per column: 0, the row of
// the first NA, or minus the row of the first infinite value). y may be a
// matrix of several traits, a trait per column, whose missing values (NaN)
// drop the trait's rows only.
SEXP screen_columns(SEXP source, SEXP y, SEXP family, SEXP tol, SEXP maxiters,
                    SEXP parallel, SEXP cols);

}  // namespace velto

#endif
