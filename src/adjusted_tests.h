// A column's test in the covariate-adjusted screening: the likelihood
// ratio, Wald or score test of x in y ~ Z + x against the covariate-only
// fit, on all rows or on the column's complete ones.
#ifndef VELTO_ADJUSTED_TESTS_H
#define VELTO_ADJUSTED_TESTS_H

#include "adjusted_fit.h"
#include "gaussian_kernel.h"

namespace velto {
namespace adjusted {

// The covariate-only fit a column is tested against.
struct Null {
    const double* beta;
    double deviance;
    double dispersion;
    bool converged;
};

// What every thread reads.
struct Shared {
    int test, missing, firth;
    bool dispersion;  // estimated, not fixed at 1 (the family table's answer)
    double tol;
    int maxiters;
    Index m;       // rows used
    int k;         // covariates, the intercept included
    const double* z;
    const double* y;
    Null null;
    const double* factor;  // (k + 1) x m: (Z'WZ)^{-1/2} Z'W over w r
    const double* proj;    // k: (Z'WZ)^{-1/2} Z'W r
    const double* w;       // m: the working weights
    const double* chol;    // k x k: the lower factor of Z'WZ
    const double* basis;   // m x k: an orthonormal basis of Z's columns
    const double* resid;   // m: y less the covariate-only fit (linear families)
    const double* basis_resid;  // k: basis' resid (linear families)
    const double* info;    // k x k: Z'WZ
    const double* wr;      // m: w r, the log-likelihood's gradient per row in eta
    double weight_ratio;   // min w / max w, 0 unless every weight is positive
    // The all-rows sums, at the covariate-only fit, of the mean's
    // derivatives in eta times products of the covariates, over the K =
    // k (k + 1) / 2 pairs z_a z_b, a >= b (pair_index): third (k x K) of
    // mu'' z_c z_a z_b, fourth (K x K) of mu''' z_a z_b z_c z_d, fifth
    // (K x K k, a K x K block per e) of mu'''' z_a z_b z_c z_d z_e; none
    // (null) for a family without them or a fit made without them.
    const double* third;
    const double* fourth;
    const double* fifth;
};

// The place of z_a z_b (a >= b) among the pairs: the lower triangle's
// entries column by column.
inline int pair_index(int a, int b, int k) { return b * k - b * (b - 1) / 2 + (a - b); }

// One row of the result.
struct Row {
    double estimate = kNaN, std_error = kNaN, statistic = kNaN;
    double nobs = 0, converged = 0, firth = 0, separated = 0;
    double intercept = kNaN, deviance = kNaN, dispersion = kNaN, iter = 0;
};

// Whether x (m values) lies in the span of the k orthonormal columns at q
// (leading dimension ldq), up to kAliasTol of its norm. Decided from the
// design alone, before any weights: under the weights of a diverging fit a
// duplicate column can pass a factorisation's pivot test. Its part outside
// the span is formed in r; c (k values) receives the basis's coefficients.
template <class Coef>
bool aliased(const double* q, Index ldq, int k, Index m, const double* x,
             double* r, Coef c) {
    const MatrixView Q(q, m, k, Eigen::OuterStride<>(ldq));
    const VectorView xv(x, m);
    c.noalias() = Q.transpose() * xv;
    const double xx = xv.squaredNorm();
    // Far from the span, the difference of the squared norms says so
    // despite its rounding; only near it is the part outside formed.
    if (xx - c.squaredNorm() > 1e-6 * xx) return false;
    Eigen::Map<Eigen::VectorXd> rv(r, m);
    rv = xv;
    rv.noalias() -= Q * c;
    return !(rv.squaredNorm() > kAliasTol * kAliasTol * xx);
}

// An orthonormal basis of the k columns at z (m rows, leading dimension ld)
// into q, by Gram-Schmidt with a second pass; false when a column is
// within kAliasTol of the span of those before it.
inline bool orthonormalise(const double* z, double* q, Index ld, Index m, int k) {
    for (int c = 0; c < k; ++c) {
        Eigen::Map<Eigen::VectorXd> qc(q + c * ld, m);
        qc = VectorView(z + c * ld, m);
        const double norm0 = qc.norm();
        for (int pass = 0; pass < 2; ++pass)
            for (int d = 0; d < c; ++d) {
                const VectorView qd(q + d * ld, m);
                qc -= qd.dot(qc) * qd;
            }
        const double norm = qc.norm();
        if (!(norm > kAliasTol * norm0)) return false;
        qc /= norm;
    }
    return true;
}

inline double dispersion_of(bool estimated, double pearson, Index df) {
    return estimated ? pearson / static_cast<double>(df) : 1.0;
}

// The efficient score u of a column x on all rows, its variance v and the
// covariates' block of the information, from the covariate-only fit: with
// [h; x'Wr] = factor x, u = x'Wr - h'proj and v = x'Wx - h'h, about k + 2
// multiply-adds per observation. h is left in E.h.
struct Projection {
    double u, v, xwx;
};

inline Projection project(const Shared& s, const double* x, Normal& E) {
    const int k = s.k;
    Eigen::Map<const Eigen::MatrixXd> F(s.factor, k + 1, s.m);
    E.h.head(k + 1).noalias() = F * VectorView(x, s.m);
    double xwx = 0.0;
    for (Index i = 0; i < s.m; ++i) xwx += s.w[i] * x[i] * x[i];
    const double u = E.h[k] - E.h.head(k).dot(VectorView(s.proj, k));
    return Projection{u, xwx - E.h.head(k).squaredNorm(), xwx};
}

// A column nearly a combination of the covariates (constant, say) under the
// working weights.
inline bool collinear(const Projection& pr) { return !(pr.v > 1e-9 * pr.xwx); }

// The score test without iteration, from the covariate-only fit of all rows
// and the column's projection pr on it.
inline Row score_shared(const Shared& s, const Projection& pr) {
    Row row;
    row.nobs = static_cast<double>(s.m);
    row.converged = s.null.converged;
    if (!collinear(pr)) row.statistic = pr.u * pr.u / (s.null.dispersion * pr.v);
    return row;
}

// The first step from the covariate-only fit with slope 0 on all rows, in
// O(n k) rather than O(n k^2): there the information's covariate block is
// the covariate-only fit's, whose factor the score test uses too. The
// column's step is u / v; the covariates' solves L0' dZ = proj - h dx. The
// coefficients become the step's, where one sweep forms the parts asked
// for (its deviance into dev); false for a collinear column.
template <class F>
bool first_step(const Shared& s, const Problem& P, Work& W, int parts, double& dev) {
    Normal& E = W.full;
    const int k = s.k;
    const Projection pr = project(s, P.x, E);
    if (collinear(pr)) return false;
    const double dx = pr.u / pr.v;
    auto dz = E.delta.head(k);
    dz = VectorView(s.proj, k) - dx * E.h.head(k);
    Eigen::Map<const Eigen::MatrixXd> L0(s.chol, k, k);
    L0.transpose().triangularView<Eigen::Upper>().solveInPlace(dz);
    E.delta[k] = dx;
    E.beta += E.delta;
    // The information's factor at the start, for the chord steps:
    // [L0 0; h' sqrt(v)].
    E.start_factor.topLeftCorner(k, k) = L0;
    E.start_factor.row(k).head(k) = E.h.head(k).transpose();
    E.start_factor(k, k) = std::sqrt(pr.v);
    dev = sweep<F>(P, W, parts).deviance;
    return true;
}

// To the lower triangle of A (leading dimension lda) the sums D' diag(c) D
// and, with v, to b the sums D' v, over the n rows of the q columns of D
// (leading dimension ldd), a slab at a time by the normal-equations
// micro-kernels; a few sums land in A's upper triangle, which nothing reads.
inline void downdate(const double* d, Index ldd, const double* c, const double* v, Index n, int q,
              Work& W, double* A, Index lda, double* b) {
    namespace nk = velto::normal;
    const nk::Kernels& K = *W.kernels;
    for (Index r0 = 0; r0 < n; r0 += velto::kSlabRows) {
        const Index rows = std::min<Index>(velto::kSlabRows, n - r0);
        for (int j = 0; j < q; ++j) {
            W.columns[j] = d + j * ldd + r0;
            K.weigh(c + r0, W.columns[j], rows, W.slab + j * rows);
        }
        for (int b0 = 0; b0 < q; b0 += nk::kMaxMJ) {
            const int nb = std::min(nk::kMaxMJ, q - b0);
            for (int a0 = b0; a0 < q; a0 += nk::kMaxMI) {
                const int na = std::min(nk::kMaxMI, q - a0);
                K.block[na - 1][nb - 1](W.columns.data() + a0, W.slab + b0 * rows, rows,
                                        rows, A + a0 + b0 * lda, lda);
            }
        }
        if (!v) continue;
        for (int a0 = 0; a0 < q; a0 += nk::kMaxMI) {
            const int na = std::min(nk::kMaxMI, q - a0);
            K.block[na - 1][0](W.columns.data() + a0, v + r0, rows, rows, b + a0, 1);
        }
    }
}

// The rows at[0..g) (row numbers held as doubles) of k columns of m rows
// each, into k columns of leading dimension ld: a column's missing rows,
// which the downdates take off.
inline void gather_rows(const double* from, Index m, int k, const double* at, Index g,
                        double* into, Index ld) {
    for (int c = 0; c < k; ++c) {
        const double* fc = from + c * m;
        double* ic = into + c * ld;
        for (Index j = 0; j < g; ++j) ic[j] = fc[static_cast<Index>(at[j])];
    }
}

// A column with missing values, before its rows are compacted: from the
// covariate-only fit of all rows, the first step's normal equations on the
// column's rows into W.full and the covariates' information and gradient on
// them into W.cov.A and W.cov.b, each the all-rows one (the gradient's is
// L0 proj) less the missing rows' contributions, in O(m k) for the sums
// over the rows kept plus O(k^2) per missing row. The column's part outside
// the covariates' span is judged the same way, from the basis's Gram
// matrix on the rows kept. False when that judgement needs the exact test
// (a column near the span, or covariates the missing rows leave
// unidentified); W.start_deviance gets the all-rows fit's deviance on the
// rows kept. W.r gets the column with 0 at its missing rows. The score
// test needs neither the column's sums nor that deviance.
template <class F>
bool omitted_sums(const Shared& s, const double* x, Work& W) {
    const Index m = s.m;
    const int k = s.k;
    const bool score = s.test == kScore;
    const MatrixView Z(s.z, m, k, Eigen::OuterStride<>(m));
    const MatrixView Q(s.basis, m, k, Eigen::OuterStride<>(m));
    const VectorView beta0(s.null.beta, k);
    Eigen::Map<Eigen::VectorXd> x0(W.r, m);
    Eigen::MatrixXd& A = W.cov.A;
    Eigen::VectorXd& gradient = W.cov.b;
    A = Eigen::Map<const Eigen::MatrixXd>(s.info, k, k);
    W.gram.setIdentity();
    gradient.setZero();
    double dev_missing = 0.0;
    // The missing rows' covariates and basis rows, gathered a column at a
    // time into the compaction's buffers (free until it runs), with minus
    // their weights, gradients and ones, come off by the normal-equations
    // micro-kernels.
    const Index ld = velto::padded_rows(static_cast<int>(m));
    double* rows_missing = W.eta;
    Index g = 0;
    for (Index i = 0; i < m; ++i) {
        const bool gap = std::isnan(x[i]);
        x0[i] = gap ? 0.0 : x[i];
        rows_missing[g] = static_cast<double>(i);
        g += gap;
    }
    double *minus_w = W.mu, *minus_wr = W.t, *minus_one = W.sw;
    for (Index j = 0; j < g; ++j) {
        const Index i = static_cast<Index>(rows_missing[j]);
        minus_w[j] = -s.w[i];
        minus_wr[j] = -s.wr[i];
        minus_one[j] = -1.0;
        if (!score) {
            double eta = 0.0, mu = 0.0;
            for (int c = 0; c < k; ++c) eta += s.z[c * m + i] * beta0[c];
            dev_missing += F::deviance(s.y[i], eta, mu);
        }
    }
    gather_rows(s.z, m, k, rows_missing, g, W.z, ld);
    gather_rows(s.basis, m, k, rows_missing, g, W.q, ld);
    downdate(W.z, ld, minus_w, minus_wr, g, k, W, A.data(), A.outerStride(), gradient.data());
    downdate(W.q, ld, minus_one, nullptr, g, k, W, W.gram.data(), W.gram.outerStride(),
             nullptr);
    W.start_deviance = s.null.deviance - dev_missing;
    const Eigen::Map<const Eigen::MatrixXd> L0(s.chol, k, k);
    gradient += L0.triangularView<Eigen::Lower>() * VectorView(s.proj, k);
    const double xx = x0.squaredNorm();
    auto c = W.full.h.head(k);
    c.noalias() = Q.transpose() * x0;
    W.gram_llt.compute(W.gram);
    if (W.gram_llt.info() != Eigen::Success) return false;
    for (int j = 0; j < k; ++j) {
        const double pivot = W.gram_llt.matrixLLT()(j, j);
        if (!(pivot * pivot > kAliasTol)) return false;
    }
    W.gram_llt.matrixL().solveInPlace(c);
    if (!(xx - c.squaredNorm() > 1e-6 * xx)) return false;
    if (score) return true;
    Normal& E = W.full;
    Eigen::Map<Eigen::VectorXd> wx(W.sw, m);
    wx = VectorView(s.w, m).cwiseProduct(x0);
    E.A.topLeftCorner(k, k) = A;
    E.A.row(k).head(k).noalias() = (Z.transpose() * wx).transpose();
    E.A(k, k) = wx.dot(x0);
    E.b.head(k) = gradient;
    E.b[k] = x0.dot(VectorView(s.wr, m));
    return true;
}

// Steps from the all-rows covariate-only fit to the fit on fewer rows with
// the information in E.A held, the fits being close: first() forms the
// gradient at the start into E.b, each step solves for the change from it,
// and next() forms it again at the new E.beta. The steps taken once a
// step's predicted drop in deviance is at rounding's level; 0 where the
// information is singular, a step does not descend or maxiters pass first.
template <class First, class Next>
int null_steps(const Shared& s, Normal& E, First&& first, Next&& next) {
    E.llt.compute(E.A);
    if (E.llt.info() != Eigen::Success) return 0;
    E.beta = VectorView(s.null.beta, s.k);
    first();
    const double floor = 1e-15 * (std::abs(s.null.deviance) + 0.1);
    for (int it = 1; it <= s.maxiters; ++it) {
        E.delta = E.b;
        E.llt.solveInPlace(E.delta);
        const double drop = E.b.dot(E.delta);
        if (!(drop >= 0) || !std::isfinite(drop)) return 0;
        E.beta += E.delta;
        if (drop < floor) return it;
        next();
    }
    return 0;
}

// The covariate-only model on the rows P0 holds, refitted from the all-rows
// fit by steps with the information omitted_sums left in W.cov.A: each step
// costs O(m k), and the steps converge to the exact fit (where the
// gradient vanishes) about as fast as Newton's, the fits being so close.
// Stops when the step's predicted drop in deviance is at rounding's level;
// false when it does not get there. The deviance is formed only at the end
// and only when asked for: the score test needs mu alone.
template <class F>
bool refit_null(const Problem& P0, const Shared& s, Work& W, bool deviance, Fit& f) {
    const int it = null_steps(
        s, W.cov,
        [&] {
            predict<F>(P0, W.cov.beta, W);
            chord_pass<F>(P0, W, false);
        },
        [&] { chord_pass<F>(P0, W, true); });
    if (!it) return false;
    const double dev = deviance ? evaluate<F>(P0, W.cov.beta, W) : kNaN;
    if (!deviance) predict<F>(P0, W.cov.beta, W);
    f = Fit{dev, it, true, false};
    return !deviance || std::isfinite(dev);
}

// The first step of a column with missing values from the all-rows
// covariate-only fit with slope 0, on the normal equations omitted_sums
// formed, then a sweep as first_step's; false where they are singular.
template <class F>
bool first_step_omitted(const Problem& P, Work& W, int parts, double& dev) {
    Normal& E = W.full;
    if (!factorise(E)) return false;
    E.delta = E.b;
    E.llt.solveInPlace(E.delta);
    E.beta += E.delta;
    E.start_factor = E.llt.matrixLLT();
    dev = sweep<F>(P, W, parts).deviance;
    return true;
}

// The score test from the covariate-only fit of problem P (whose weights are
// computed here): the last element of L^{-1} D'W r, squared, over the
// dispersion.
template <class F>
Row score_direct(const Problem& P, const Null& N, Work& W) {
    Normal& E = W.of(P);
    Row row;
    row.nobs = static_cast<double>(P.m);
    row.converged = N.converged;
    weigh<F>(P, W, true);
    normal_equations(P, W);
    if (!factorise(E)) return row;
    E.delta = E.b;
    E.llt.matrixL().solveInPlace(E.delta);
    const double u = E.delta[P.k];
    row.statistic = u * u / N.dispersion;
    return row;
}

// The score test of a column with missing values, on all rows with the
// missing ones (NaN in x) given zero weight, which sums what the column's
// complete rows would give once compacted, without copying Z and y.
// Rows a pass takes at a time: their covariates stay in the first-level
// cache from the linear predictor to the gradient, so a pass reads Z once.
constexpr Index kPassRows = 128;
static_assert(3 * kPassRows <= velto::kSlabRows, "a pass's vectors fit the slab's weights");

// The covariates' gradient on the complete rows at W.cov.beta, into
// W.cov.b.
template <class F>
void masked_gradient(const Shared& s, const double* x, Work& W) {
    namespace nk = velto::normal;
    Normal& E = W.cov;
    const Index m = s.m;
    const int k = s.k;
    double* eta = W.row_weights.data();
    double* mu = eta + kPassRows;
    double* t = mu + kPassRows;
    E.b.setZero();
    for (Index r0 = 0; r0 < m; r0 += kPassRows) {
        const Index rows = std::min(kPassRows, m - r0);
        Eigen::Map<Eigen::VectorXd>(eta, rows).noalias() =
            MatrixView(s.z + r0, rows, k, Eigen::OuterStride<>(m)) * E.beta;
        F::means(eta, rows, mu, *W.math);
        const double *xs = x + r0, *y = s.y + r0;
        for (Index i = 0; i < rows; ++i)
            t[i] = std::isnan(xs[i]) ? 0.0 : F::gradient(y[i], eta[i], mu[i]);
        for (int j = 0; j < k; ++j) W.columns[j] = s.z + j * m + r0;
        for (int a0 = 0; a0 < k; a0 += nk::kMaxMI) {
            const int na = std::min(nk::kMaxMI, k - a0);
            W.kernels->block[na - 1][0](W.columns.data() + a0, t, rows, rows,
                                        E.b.data() + a0, 1);
        }
    }
}

// The covariate-only model on the column's complete rows, refitted from the
// all-rows fit as refit_null refits it, by steps with the information
// omitted_sums left in W.cov.A from the gradient it left in W.cov.b; each
// step is one pass of masked_gradient. The coefficients are left in
// W.cov.beta; false where the steps do not converge.
template <class F>
bool refit_masked(const Shared& s, const double* x, Work& W) {
    return null_steps(s, W.cov, [] {}, [&] { masked_gradient<F>(s, x, W); }) > 0;
}

// At the coefficients in W.cov.beta, in one pass: the weights and the
// normal equations of [Z x0] (x0 the column with 0 at its missing rows,
// from omitted_sums) with zero weight on the missing rows, into W.full;
// returns Pearson's statistic where the dispersion is estimated. The
// first k sums of W.full.b are the covariates' gradient there.
template <class F>
double masked_equations(const Shared& s, const double* x, Work& W) {
    Normal& E = W.full;
    const Index m = s.m;
    const int k = s.k, q = k + 1;
    E.A.setZero();
    E.b.setZero();
    double pearson = 0.0;
    double* c = W.row_weights.data();
    double* v = W.row_gradient.data();
    for (Index r0 = 0; r0 < m; r0 += kPassRows) {
        const Index rows = std::min(kPassRows, m - r0);
        const double *xs = x + r0, *y = s.y + r0;
        if (F::canonical && F::link == velto::family::Link::logit) {
            // The linear predictor and the weights four rows at a time.
            for (int j = 0; j < k; ++j) W.columns[j] = s.z + j * m + r0;
            W.math->logit_weights(W.columns.data(), k, W.cov.beta.data(), y, xs, rows, c, v);
        } else {
            Eigen::Map<Eigen::VectorXd>(W.eta, rows).noalias() =
                MatrixView(s.z + r0, rows, k, Eigen::OuterStride<>(m)) * W.cov.beta;
            F::means(W.eta, rows, W.mu, *W.math);
            const double *eta = W.eta, *mu = W.mu;
            // The working weight mu.eta^2 / V and w r = (y - mu) mu.eta / V
            // through one division.
            for (Index i = 0; i < rows; ++i) {
                const double me = F::mu_eta(eta[i], mu[i]);
                const double scale = me / F::model::variance(mu[i]);
                const bool gap = std::isnan(xs[i]);
                c[i] = gap ? 0.0 : me * scale;
                v[i] = gap ? 0.0 : (y[i] - mu[i]) * scale;
            }
        }
        if (s.dispersion)
            for (Index i = 0; i < rows; ++i)
                if (c[i] > 0) pearson += v[i] * v[i] / c[i];
        for (int j = 0; j < q; ++j) W.columns[j] = j < k ? s.z + j * m + r0 : W.r + r0;
        add_slab(*W.kernels, c, v, rows, q, W, E);
    }
    return pearson;
}

// The score statistic from the normal equations in W.full, as score_direct
// forms it.
inline Row masked_score(const Shared& s, Index missing, double pearson, Work& W) {
    Normal& E = W.full;
    const int k = s.k;
    Row row;
    row.nobs = static_cast<double>(s.m - missing);
    row.converged = 1;
    if (!factorise(E)) return row;
    E.delta = E.b;
    E.llt.matrixL().solveInPlace(E.delta);
    const double u = E.delta[k];
    const Index df = s.m - missing - k;
    row.statistic = u * u / dispersion_of(s.dispersion, pearson, df);
    return row;
}

// The score test at the refitted coefficients in W.cov.beta, in one pass.
template <class F>
Row score_masked(const Shared& s, const double* x, Index missing, Work& W) {
    const double pearson = masked_equations<F>(s, x, W);
    return masked_score(s, missing, pearson, W);
}

// The covariates' gradient on the complete rows at W.cov.beta, into
// W.cov.b, without a pass over the rows kept: the all-rows gradient's
// Taylor series in the coefficients' change d from the covariate-only fit,
// to the fourth order, less the missing rows' gradient, formed exactly. The
// series' terms are the all-rows sums of z (mu' t + mu'' t^2 / 2 + mu''' t^3
// / 6 + mu'''' t^4 / 24), t = z'd, which Shared's information and moments
// give in O(k^5). W.z holds the missing rows' covariates (leading dimension
// ld) and W.y their responses.
template <class F>
void taylor_gradient(const Shared& s, Index g, Index ld, Work& W) {
    typedef Eigen::Map<const Eigen::MatrixXd> Moments;
    Normal& E = W.cov;
    const int k = s.k, pairs = k * (k + 1) / 2;
    W.shift = E.beta - VectorView(s.null.beta, k);
    const Eigen::VectorXd& d = W.shift;
    // t^2 = sum over the pairs of z_a z_b d_a d_b, twice for a > b.
    for (int b = 0; b < k; ++b)
        for (int a = b; a < k; ++a)
            W.pairs[pair_index(a, b, k)] = (a == b ? 1.0 : 2.0) * d[a] * d[b];
    W.order2.noalias() = Moments(s.third, k, pairs) * W.pairs;
    W.pair_sums.noalias() = Moments(s.fourth, pairs, pairs) * W.pairs;
    W.order3.setZero();
    for (int b = 0; b < k; ++b)
        for (int a = b; a < k; ++a) {
            const double n = W.pair_sums[pair_index(a, b, k)];
            W.order3[a] += n * d[b];
            if (a != b) W.order3[b] += n * d[a];
        }
    for (int e = 0; e < k; ++e) {
        W.pair_sums.noalias() =
            Moments(s.fifth + static_cast<Index>(e) * pairs * pairs, pairs, pairs) * W.pairs;
        W.order4[e] = W.pairs.dot(W.pair_sums);
    }
    const Eigen::Map<const Eigen::MatrixXd> L0(s.chol, k, k);
    E.b.noalias() = L0.triangularView<Eigen::Lower>() * VectorView(s.proj, k);
    E.b.noalias() -= Moments(s.info, k, k) * d;
    E.b -= W.order2 / 2.0 + W.order3 / 6.0 + W.order4 / 24.0;
    const MatrixView Zm(W.z, g, k, Eigen::OuterStride<>(ld));
    double *eta = W.mu, *mu = W.sw, *grad = W.t;
    Eigen::Map<Eigen::VectorXd>(eta, g).noalias() = Zm * E.beta;
    F::means(eta, g, mu, *W.math);
    for (Index j = 0; j < g; ++j) grad[j] = F::gradient(W.y[j], eta[j], mu[j]);
    E.b.noalias() -= Zm.transpose() * VectorView(grad, g);
}

// Steps refit_taylor takes on the series at most.
constexpr int kTaylorSteps = 12;

// The covariate-only model on the column's complete rows, refitted on
// taylor_gradient's gradients by steps with the information omitted_sums
// left in W.cov.A, from the gradient it left in W.cov.b, until a step's
// drop is far below the convergence floor. Where a column misses a few per
// cent of the rows the series' remainder is then at rounding's level too,
// and one pass of score_newton confirms the fit. The coefficients are left
// in W.cov.beta; false where the steps diverge.
template <class F>
bool refit_taylor(const Shared& s, Index g, Work& W) {
    Normal& E = W.cov;
    const Index ld = velto::padded_rows(static_cast<int>(s.m));
    E.llt.compute(E.A);
    if (E.llt.info() != Eigen::Success) return false;
    E.beta = VectorView(s.null.beta, s.k);
    // The missing rows' responses, by the places omitted_sums left in W.eta.
    for (Index j = 0; j < g; ++j) W.y[j] = s.y[static_cast<Index>(W.eta[j])];
    const double floor = 1e-15 * (std::abs(s.null.deviance) + 0.1);
    for (int it = 0; it < kTaylorSteps; ++it) {
        E.delta = E.b;
        E.llt.solveInPlace(E.delta);
        const double drop = E.b.dot(E.delta);
        if (!(drop >= 0) || !std::isfinite(drop)) return false;
        E.beta += E.delta;
        if (drop < 1e-9 * floor) break;
        taylor_gradient<F>(s, g, ld, W);
    }
    return true;
}

// The score test of a column with missing values from the coefficients in
// W.cov.beta. Each pass forms the score's normal equations there
// (masked_equations); their covariates' block and gradient decide whether
// the covariate-only fit has converged at those coefficients, whose score
// is then the row's, or else give a Newton step. The score's variance
// moves with the weights, to first order in the coefficients' error, so
// the rule is stricter than the refits': a drop a millionth of their
// floor, or within the floor where a Newton step no longer lowers it
// (rounding's level). False when no pass within maxiters converges.
template <class F>
bool score_newton(const Shared& s, const double* x, Index missing, Work& W, Row& row) {
    Normal& C = W.cov;
    const int k = s.k;
    const double floor = 1e-15 * (std::abs(s.null.deviance) + 0.1);
    double last = std::numeric_limits<double>::infinity();
    for (int it = 0; it < s.maxiters; ++it) {
        const double pearson = masked_equations<F>(s, x, W);
        C.llt.compute(W.full.A.topLeftCorner(k, k));
        if (C.llt.info() != Eigen::Success) return false;
        C.delta = W.full.b.head(k);
        C.llt.matrixL().solveInPlace(C.delta);
        const double drop = C.delta.squaredNorm();
        if (!std::isfinite(drop)) return false;
        if (drop < 1e-6 * floor || (drop < floor && drop >= last)) {
            row = masked_score(s, missing, pearson, W);
            return true;
        }
        last = drop;
        C.llt.matrixU().solveInPlace(C.delta);
        C.beta += C.delta;
    }
    return false;
}

// Where a column's fit starts: from the covariate-only fit N by a general
// Newton step, or by the first step formed in O(m k) from the all-rows
// covariate-only fit, on all rows (first_step) or on a column's rows after
// omitted_sums (first_step_omitted).
enum Start { kCold, kAllRows, kOmitted };

// The likelihood-ratio or Wald test of the column in P, fitted from the
// covariate-only fit with slope 0 (N's, or with kOmitted the all-rows
// one); binomial columns that separate (or all columns, with firth =
// "always") by Firth's penalised likelihood, from N.
template <class F>
Row fit_column(const Problem& P, const Null& N, const Shared& s, Work& W,
               Start from) {
    Normal& E = W.of(P);
    Row row;
    row.nobs = static_cast<double>(P.m);
    const int k = P.k;
    const Index df = P.m - k - 1;
    if (df < 1) return row;
    const double* start = from == kOmitted ? s.null.beta : N.beta;
    E.beta.head(k) = VectorView(start, k);
    E.beta[k] = 0.0;
    bool firth = F::firth && s.firth == kAlways;
    if (!firth) {
        // After a first step, chord steps where the information costs
        // more than the gradient (with the intercept alone, as the
        // unadjusted screening fits, it does not), Newton's where they
        // fail. A first step that fails to lower the deviance is not
        // taken; before chord steps, which need only the gradient there,
        // that is judged at their end (or where they fail).
        const bool chords = k > 1;
        const int parts = chords ? kGradient : kDeviance;
        double dev = 0.0;
        int steps = 0;
        if (from == kAllRows) {
            if (!first_step<F>(s, P, W, parts, dev)) return row;
            steps = 1;
        } else if (from == kOmitted) {
            steps = first_step_omitted<F>(P, W, parts, dev) ? 1 : 0;
        }
        const double dev_start = from == kOmitted ? W.start_deviance : N.deviance;
        const auto keep_step = [&] {
            if (std::isfinite(dev) && dev <= dev_start) return;
            E.beta.head(k) = VectorView(start, k);
            E.beta[k] = 0.0;
            steps = 0;
        };
        if (steps && !chords) keep_step();
        if (!steps) dev = evaluate<F>(P, E.beta, W);
        Fit f{dev, 0, false, false};
        Sweep last{0.0, 0.0, false};
        bool chorded = false;
        if (steps && chords) {
            E.beta_start = E.beta;
            chorded = chord<F>(P, W, dev_start, s.tol, s.maxiters - steps, f, last);
            if (!chorded) {
                E.beta = E.beta_start;
                dev = evaluate<F>(P, E.beta, W);
                keep_step();
                if (!steps) dev = evaluate<F>(P, E.beta, W);
            }
        }
        if (!chorded) f = irls<F>(P, W, dev, s.tol, s.maxiters - steps);
        // The design is not aliased (checked before any fit), so a bounded
        // family's information turns singular only where weights vanish:
        // fitted probabilities at 0 or 1, which under quasi-separation (or
        // for a column counted from the other allele, whose rows away from
        // the carriers dominate the pivot's scale) the fit reaches before
        // it ends on the boundary.
        if (f.singular && !F::bounded) return row;
        // The chord's last sweep formed the expected information at the
        // final coefficients; after Newton's steps it is formed here.
        const bool boundary = chorded ? last.boundary : on_boundary<F>(P, W);
        if (F::firth && s.firth == kFallback && (f.singular || !f.converged || boundary)) {
            firth = true;
        } else if (f.singular) {
            row.separated = 1;
            return row;
        } else {
            const double pearson = chorded ? last.pearson : weigh<F>(P, W, true);
            const double phi = dispersion_of(s.dispersion, pearson, df);
            // The standard error is the expected information's at the final
            // coefficients, as summary.glm's of a fit iterated to the end.
            if (!chorded) normal_equations(P, W);
            if (!factorise(E)) return row;
            const Eigen::MatrixXd& L = E.llt.matrixLLT();
            row.estimate = E.beta[k];
            row.std_error = std::sqrt(phi) / L(k, k);
            // The drop in deviance is never negative; rounding can make it
            // so where the column explains nothing.
            row.statistic = s.test == kWald ? row.estimate / row.std_error
                                            : std::max(0.0, N.deviance - f.deviance) / phi;
            row.converged = f.converged;
            row.intercept = E.beta[0];
            row.deviance = f.deviance;
            row.dispersion = phi;
            row.iter = f.iter + steps;
            // Unpenalised, a separated column's fit ends on the boundary:
            // the estimate is no maximum, however small its last step.
            if (boundary) {
                row.separated = 1;
                row.converged = 0;
            }
            return row;
        }
    }
    bool converged = false, singular = false;
    E.beta.head(k) = VectorView(N.beta, k);
    E.beta[k] = 0.0;
    const double pl = firth_fit(P, W, false, s.tol, s.maxiters, converged, singular);
    if (singular) return row;
    row.firth = 1;
    row.estimate = E.beta[k];
    row.std_error = 1.0 / E.llt.matrixLLT()(k, k);
    row.converged = converged;
    if (s.test == kWald) {
        row.statistic = row.estimate / row.std_error;
    } else {
        bool converged0 = false;
        E.beta.head(k) = VectorView(N.beta, k);
        E.beta[k] = 0.0;
        const double pl0 = firth_fit(P, W, true, s.tol, s.maxiters, converged0, singular);
        if (!singular) row.statistic = std::max(0.0, 2.0 * (pl - pl0));
        row.converged = converged && converged0;
    }
    return row;
}

// A linear family's test of a column from the least-squares fit: the F
// test of the deviance drop on the column's model's dispersion (as anova's
// "F"), the t value of summary.glm, or the score statistic on the
// covariate-only model's dispersion.
inline Row linear_result(const Shared& s, const velto::LinearDesign& d,
                  const velto::LinearFit& f) {
    Row row;
    row.nobs = static_cast<double>(d.m);
    const Index df = d.m - d.k - 1;
    if (df < 1 || f.aliased) return row;
    row.converged = 1;
    if (s.test == kScore) {
        row.statistic = f.drop / (d.rss0 / static_cast<double>(d.m - d.k));
        return row;
    }
    row.estimate = f.slope;
    row.std_error = f.std_error;
    row.statistic = s.test == kWald ? f.slope / f.std_error
                                    : f.drop / (f.deviance / static_cast<double>(df));
    return row;
}

inline Row linear_row(const Shared& s, const velto::LinearDesign& d, const double* x,
               double* work) {
    return linear_result(s, d, velto::linear_column(d, x, work));
}

// A linear family's column with missing values, from the all-rows basis Q
// and residual e without copying the rows kept: there Q's Gram matrix is
// G = I - Q_m'Q_m over the missing rows, and with a = Q'e and h = Q'x on
// the rows kept (a = Q'e less Q_m'e_m; x taken as 0 where missing),
//   rss0 = e'e - a'G^{-1}a, sxx = x'x - h'G^{-1}h, sxe = x'e - h'G^{-1}a,
// the fit of the compacted rows, in O(m k) for h and O(k^2) per missing
// row. False where these differences would lose more than three digits (a
// column near the covariates' span or far from 0 against its spread,
// covariates the missing rows leave nearly unidentified, a response almost
// in the span): the compacted rows' exact fit decides.
inline bool linear_omitted(const Shared& s, const double* x, Index missing, Work& W, Row& row) {
    const Index m = s.m;
    const int k = s.k;
    const Index mo = m - missing;
    if (mo - k < 2) return false;
    const Index ld = velto::padded_rows(static_cast<int>(m));
    Eigen::Map<Eigen::VectorXd> x0(W.r, m);
    double* gaps = W.eta;
    Index g = 0;
    double xsum = 0, xx = 0, xe = 0, ee = 0;
    for (Index i = 0; i < m; ++i) {
        const bool gap = std::isnan(x[i]);
        const double xi = gap ? 0.0 : x[i], ei = gap ? 0.0 : s.resid[i];
        x0[i] = xi;
        xsum += xi;
        xx += xi * xi;
        xe += xi * ei;
        ee += ei * ei;
        gaps[g] = static_cast<double>(i);
        g += gap;
    }
    // The missing rows' basis rows and minus their residuals, with minus
    // ones for their weights, come off by the normal-equations kernels.
    double *minus_e = W.y, *minus_one = W.sw;
    for (Index j = 0; j < g; ++j) {
        const Index i = static_cast<Index>(gaps[j]);
        minus_e[j] = -s.resid[i];
        minus_one[j] = -1.0;
    }
    gather_rows(s.basis, m, k, gaps, g, W.q, ld);
    auto a = W.cov.b.head(k);
    a = VectorView(s.basis_resid, k);
    W.gram.setIdentity();
    downdate(W.q, ld, minus_one, minus_e, g, k, W, W.gram.data(), W.gram.outerStride(), a.data());
    W.gram_llt.compute(W.gram);
    if (W.gram_llt.info() != Eigen::Success) return false;
    for (int j = 0; j < k; ++j) {
        const double pivot = W.gram_llt.matrixLLT()(j, j);
        if (!(pivot * pivot > 1e-3)) return false;
    }
    auto h = W.full.h.head(k);
    h.noalias() = MatrixView(s.basis, m, k, Eigen::OuterStride<>(m)).transpose() * x0;
    W.gram_llt.matrixL().solveInPlace(h);
    W.gram_llt.matrixL().solveInPlace(a);
    const double rss0 = ee - a.squaredNorm(), sxx = xx - h.squaredNorm();
    if (!(sxx > 1e-3 * xx) || !(rss0 > 1e-3 * ee)) return false;
    const velto::LinearDesign d{mo, k, nullptr, 0, nullptr, rss0};
    row = linear_result(s, d, velto::linear_slope(d, xsum / static_cast<double>(mo), sxx,
                                                  xe - h.dot(a)));
    return true;
}

// Tests one column, x on the rows used with `missing` of them NaN. x may lie
// in the matrix itself; W.x is the thread's copy, written where the missing
// values are replaced or dropped.
template <class F>
Row test_column(const Shared& s, const double* x, Index missing, Work& W) {
    const Index m = s.m;
    if (missing == m) return Row{};
    if (missing && s.missing == kMean) {
        if (x != W.x) std::copy(x, x + m, W.x);
        x = W.x;
        double sum = 0.0;
        for (Index i = 0; i < m; ++i)
            if (!std::isnan(W.x[i])) sum += W.x[i];
        const double mean = sum / static_cast<double>(m - missing);
        for (Index i = 0; i < m; ++i)
            if (std::isnan(W.x[i])) W.x[i] = mean;
        missing = 0;
    }
    if (!missing) {
        if (F::linear)
            return linear_row(s, velto::LinearDesign{m, s.k, s.basis, m, s.resid,
                                                     s.null.deviance},
                              x, W.r);
        // The score's projection first: a column whose part outside the
        // covariates' span is a clear share of it under the weights has an
        // unweighted share at least min w / max w times as large, so only a
        // column near the span pays for the design's own check.
        Projection pr{};
        bool clear = false;
        if (s.test == kScore) {
            pr = project(s, x, W.full);
            clear = pr.v > 1e-6 * pr.xwx / s.weight_ratio;
        }
        if (!clear && aliased(s.basis, m, s.k, m, x, W.r, W.full.h.head(s.k))) {
            Row row;
            row.nobs = static_cast<double>(m);
            return row;
        }
        if (s.test == kScore) return score_shared(s, pr);
        const Problem P{m, s.k, s.z, m, s.y, x};
        return fit_column<F>(P, s.null, s, W, kAllRows);
    }
    if (s.missing != kOmit) return Row{};
    // The column's complete rows, compacted into W.x (in place when x is
    // W.x). The Wald test fits the column from the all-rows covariate-only
    // fit; the others refit that on these rows, from the all-rows one.
    if (F::linear && s.basis_resid) {
        Row row;
        if (linear_omitted(s, x, missing, W, row)) return row;
    }
    const Index mo = m - missing;
    const Index ld = velto::padded_rows(static_cast<int>(m));
    bool quick = !F::linear && mo - s.k >= 2 && omitted_sums<F>(s, x, W);
    if (quick && s.test == kScore) {
        // With the Taylor series' moments the refit costs no pass over the
        // rows and its check one, which also gives the score; without
        // them each refit step is a pass, and the score one more.
        if (F::taylor && s.third) {
            Row row;
            if (refit_taylor<F>(s, missing, W) && score_newton<F>(s, x, missing, W, row))
                return row;
        } else if (refit_masked<F>(s, x, W)) {
            return score_masked<F>(s, x, missing, W);
        }
        quick = false;
    }
    // The missing rows found once (into W.sw, free until the fits weigh),
    // then each vector copied a run of complete rows at a time; x last, as
    // it may be compacted in place.
    double* gaps = W.sw;
    Index g = 0;
    for (Index i = 0; i < m; ++i)
        if (std::isnan(x[i])) gaps[g++] = static_cast<double>(i);
    const auto compact = [&](const double* from, double* to) {
        Index r = 0, i0 = 0;
        for (Index j = 0; j <= g; ++j) {
            const Index i1 = j < g ? static_cast<Index>(gaps[j]) : m;
            if (i1 > i0) std::memmove(to + r, from + i0, (i1 - i0) * sizeof(double));
            r += i1 - i0;
            i0 = i1 + 1;
        }
    };
    for (int c = 0; c < s.k; ++c) compact(s.z + c * m, W.z + c * ld);
    compact(s.y, W.y);
    compact(x, W.x);
    Row row;
    row.nobs = static_cast<double>(mo);
    if (mo - s.k < 2) return row;
    if (quick) {
        const Problem P{mo, s.k, W.z, ld, W.y, W.x};
        if (s.test == kWald) return fit_column<F>(P, s.null, s, W, kOmitted);
        const Problem P0{mo, s.k, W.z, ld, W.y, nullptr};
        Fit f0{0, 0, false, false};
        if (refit_null<F>(P0, s, W, s.test == kLrt, f0)) {
            // Pearson's statistic only where the dispersion is estimated.
            const double pearson = s.dispersion ? weigh<F>(P0, W, true) : 0.0;
            const Null N{W.cov.beta.data(), f0.deviance,
                         dispersion_of(s.dispersion, pearson, mo - s.k), f0.converged};
            if (s.test == kScore) return score_direct<F>(P, N, W);
            return fit_column<F>(P, N, s, W, kOmitted);
        }
    }
    if (!orthonormalise(W.z, W.q, ld, mo, s.k) ||
        aliased(W.q, ld, s.k, mo, W.x, W.r, W.full.h.head(s.k)))
        return row;
    if (F::linear) {
        // The covariate-only fit on these rows is the projection of y off
        // their basis.
        Eigen::Map<Eigen::VectorXd> e(W.t, mo);
        e = VectorView(W.y, mo);
        for (int c = 0; c < s.k; ++c) {
            const VectorView qc(W.q + c * ld, mo);
            e -= qc.dot(e) * qc;
        }
        return linear_row(s, velto::LinearDesign{mo, s.k, W.q, ld, W.t, e.squaredNorm()},
                          W.x, W.r);
    }
    const Problem P0{mo, s.k, W.z, ld, W.y, nullptr};
    Normal& E = W.cov;
    E.beta = VectorView(s.null.beta, s.k);
    const double dev0 = evaluate<F>(P0, E.beta, W);
    const Fit f0 = irls<F>(P0, W, dev0, s.tol, s.maxiters);
    if (f0.singular) return row;
    const double pearson = weigh<F>(P0, W, true);
    const Null N{E.beta.data(), f0.deviance,
                 dispersion_of(s.dispersion, pearson, mo - s.k), f0.converged};
    const Problem P{mo, s.k, W.z, ld, W.y, W.x};
    if (s.test == kScore) return score_direct<F>(P, N, W);
    return fit_column<F>(P, N, s, W, kCold);
}

}  // namespace adjusted
}  // namespace velto

#endif
