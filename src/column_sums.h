// One pass over a column that looks for non-finite values and forms the
// sums a closed-form least-squares fit needs: those of x - a, (x - a)^2
// and (x - a) e about the column's first value a, and its range. Summed
// about a value of the column, the squares lose few digits to the mean;
// gaussian_kernel.h measures how many and falls back to centred passes.
//
// The pass exists twice, in portable C++ and compiled for AVX2/FMA
// (column_sums_avx2.cpp), the second taken when the CPU has both features,
// unless VELTO_KERNEL=portable is set, as for the normal equations. Both
// keep eight sums apart, rows r mod 8, added in one fixed order, so a
// column's sums depend on its length alone, never on the thread; the paths
// differ only in the fused multiply-adds' rounding.
#ifndef VELTO_COLUMN_SUMS_H
#define VELTO_COLUMN_SUMS_H

#include "eigen.h"

#include <cmath>

namespace velto {

struct ColumnSums {
    double shift = 0;                         // the column's first value, a
    double sum = 0, squares = 0, cross = 0;   // of x - a, (x - a)^2, (x - a) e
    double lo = 0, hi = 0;                    // the column's range
    // Every value finite: a NaN or an infinite value makes the squares' sum
    // NaN or infinite (as does an overflow of finite values, which a
    // caller then looks through value by value).
    bool finite() const { return std::isfinite(squares); }
};

namespace sums {

// The sums of x (m values) with e (m values).
typedef void (*SumsFn)(const double* x, const double* e, Eigen::Index m, ColumnSums& s);

struct Pass {
    SumsFn sums;
    const char* name;
};

const Pass& portable_pass();
// The portable pass where the AVX2 one was not compiled or the CPU lacks
// AVX2 or FMA.
const Pass& avx2_pass();
// As the normal-equations kernel chooses its path; read from the
// environment at each call, so once per screening, before its threads.
const Pass& chosen_pass();

// The eight lanes' sums added in the order both paths use.
inline double fold(const double* s) {
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// Eight lanes of each sum about the shift a.
struct Lanes {
    double sum[8], squares[8], cross[8], lo[8], hi[8];
};

// The close of both paths' pass: the rows from i to m added to lane 0, then
// the lanes folded into s.
inline void close_pass(const double* x, const double* e, Eigen::Index i, Eigen::Index m,
                       double a, Lanes& l, ColumnSums& s) {
    for (; i < m; ++i) {
        const double v = x[i], d = v - a;
        l.sum[0] += d;
        l.squares[0] += d * d;
        l.cross[0] += d * e[i];
        l.lo[0] = v < l.lo[0] ? v : l.lo[0];
        l.hi[0] = v > l.hi[0] ? v : l.hi[0];
    }
    s.shift = a;
    s.sum = fold(l.sum);
    s.squares = fold(l.squares);
    s.cross = fold(l.cross);
    s.lo = l.lo[0];
    s.hi = l.hi[0];
    for (int u = 1; u < 8; ++u) {
        s.lo = l.lo[u] < s.lo ? l.lo[u] : s.lo;
        s.hi = l.hi[u] > s.hi ? l.hi[u] : s.hi;
    }
}

}  // namespace sums
}  // namespace velto

#endif
