// The unadjusted screening's kernels for a sparse x, whose cost per
// iteration of a column follows its stored elements, not its rows.
#ifndef VELTO_SPARSE_SCREEN_H
#define VELTO_SPARSE_SCREEN_H

#include "column_block.h"

#include <string>

namespace velto {

// Where the column loop writes: rows (k x width, column-major), and per
// column the solves, converged (R logical) and missing (0, the row of the
// first NA, or minus an Inf's).
struct SparseOutput {
    double* rows;
    int* solves;
    int* converged;
    int* missing;
};

// Screens the block's columns of a sparse x (x.sparse() not null) for the
// family named "binomial", "poisson", "gamma" or "gaussian", with the dense
// screening's first step, updates and stopping rule, on `threads` threads.
void screen_sparse(const std::string& family, const double* y, double tol, int maxiters,
                   const ColumnBlock& x, int threads, const SparseOutput& out);

}  // namespace velto

#endif
