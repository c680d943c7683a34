// Columns of a compressed sparse column matrix (Matrix's dgCMatrix: the
// column starts p, the 0-based rows i and the values x of the stored
// elements, rows sorted within a column) read where they lie in R's memory.
// A column comes out two ways: as its stored elements among the screened
// rows (entries(), for kernels whose cost follows the non-zeros), or
// scattered into a zeroed buffer of n doubles (column(), for any dense
// column loop). A subset of rows, in any order and with repeats, is read
// through a map from each stored row to its positions among the screened
// rows, built once. Nothing here allocates after construction, calls R or
// throws, so both may run on any thread.
#ifndef VELTO_SPARSE_COLUMNS_H
#define VELTO_SPARSE_COLUMNS_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velto {

// A column's stored elements among the screened rows: at[k] the position
// (0-based, among the screened rows) of value v[k], for k < count. The
// rows not listed are zero. Explicit zeros may be listed.
struct SparseEntries {
    const int* at;
    const double* v;
    int count;
};

class SparseColumns {
public:
    // p: ncol + 1 column starts; i, x: the stored rows and values; nrow the
    // matrix's rows. rows, when not null, selects n rows (0-based) in that
    // order; otherwise all nrow are read (n == nrow).
    SparseColumns(const int* p, const int* i, const double* x, int nrow,
                  const int* rows, int n)
        : p_(p), i_(i), x_(x), n_(n), subset_(rows != nullptr) {
        if (!subset_) return;
        // Positions of each stored row, grouped by row: row r's are
        // pos_[first_[r] .. first_[r + 1]).
        first_.assign(static_cast<std::size_t>(nrow) + 1, 0);
        for (int k = 0; k < n; ++k) ++first_[rows[k] + 1];
        for (int r = 0; r < nrow; ++r) first_[r + 1] += first_[r];
        pos_.resize(n);
        std::vector<int> next(first_.begin(), first_.end() - 1);
        for (int k = 0; k < n; ++k) pos_[next[rows[k]]++] = k;
    }

    int rows() const { return n_; }

    // The stored elements of column j (0-based) among the screened rows.
    // Without a subset they are the matrix's own; with one they are
    // written into at and v (n each, the caller's).
    SparseEntries entries(std::int64_t j, int* at, double* v) const {
        const int b = p_[j], e = p_[j + 1];
        if (!subset_) return SparseEntries{i_ + b, x_ + b, e - b};
        int count = 0;
        for (int k = b; k < e; ++k) {
            const int r = i_[k];
            for (int q = first_[r]; q < first_[r + 1]; ++q) {
                at[count] = pos_[q];
                v[count] = x_[k];
                ++count;
            }
        }
        return SparseEntries{at, v, count};
    }

    // Column j as n doubles in buffer: zeros, and the stored elements
    // scattered into their rows.
    const double* column(std::int64_t j, double* buffer) const {
        std::fill(buffer, buffer + n_, 0.0);
        const int b = p_[j], e = p_[j + 1];
        if (!subset_) {
            for (int k = b; k < e; ++k) buffer[i_[k]] = x_[k];
        } else {
            for (int k = b; k < e; ++k) {
                const int r = i_[k];
                for (int q = first_[r]; q < first_[r + 1]; ++q) buffer[pos_[q]] = x_[k];
            }
        }
        return buffer;
    }

private:
    const int* p_;
    const int* i_;
    const double* x_;
    int n_;
    bool subset_;
    std::vector<int> first_;  // nrow + 1 starts into pos_ (subset only)
    std::vector<int> pos_;    // screened positions, grouped by stored row
};

}  // namespace velto

#endif
