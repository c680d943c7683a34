// The screenings' one column loop: it reads each column of a block where it
// lies (ColumnBlock: R matrices, FBMs, code256, big.matrix, .bed, sparse,
// any rows and columns), scans it for missing and infinite values, applies
// the missing-value policy, hands the column to a kernel on one of the
// threads and has the kernel write the column's result row. A kernel owns
// one model's arithmetic and its per-thread work space:
//
//   struct K {
//       static constexpr bool kSparse;    // reads SparseEntries, not doubles
//       static constexpr bool kConstant;  // a constant column is refused
//       Eigen::Index batch() const;       // columns a thread takes at a time
//       double* buffer(int t, int b);     // where column b of the batch is read
//       void refuse(const RowOut& row, double bad);
//       void fit(int t, const double* x, Eigen::Index missing, const RowOut& row);
//       // (sparse: fit(int t, const SparseEntries& e, const RowOut& row),
//       //  int* at(int t) and double* values(t) instead of buffer())
//       void finish(int t);               // after each batch
//   };
//
// A kernel may scan a column itself, ColumnScan scan(int t, const double* x,
// Eigen::Index n) reporting as scan_column<kConstant> would: one that forms
// its sums in the pass that finds a column complete (column_sums.h) keeps
// them for the fit() of that column, which follows on the same thread.
//
// The kernel allocates its work space for the team before the loop; the
// loop allocates nothing, calls no R and lets no exception out of the
// parallel region. Each column's row is computed on one thread from that
// column alone, so neither the team nor the schedule changes it.
#ifndef VELTO_COLUMN_LOOP_H
#define VELTO_COLUMN_LOOP_H

#include "eigen.h"
#include "threads.h"

#include "column_block.h"
#include "column_sums.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

namespace velto {

// Where a column's result row goes: element w at at[w * stride] (a row of
// a column-major matrix with one row per column of the block).
struct RowOut {
    double* at;
    Eigen::Index stride;
    double& operator[](int w) const { return at[w * stride]; }
};

// What to do with a column holding missing values. Infinite values refuse
// a column under every policy.
enum class MissingPolicy {
    refuse,  // the first non-finite value, missing or infinite, refuses it
    fail,    // refused, an infinite value named before a missing one
    omit,    // the kernel drops the column's missing rows
    mean     // the kernel replaces them by the column's mean
};

// What a column holds on the rows read: its missing values (NaN, R's NA
// among them) and the rows (1-based) of the first missing and the first
// infinite value, 0 where there is none; constant when it was asked for and
// the column is finite and aliased with the intercept (its deviation from
// its mean at most 1e-9 of its norm, the tolerance at which covariates are
// checked).
struct ColumnScan {
    Eigen::Index missing = 0, first_missing = 0, first_infinite = 0;
    bool constant = false;
};

// Whether n finite values between lo and hi are constant by that rule. The
// range bounds the deviation from the mean: only a column of small range
// needs the second pass.
template <class Sums>
bool constant_column(double lo, double hi, Eigen::Index n, Sums&& deviation) {
    const double size = std::max(std::abs(lo), std::abs(hi));
    bool constant = hi - lo <= 2e-9 * std::sqrt(static_cast<double>(n)) * size;
    if (constant && hi > lo) {
        double sq = 0, dev = 0;
        deviation(sq, dev);
        constant = dev <= 1e-18 * sq;
    }
    return constant;
}

// Whether n values are all finite: x * 0 is 0 for a finite x and NaN for
// any other. The pass has no branch and four sums apart, which the compiler
// takes as vectors; the scan below, with a branch per value, takes about
// three times as long over a complete column.
inline bool all_finite(const double* x, Eigen::Index n) {
    double s4[4] = {0, 0, 0, 0};
    const Eigen::Index n4 = n - n % 4;
    for (Eigen::Index i = 0; i < n4; i += 4)
        for (int u = 0; u < 4; ++u) s4[u] += x[i + u] * 0.0;
    for (Eigen::Index i = n4; i < n; ++i) s4[0] += x[i] * 0.0;
    return (s4[0] + s4[1]) + (s4[2] + s4[3]) == 0;
}

// The sums constant_column asks of n finite values x: their squares' and
// their squared deviations' from the mean.
inline void constant_sums(const double* x, Eigen::Index n, double& sq, double& dev) {
    double sum = 0;
    for (Eigen::Index i = 0; i < n; ++i) sum += x[i];
    const double mean = sum / static_cast<double>(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        sq += x[i] * x[i];
        dev += (x[i] - mean) * (x[i] - mean);
    }
}

template <bool kConstant>
ColumnScan scan_column(const double* x, Eigen::Index n) {
    ColumnScan sc;
    if (!kConstant) {
        // Most columns are complete; only the others are looked through.
        if (all_finite(x, n)) return sc;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (std::isnan(x[i])) {
                if (!sc.missing++) sc.first_missing = i + 1;
            } else if (std::isinf(x[i]) && !sc.first_infinite) {
                sc.first_infinite = i + 1;
            }
        }
        return sc;
    }
    // A constant column is refused before anything else is asked of it, so
    // the scan stops at its first non-finite value.
    double lo = n ? x[0] : 0.0, hi = lo;
    for (Eigen::Index i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) {
            if (std::isnan(x[i])) {
                sc.missing = 1;
                sc.first_missing = i + 1;
            } else {
                sc.first_infinite = i + 1;
            }
            return sc;
        }
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    sc.constant = constant_column(lo, hi, n, [&](double& sq, double& dev) {
        constant_sums(x, n, sq, dev);
    });
    return sc;
}

