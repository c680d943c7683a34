// The gaussian (identity link) column kernel: the least-squares fit of
// y ~ Z + x in closed form, from the residuals e of y on the covariates Z
// and an orthonormal basis Q of Z's columns, the first of which spans the
// intercept. One pass over Z's basis and one over the column (column_sums.h;
// two, about its mean, where that pass lost digits); nothing is iterated,
// allocated or read from R.
//
// With x~ the part of x outside the span of Z, the slope is x~'e / x~'x~,
// the deviance drops by (x~'e)^2 / x~'x~ from e'e, and the standard error
// is that of ordinary least squares on m - k - 1 residual degrees of
// freedom.
#ifndef VELTO_GAUSSIAN_KERNEL_H
#define VELTO_GAUSSIAN_KERNEL_H

#include "column_sums.h"
#include "eigen.h"
#include "normal_kernel.h"

#include <algorithm>
#include <cmath>

namespace velto {

// What every column of one call shares: m rows, k covariates (the
// intercept first), the basis Q (m x k, leading dimension ldq; its first
// column, the intercept's, is never read and may be absent when k is 1),
// the residuals e of y on Z and the covariate-only deviance e'e.
struct LinearDesign {
    Eigen::Index m;
    int k;
    const double* q;
    Eigen::Index ldq;
    const double* e;
    double rss0;
};

// One column's fit. aliased: x lies in the span of Z (its part outside at
// most 1e-9 of its norm) and nothing else is set.
struct LinearFit {
    bool aliased = true;
    double slope = 0, std_error = 0, deviance = 0, drop = 0, xbar = 0;
};

// a'b (m values each) in four partial sums, so that the additions need not
// wait for one another; their order is fixed by m alone, so that a batch
// of columns or traits sums as one column does.
inline double fixed_dot(const double* a, const double* b, Eigen::Index m) {
    double s4[4] = {0, 0, 0, 0};
    const Eigen::Index m4 = m - m % 4;
    for (Eigen::Index r = 0; r < m4; r += 4)
        for (int u = 0; u < 4; ++u) s4[u] += a[r + u] * b[r + u];
    for (Eigen::Index r = m4; r < m; ++r) s4[0] += a[r] * b[r];
    return (s4[0] + s4[1]) + (s4[2] + s4[3]);
}

// The mean and centred sum of squares of x (m values), summed as
// linear_finish sums them.
inline void centred_sums(const double* x, Eigen::Index m, double& xbar, double& css) {
    double s4[4] = {0, 0, 0, 0}, c4[4] = {0, 0, 0, 0};
    const Eigen::Index m4 = m - m % 4;
    for (Eigen::Index r = 0; r < m4; r += 4)
        for (int u = 0; u < 4; ++u) s4[u] += x[r + u];
    for (Eigen::Index r = m4; r < m; ++r) s4[0] += x[r];
    xbar = ((s4[0] + s4[1]) + (s4[2] + s4[3])) / static_cast<double>(m);
    for (Eigen::Index r = 0; r < m4; r += 4)
        for (int u = 0; u < 4; ++u) c4[u] += (x[r + u] - xbar) * (x[r + u] - xbar);
    for (Eigen::Index r = m4; r < m; ++r) c4[0] += (x[r] - xbar) * (x[r] - xbar);
    css = (c4[0] + c4[1]) + (c4[2] + c4[3]);
}

// The fit from x's mean, the squared norm sxx of its part outside the span
// of Z and that part's sum with e.
inline LinearFit linear_slope(const LinearDesign& d, double xbar, double sxx, double sxe) {
    LinearFit f;
    const double df = static_cast<double>(d.m - d.k - 1);
    f.aliased = false;
    f.xbar = xbar;
    f.slope = sxe / sxx;
    f.drop = std::min(sxe * f.slope, d.rss0);
    f.deviance = d.rss0 - f.drop;
    f.std_error = std::sqrt(f.deviance / df / sxx);
    return f;
}

// The fit of x (m values) given the squared norm `shares` of Q'x over the
// basis columns after the intercept's (0 when k is 1): the caller may form
// Q'x for many columns at once. x may hold the column less `shift`, which
// changes neither Q'x nor the fit. r: m doubles of work space, used only
// for a column close to the span of Z.
inline LinearFit linear_finish(const LinearDesign& d, const double* x, double shares,
                               double* r, double shift = 0) {
    typedef Eigen::Map<const Eigen::VectorXd> VectorView;
    typedef Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> MatrixView;
    LinearFit f;
    const Eigen::Index m = d.m;
    const int extra = d.k - 1;
    // Four partial sums each, so that the additions need not wait for one
    // another; their order is fixed by m alone.
    double s4[4] = {0, 0, 0, 0};
    const Eigen::Index m4 = m - m % 4;
    for (Eigen::Index i = 0; i < m4; i += 4)
        for (int u = 0; u < 4; ++u) s4[u] += x[i + u];
    for (Eigen::Index i = m4; i < m; ++i) s4[0] += x[i];
    const double xbar = ((s4[0] + s4[1]) + (s4[2] + s4[3])) / static_cast<double>(m);
    // Centred, the intercept's share is removed exactly; the other basis
    // columns are orthogonal to it, so Q'x gives their shares directly.
    double c4[4] = {0, 0, 0, 0}, e4[4] = {0, 0, 0, 0};
    for (Eigen::Index i = 0; i < m4; i += 4)
        for (int u = 0; u < 4; ++u) {
            const double c = x[i + u] - xbar;
            c4[u] += c * c;
            e4[u] += c * d.e[i + u];
        }
    for (Eigen::Index i = m4; i < m; ++i) {
        const double c = x[i] - xbar;
        c4[0] += c * c;
        e4[0] += c * d.e[i];
    }
    const double css = (c4[0] + c4[1]) + (c4[2] + c4[3]);
    double sxe = (e4[0] + e4[1]) + (e4[2] + e4[3]);
    double sxx = css - shares;
    const double xx = css + static_cast<double>(m) * (xbar + shift) * (xbar + shift);
    // Near the span the difference of squares is mostly rounding: the part
    // outside is formed explicitly and measured.
    if (!(sxx > 1e-6 * css)) {
        Eigen::Map<Eigen::VectorXd> rv(r, m);
        for (Eigen::Index i = 0; i < m; ++i) r[i] = x[i] - xbar;
        if (extra > 0) {
            const MatrixView Q(d.q + d.ldq, m, extra, Eigen::OuterStride<>(d.ldq));
            for (int j = 0; j < extra; ++j) rv -= Q.col(j).dot(rv) * Q.col(j);
        }
        sxx = rv.squaredNorm();
        if (!(sxx > 1e-18 * xx)) return f;
        sxe = rv.dot(VectorView(d.e, m));
    }
    return linear_slope(d, xbar + shift, sxx, sxe);
}

// The fit of x from its one pass's sums (column_sums.h), esum being e's
// sum in a fixed order. About x's first value, the centred sum of squares
// is the difference of two sums and keeps all but a few digits unless the
// mean lies far from that value against the spread: where the squares' sum
// exceeds the centred one a thousandfold (at most three more digits lost
// than the centred passes lose) or overflowed, and for a column close to
// the span, linear_finish's passes over x decide. x may hold the column
// less `shifted` (0, or the shift of the sums).
inline LinearFit linear_from_sums(const LinearDesign& d, double esum, const ColumnSums& s,
                                  const double* x, double shares, double* r,
                                  double shifted = 0) {
    const double m = static_cast<double>(d.m);
    const double mean = s.sum / m;
    const double css = s.squares - s.sum * mean;
    const double sxx = css - shares;
    if (!(s.finite() && css > 1e-3 * s.squares && sxx > 1e-6 * css))
        return linear_finish(d, x, shares, r, shifted);
    return linear_slope(d, s.shift + mean, sxx, s.cross - mean * esum);
}

// e's sum in a fixed order, for linear_from_sums.
inline double residual_sum(const LinearDesign& d) {
    double s8[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const Eigen::Index m8 = d.m - d.m % 8;
    for (Eigen::Index i = 0; i < m8; i += 8)
        for (int u = 0; u < 8; ++u) s8[u] += d.e[i + u];
    for (Eigen::Index i = m8; i < d.m; ++i) s8[0] += d.e[i];
    return sums::fold(s8);
}

// Q'x over the basis columns after the intercept's for `count` columns
// x[c] (d.m values each) at once, into out (count x (d.k - 1), leading
// dimension ld), by the normal equations' micro-kernels, a slab of rows at
// a time so that the slab's columns stay in cache. Each sum's order
// depends on d.m alone, not on the columns beside it.
inline void basis_products(const normal::Kernels& kernels, const LinearDesign& d,
                           const double* const* x, int count, double* out, Eigen::Index ld) {
    const int extra = d.k - 1;
    for (int j = 0; j < extra; ++j) std::fill(out + j * ld, out + j * ld + count, 0.0);
    const double* q = d.q + d.ldq;
    for (Eigen::Index r0 = 0; r0 < d.m; r0 += normal::kSlabRows) {
        const Eigen::Index rows = std::min(normal::kSlabRows, d.m - r0);
        for (int a = 0; a < count; a += normal::kMaxMI) {
            const int mi = std::min(normal::kMaxMI, count - a);
            const double* xs[normal::kMaxMI];
            for (int u = 0; u < mi; ++u) xs[u] = x[a + u] + r0;
            for (int b = 0; b < extra; b += normal::kMaxMJ) {
                const int mj = std::min(normal::kMaxMJ, extra - b);
                kernels.block[mi - 1][mj - 1](xs, q + b * d.ldq + r0, d.ldq, rows,
                                              out + a + b * ld, ld);
            }
        }
    }
}

// One column's fit, Q'x formed here.
inline LinearFit linear_column(const LinearDesign& d, const double* x, double* r) {
    double shares = 0;
    for (int j = 1; j < d.k; ++j) {
        const Eigen::Map<const Eigen::VectorXd> qj(d.q + j * d.ldq, d.m);
        const double c = qj.dot(Eigen::Map<const Eigen::VectorXd>(x, d.m));
        shares += c * c;
    }
    return linear_finish(d, x, shares, r);
}

}  // namespace velto

#endif
