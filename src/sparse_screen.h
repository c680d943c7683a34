// The unadjusted screening's kernels for a sparse x, whose cost per
// iteration of a column follows its stored elements, not its rows.
#ifndef VELTO_SPARSE_SCREEN_H
#define VELTO_SPARSE_SCREEN_H

#include "column_block.h"

#include <string>

namespace velto {

// Screens the block's columns of a sparse x (x.sparse() not null) for the
// family named "binomial", "poisson", "gamma" or "gaussian", with the dense
// screening's first step, updates and stopping rule, on `threads` threads,
// into rows (x.size() x (width + 3), column-major): the family's values,
// then each column's solves, convergence and the value that refused it
// (column_loop.h).
void screen_sparse(const std::string& family, const double* y, double tol, int maxiters,
                   const ColumnBlock& x, int threads, double* rows);

}  // namespace velto

#endif