// What scan_column<kConstant> finds in x (n values), given the column's
// one pass s: only a column that pass did not find finite is looked
// through.
template <bool kConstant>
ColumnScan scan_sums(const ColumnSums& s, const double* x, Eigen::Index n) {
    if (!s.finite()) return scan_column<kConstant>(x, n);
    ColumnScan sc;
    if (kConstant)
        sc.constant = constant_column(s.lo, s.hi, n, [&](double& sq, double& dev) {
            constant_sums(x, n, sq, dev);
        });
    return sc;
}

// The same of a sparse column's stored elements among n rows, whose other
// rows are 0. Its first non-finite values are those of the lowest rows,
// wherever they are stored.
template <bool kConstant>
ColumnScan scan_entries(const SparseEntries& e, Eigen::Index n) {
    ColumnScan sc;
    const int m = e.count;
    double lo = m < n || m == 0 ? 0.0 : e.v[0], hi = lo;
    for (int k = 0; k < m; ++k) {
        const double x = e.v[k];
        const Eigen::Index row = e.at[k] + 1;
        if (std::isnan(x)) {
            ++sc.missing;
            if (!sc.first_missing || row < sc.first_missing) sc.first_missing = row;
        } else if (std::isinf(x)) {
            if (!sc.first_infinite || row < sc.first_infinite) sc.first_infinite = row;
        } else {
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
    }
    if (!kConstant || sc.missing || sc.first_infinite) return sc;
    sc.constant = constant_column(lo, hi, n, [&](double& sq, double& dev) {
        double sum = 0;
        for (int k = 0; k < m; ++k) {
            sum += e.v[k];
            sq += e.v[k] * e.v[k];
        }
        const double mean = sum / static_cast<double>(n);
        dev = static_cast<double>(n - m) * mean * mean;
        for (int k = 0; k < m; ++k) dev += (e.v[k] - mean) * (e.v[k] - mean);
    });
    return sc;
}

// The value that keeps a column from its kernel under the policy, or 0:
// the row of a missing value, minus the row of an infinite one.
inline double refusal(const ColumnScan& sc, MissingPolicy policy) {
    const double missing = static_cast<double>(sc.first_missing);
    const double infinite = -static_cast<double>(sc.first_infinite);
    if (policy == MissingPolicy::refuse) {
        if (sc.first_missing && sc.first_infinite)
            return sc.first_missing < sc.first_infinite ? missing : infinite;
        return sc.first_missing ? missing : infinite;
    }
    if (sc.first_infinite) return infinite;
    if (sc.missing && policy == MissingPolicy::fail) return missing;
    return 0;
}

// Each thread's batch of complete columns, for a kernel that holds columns
// back from fit() to fit them together in finish(): the loop reads a
// thread's next column into its next slot (the kernel's buffer()), or the
// kernel copies it there, and the batch keeps the column's result row and
// what the kernel keeps of it (Extra) beside it. Allocated for the team
// before the loop.
struct NoExtra {};

template <int kSize, class Extra = NoExtra>
class ColumnBatch {
public:
    ColumnBatch(Eigen::Index rows, int threads)
        : rows_(rows),
          slots_(padded_rows(static_cast<int>(rows)), static_cast<Eigen::Index>(kSize) * threads),
          pending_(threads) {}

    // The thread's next slot, and what is kept of the column put there.
    double* next(int t) { return slot(t, pending_[t].n); }
    Extra& next_extra(int t) {
        Pending& b = pending_[t];
        return b.extra[b.n];
    }
    // Adds column x (copied unless it lies in the next slot) with its
    // result row; the slot it is in.
    double* add(int t, const double* x, const RowOut& row) {
        Pending& b = pending_[t];
        double* into = slot(t, b.n);
        if (x != into) std::copy(x, x + rows_, into);
        b.rows[b.n++] = row;
        return into;
    }
    // The number of columns the thread has added, its batch emptied for the
    // next; column c stays in column(t, c) until then.
    int take(int t) {
        const int n = pending_[t].n;
        pending_[t].n = 0;
        return n;
    }
    double* column(int t, int c) { return slot(t, c); }
    const RowOut& row(int t, int c) const { return pending_[t].rows[c]; }
    Extra& extra(int t, int c) { return pending_[t].extra[c]; }

private:
    // A thread's batch so far, a cache line apart from the next thread's.
    struct Pending {
        int n = 0;
        RowOut rows[kSize];
        Extra extra[kSize];
        char apart[64];
    };
    double* slot(int t, int c) {
        return slots_.col(static_cast<Eigen::Index>(kSize) * t + c).data();
    }

    Eigen::Index rows_;
    Eigen::MatrixXd slots_;
    std::vector<Pending> pending_;
};

namespace detail {

// The kernel's own scan where it has one, else scan_column.
template <class Kernel>
auto scan(Kernel& kernel, int t, const double* x, Eigen::Index n, int)
    -> decltype(kernel.scan(t, x, n)) {
    return kernel.scan(t, x, n);
}

template <class Kernel>
ColumnScan scan(Kernel&, int, const double* x, Eigen::Index n, long) {
    return scan_column<Kernel::kConstant>(x, n);
}

template <class Kernel>
void run_column(const ColumnBlock& x, Kernel& kernel, int t, int b, Eigen::Index j,
                MissingPolicy policy, const RowOut& row, std::false_type) {
    const double* xj = x.column(static_cast<int>(j), kernel.buffer(t, b));
    const ColumnScan sc = scan(kernel, t, xj, x.rows(), 0);
    const double bad = refusal(sc, policy);
    if (bad != 0 || sc.constant) {
        kernel.refuse(row, bad);
    } else {
        kernel.fit(t, xj, sc.missing, row);
    }
}

template <class Kernel>
void run_column(const ColumnBlock& x, Kernel& kernel, int t, int, Eigen::Index j,
                MissingPolicy policy, const RowOut& row, std::true_type) {
    const SparseEntries e =
        x.sparse()->entries(x.stored(static_cast<int>(j)), kernel.at(t), kernel.values(t));
    const ColumnScan sc = scan_entries<Kernel::kConstant>(e, x.rows());
    const double bad = refusal(sc, policy);
    if (bad != 0 || sc.constant) {
        kernel.refuse(row, bad);
    } else {
        kernel.fit(t, e, row);
    }
}

}  // namespace detail

// Runs the kernel on every column of the block on `threads` threads (the
// team the kernel's work space was allocated for), the result row of
// column j at rows + j with stride x.size(). A failure on a thread (only an
// allocation can fail) is rethrown after the region.
template <class Kernel>
void column_loop(const ColumnBlock& x, Kernel& kernel, MissingPolicy policy, int threads,
                 double* rows) {
    (void)threads;  // without OpenMP
    const Eigen::Index p = x.size();
    const Eigen::Index batch = std::max<Eigen::Index>(1, kernel.batch());
    const Eigen::Index chunks = (p + batch - 1) / batch;
    bool failed = false;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(threads) if (threads > 1)
#endif
    for (Eigen::Index c = 0; c < chunks; ++c) {
        try {
            const int t = omp_get_thread_num();
            const Eigen::Index j1 = std::min(p, (c + 1) * batch);
            for (Eigen::Index j = c * batch; j < j1; ++j)
                detail::run_column(x, kernel, t, static_cast<int>(j - c * batch), j, policy,
                                   RowOut{rows + j, p},
                                   std::integral_constant<bool, Kernel::kSparse>());
            kernel.finish(t);
        } catch (...) {
            flag(failed);
        }
    }
    if (failed) throw std::bad_alloc();
}

}  // namespace velto

#endif
