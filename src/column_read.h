// The .Call bodies that read a block of columns of x for R
// (column_read.cpp), wrapped by the entry layer (init.cpp).
#ifndef VELTO_COLUMN_READ_H
#define VELTO_COLUMN_READ_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

namespace velto {

// The block's columns of x as an n x k matrix, and per column the count and
// sum of its non-missing values over all rows and over the rows flagged in
// `fitted`.
SEXP column_values(SEXP source, SEXP cols);
SEXP column_counts(SEXP source, SEXP cols, SEXP fitted);

}  // namespace velto

#endif
