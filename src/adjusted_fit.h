// A column's fit in the covariate-adjusted screening. Each column's model
// y ~ Z + x starts from the covariate-only fit with slope 0 and is fitted by
// Newton's method: iteratively reweighted least squares for the canonical
// links, and for the others, whose expected information would converge only
// linearly, the observed information (Fisher scoring where it is not
// positive definite). The normal equations are formed a slab of rows at a
// time from the covariates and the column where they lie, so a column costs
// no copy of the design. Nothing here calls R or allocates per column.
#ifndef VELTO_ADJUSTED_FIT_H
#define VELTO_ADJUSTED_FIT_H

// Before R's headers, whose Rmath renames pnorm and qnorm by macros.
#include "family.h"

#include "eigen.h"
#include "fast_math.h"
#include "normal_kernel.h"
#include "screen_plan.h"
#include "threads.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace velto {
namespace adjusted {

using Eigen::Index;
typedef Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> MatrixView;
typedef Eigen::Map<const Eigen::VectorXd> VectorView;

enum Test { kLrt = 0, kWald = 1, kScore = 2 };
enum Missing { kFail = 0, kOmit = 1, kMean = 2 };
enum FirthUse { kNever = 0, kFallback = 1, kAlways = 2 };
static_assert(static_cast<int>(velto::ScreenTest::lrt) == kLrt &&
                  static_cast<int>(velto::ScreenTest::wald) == kWald &&
                  static_cast<int>(velto::ScreenTest::score) == kScore &&
                  static_cast<int>(velto::ScreenMissing::fail) == kFail &&
                  static_cast<int>(velto::ScreenMissing::omit) == kOmit &&
                  static_cast<int>(velto::ScreenMissing::mean) == kMean &&
                  static_cast<int>(velto::ScreenFirth::never) == kNever &&
                  static_cast<int>(velto::ScreenFirth::fallback) == kFallback &&
                  static_cast<int>(velto::ScreenFirth::always) == kAlways,
              "the plan's codes are the engine's");

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kTinyRoot = std::sqrt(DBL_MIN);

// A result row: estimate, std.error, statistic, nobs, converged, firth, the
// row of a value that stopped the column (see screen_block), whether the
// fit ended with fitted probabilities at 0 or 1 (separation, unpenalised),
// and of an unpenalised fit the first covariate's coefficient, the
// deviance, the dispersion and the solves (the unadjusted screening's row).
constexpr int kResultColumns = 12;

// A column whose part outside the covariates' span is at most this fraction
// of its norm is aliased: the tolerance at which the covariates themselves
// are checked.
constexpr double kAliasTol = 1e-9;

// A model of the family module as the column fits use it: glm.fit's
// working weight mu.eta^2 / V and working residual (y - mu) / mu.eta, and
// the weight of the observed information, which Newton's steps use (the
// working weight for a canonical link; family.h's observed factor);
// deviance sets mu at eta and returns the unit deviance, infinite where eta
// or mu leaves the family's valid range, so that such a step is halved as
// glm.fit halves it. The gaussian family's identity columns are fitted in
// closed form (gaussian_kernel.h); its policy serves the covariate-only fit.
template <class M>
struct Kernel {
    typedef velto::family::Link Link;
    static constexpr Link link = M::link_policy::code;
    static constexpr bool bounded =
        M::variance_policy::code == velto::family::Variance::binomial;
    static constexpr bool linear =
        M::variance_policy::code == velto::family::Variance::gaussian &&
        link == Link::identity;
    // Firth's penalised fit is that of the logit link.
    static constexpr bool firth = bounded && link == Link::logit;
    static constexpr bool canonical = M::canonical;
    typedef M model;
    // mu.eta and its derivative at eta, whose mean is mu. The log link's
    // equal the mean itself, and the logit's is mu (1 - mu) floored at
    // machine epsilon as stats floors it: no exponential per observation.
    static double mu_eta(double eta, double mu) {
        if (link == Link::log) return mu;
        if (link == Link::logit) return std::max(mu * (1.0 - mu), DBL_EPSILON);
        return M::mu_eta(eta);
    }
    static double mu_eta_deriv(double eta, double mu) {
        if (link == Link::log && mu > DBL_EPSILON) return mu;
        return M::mu_eta_deriv(eta);
    }
    // The working weight w, the working residual r and the observed
    // information's weight c (with `expected`, or for a canonical link, w):
    // family.h's observed factor, with mu.eta formed once.
    static void working(double y, double eta, double mu, bool expected, double& w,
                        double& r, double& c) {
        const double me = mu_eta(eta, mu), v = M::variance(mu);
        w = me * me / v;
        r = (y - mu) / me;
        if (canonical || expected) {
            c = w;
            return;
        }
        const double factor =
            M::variance_deriv(mu) / v - mu_eta_deriv(eta, mu) / (me * me);
        c = w * (1.0 + (y - mu) * factor);
    }
    // w r alone, the log-likelihood's gradient in eta: y - mu for the
    // logit (where mu.eta is not floored) and the log link of their
    // canonical families, without working's divisions.
    static double gradient(double y, double eta, double mu) {
        if (canonical && link == Link::logit && mu * (1.0 - mu) >= DBL_EPSILON) return y - mu;
        if (canonical && link == Link::log) return y - mu;
        double w, r, c;
        working(y, eta, mu, true, w, r, c);
        return w * r;
    }
    // The mean at eta alone.
    static double mean(double eta) { return M::linkinv(eta); }
    // Whether a row's gradient in eta is y - mu with the mean's derivatives
    // in eta in closed form: the all-rows gradient's Taylor series in the
    // coefficients then follows from moments of the covariates weighted by
    // those derivatives (the score test's refit_taylor).
    static constexpr bool taylor = canonical && (link == Link::logit || link == Link::log);
    // The mean's second, third and fourth derivatives in eta, at mean mu.
    static void mean_derivatives(double mu, double& d2, double& d3, double& d4) {
        if (link == Link::log) {
            d2 = d3 = d4 = mu;
            return;
        }
        const double d1 = mu * (1.0 - mu);
        d2 = d1 * (1.0 - 2.0 * mu);
        d3 = d1 * (1.0 - 6.0 * d1);
        d4 = d2 * (1.0 - 12.0 * d1);
    }
    static double deviance(double y, double eta, double& mu) {
        mu = M::linkinv(eta);
        if (!M::valid_eta(eta) || !M::valid_mu(mu))
            return std::numeric_limits<double>::infinity();
        return M::dev_resid(y, mu, 1.0);
    }
    // The means of n linear predictors, the logit's and the log's with
    // their exponentials taken over the array at once (fast_math.h), as
    // linkinv forms them.
    static void means(const double* eta, Index n, double* mu,
                      const velto::fastmath::Functions& f) {
        namespace fl = velto::family::links;
        if (link == Link::logit) {
            f.inverse_logit(eta, n, mu);
        } else if (link == Link::log) {
            f.exp(eta, n, mu);
            for (Index i = 0; i < n; ++i) mu[i] = fl::pmax(mu[i], fl::kEps);
        } else {
            for (Index i = 0; i < n; ++i) mu[i] = M::linkinv(eta[i]);
        }
    }
    // The binomial (with y 0 or 1: -2 log mu or -2 log(1 - mu)), Poisson
    // and Gamma unit deviances, through one logarithm each, of
    // log_argument(y, mu), which the caller takes over a slab at once.
    static constexpr bool log_deviance =
        M::variance_policy::code == velto::family::Variance::binomial ||
        M::variance_policy::code == velto::family::Variance::poisson ||
        M::variance_policy::code == velto::family::Variance::gamma;
    static double log_argument(double y, double mu) {
        switch (M::variance_policy::code) {
        case velto::family::Variance::binomial:
            // y (1 - y) is 0 for y 0 or 1, where y mu + (1 - y)(1 - mu) is
            // mu or 1 - mu exactly: no branch on y, whose values alternate.
            return y * (1 - y) == 0 ? y * mu + (1 - y) * (1 - mu) : 1.0;
        case velto::family::Variance::poisson:
            return y > 0 ? y / mu : 1.0;
        default:
            return y == 0 ? 1.0 : y / mu;
        }
    }
    static double from_log(double y, double mu, double log_arg) {
        switch (M::variance_policy::code) {
        case velto::family::Variance::binomial:
            return y * (1 - y) == 0 ? -2 * log_arg : M::dev_resid(y, mu, 1.0);
        case velto::family::Variance::poisson:
            return 2 * (y > 0 ? y * log_arg - (y - mu) : mu);
        default:
            return -2 * (log_arg - (y - mu) / mu);
        }
    }
};

typedef Kernel<velto::family::Model<velto::family::links::Logit,
                                    velto::family::variances::Binomial>>
    Logit;

// One model's data: m observations of the covariates (column c of Z at
// z + c * ldz, the first the intercept), the response and, unless the model
// is the covariate-only one, the column.
struct Problem {
    Index m;
    int k;
    const double* z;
    Index ldz;
    const double* y;
    const double* x;
    int q() const { return x ? k + 1 : k; }
    MatrixView Z() const { return MatrixView(z, m, k, Eigen::OuterStride<>(ldz)); }
};

// The normal equations of a model with q coefficients, their factor and
// the coefficients and steps, and the lower factor of the information at
// a column's start, which its chord steps (see chord) reuse.
struct Normal {
    Eigen::MatrixXd A, start_factor;
    Eigen::VectorXd b, beta, beta_old, beta_start, delta, h;
    Eigen::LLT<Eigen::MatrixXd> llt;
    explicit Normal(int q)
        : A(q, q), start_factor(q, q), b(q), beta(q), beta_old(q), beta_start(q),
          delta(q), h(q), llt(q) {}
};

// One thread's buffers, all allocated before the column loop: vectors of
// the observations, a slab of the weighted design, and the small matrices.
// Firth's penalised Newton step: minus the penalised log-likelihood's
// Hessian and its factor, the penalty's curvature accumulated over slabs of
// kFirthRows rows (the design's rows, their solves with the information's
// factor, their weighted copies, and the pairwise products of the solves).
constexpr Index kFirthRows = 64;
constexpr double kSqrt2 = 1.4142135623730951;

struct FirthWork {
    Eigen::MatrixXd J, M, D, U, T, V;
    Eigen::LLT<Eigen::MatrixXd> llt;
    explicit FirthWork(int q)
        : J(q, q), M(q * (q + 1) / 2, q), D(kFirthRows, q), U(kFirthRows, q),
          T(kFirthRows, q), V(kFirthRows, q * (q + 1) / 2), llt(q) {}
};

struct Work {
    double* eta;
    double* mu;
    double* sw;  // square roots of the information's weights
    double* t;   // sw times the working residuals, or Firth's adjusted residuals
    double* x;   // the column at the rows used
    double* y;   // omitted rows only: the response at the column's rows
    double* z;   // omitted rows only: the covariates at the column's rows
    double* q;   // omitted rows only: an orthonormal basis of those covariates
    double* r;   // the column's part outside the covariates' span
    double* slab;
    bool signed_weights = false;  // some square root in sw is negative
    Normal full;  // the model with the column
    Normal cov;   // the covariate-only model
    FirthWork firth;  // the model with the column, penalised
    // Omitted rows only: the Gram matrix of the covariates' orthonormal
    // basis on the column's rows, its factor, and the covariate-only fit's
    // deviance on those rows.
    Eigen::MatrixXd gram;
    Eigen::LLT<Eigen::MatrixXd> gram_llt;
    double start_deviance = 0.0;
    // normal_equations' slab of weights, of w r, and of the design's
    // columns, and the micro-kernels it runs (chosen once, here).
    Eigen::VectorXd row_weights, row_gradient;
    // The score test's refit_taylor: the coefficients' change, its
    // pairwise products, their products with the moments, and the Taylor
    // series' terms of order two to four.
    Eigen::VectorXd shift, pairs, pair_sums, order2, order3, order4;
    std::vector<const double*> columns;
    const velto::normal::Kernels* kernels;
    const velto::fastmath::Functions* math;  // evaluate's and predict's exp and log
    explicit Work(int k)
        : full(k + 1), cov(k), firth(k + 1), gram(k, k), gram_llt(k),
          row_weights(velto::kSlabRows), row_gradient(velto::kSlabRows), shift(k),
          pairs(k * (k + 1) / 2), pair_sums(k * (k + 1) / 2), order2(k), order3(k),
          order4(k), columns(k + 1), kernels(&velto::normal::chosen_kernels()),
          math(&velto::fastmath::chosen_functions()) {}
    Normal& of(const Problem& P) { return P.x ? full : cov; }
};

// Sets eta and mu at beta (the covariates' coefficients, then the
// column's) and returns the deviance, summed in row order.
template <class F>
double evaluate(const Problem& P, const Eigen::VectorXd& beta, Work& W) {
    Eigen::Map<Eigen::VectorXd> eta(W.eta, P.m);
    eta.noalias() = P.Z() * beta.head(P.k);
    if (P.x) eta += beta[P.k] * VectorView(P.x, P.m);
    double dev = 0.0;
    if (!F::log_deviance) {
        for (Index i = 0; i < P.m; ++i) dev += F::deviance(P.y[i], W.eta[i], W.mu[i]);
        return dev;
    }
    // A slab at a time: the means, the logarithms' arguments, their
    // logarithms, the deviances (infinite outside the valid range, as
    // deviance makes them).
    const double inf = std::numeric_limits<double>::infinity();
    double* logs = W.row_weights.data();
    for (Index r0 = 0; r0 < P.m; r0 += velto::kSlabRows) {
        const Index rows = std::min<Index>(velto::kSlabRows, P.m - r0);
        const double *y = P.y + r0, *e = W.eta + r0;
        double* mu = W.mu + r0;
        F::means(e, rows, mu, *W.math);
        for (Index i = 0; i < rows; ++i) logs[i] = F::log_argument(y[i], mu[i]);
        W.math->log(logs, rows, logs);
        for (Index i = 0; i < rows; ++i)
            dev += F::model::valid_eta(e[i]) && F::model::valid_mu(mu[i])
                       ? F::from_log(y[i], mu[i], logs[i])
                       : inf;
    }
    return dev;
}

// Sets eta and mu at beta, as evaluate does, without the deviance.
template <class F>
void predict(const Problem& P, const Eigen::VectorXd& beta, Work& W) {
    Eigen::Map<Eigen::VectorXd> eta(W.eta, P.m);
    eta.noalias() = P.Z() * beta.head(P.k);
    if (P.x) eta += beta[P.k] * VectorView(P.x, P.m);
    F::means(W.eta, P.m, W.mu, *W.math);
}

// At the current eta and mu, the square roots sw of the information's
// weights (the observed information's, or with `expected` the working
// weights) and t with sw t = w r, the log-likelihood's gradient per
// observation in eta; returns Pearson's statistic. A negative observed
// weight c has sw = -sqrt(-c), and W.signed_weights says that one occurs;
// an undefined one sets `indefinite` (the weights are then of no use).
template <class F>
double weigh(const Problem& P, Work& W, bool expected, bool* indefinite = nullptr) {
    double pearson = 0.0;
    bool negative = false, undefined = false;
    for (Index i = 0; i < P.m; ++i) {
        double w, r, c;
        F::working(P.y[i], W.eta[i], W.mu[i], expected, w, r, c);
        negative |= c < 0;
        undefined |= std::isnan(c);
        // A zero weight (y = 0 under Poisson's identity link, say) keeps
        // its gradient in t through the smallest square root that holds it.
        W.sw[i] = c < 0 ? -std::sqrt(-c) : c > 0 ? std::sqrt(c) : kTinyRoot;
        W.t[i] = w * r / W.sw[i];
        pearson += w * r * r;
    }
    W.signed_weights = negative;
    if (indefinite) *indefinite = undefined;
    return pearson;
}

// The rows r0 .. r0 + rows of diag(sw) [Z x] into the thread's slab.
inline Eigen::Map<Eigen::MatrixXd> weighted_slab(const Problem& P, const Work& W,
                                          Index r0, Index rows) {
    const int q = P.q();
    Eigen::Map<Eigen::MatrixXd> S(W.slab, rows, q);
    for (int c = 0; c < P.k; ++c) {
        const double* zc = P.z + c * P.ldz + r0;
        for (Index i = 0; i < rows; ++i) S(i, c) = W.sw[r0 + i] * zc[i];
    }
    if (P.x)
        for (Index i = 0; i < rows; ++i) S(i, P.k) = W.sw[r0 + i] * P.x[r0 + i];
    return S;
}

// A slab's sums added to E: the lower triangle of D' C D to A (alone, in
// add_slab_information) and D' v to b,
// for the q columns of `rows` rows at W.columns and the weights c. Each
// column is weighted into W.slab once and multiplied in blocks by the
// normal-equations micro-kernels, which keep their sums in registers.
inline void add_slab_information(const velto::normal::Kernels& K, const double* c,
                                 Index rows, int q, Work& W, Normal& E) {
    namespace nk = velto::normal;
    const Index lda = E.A.outerStride();
    for (int j = 0; j < q; ++j) K.weigh(c, W.columns[j], rows, W.slab + j * rows);
    for (int b0 = 0; b0 < q; b0 += nk::kMaxMJ) {
        const int nb = std::min(nk::kMaxMJ, q - b0);
        for (int a0 = b0; a0 < q; a0 += nk::kMaxMI) {
            const int na = std::min(nk::kMaxMI, q - a0);
            K.block[na - 1][nb - 1](W.columns.data() + a0, W.slab + b0 * rows, rows,
                                    rows, E.A.data() + a0 + b0 * lda, lda);
        }
    }
}

inline void add_slab(const velto::normal::Kernels& K, const double* c, const double* v,
              Index rows, int q, Work& W, Normal& E) {
    namespace nk = velto::normal;
    add_slab_information(K, c, rows, q, W, E);
    for (int a0 = 0; a0 < q; a0 += nk::kMaxMI) {
        const int na = std::min(nk::kMaxMI, q - a0);
        K.block[na - 1][0](W.columns.data() + a0, v, rows, rows, E.b.data() + a0, 1);
    }
}

// b = D' W r and the lower triangle of A = D' W D, for the design D = [Z x];
// the sums run over the slabs in row order. A slab's columns are weighted
// by the information's weights themselves (negative where the observed
// information's are). The blocks on the diagonal leave a few sums in the
// upper triangle, which nothing reads.
inline void normal_equations(const Problem& P, Work& W) {
    Normal& E = W.of(P);
    const int q = P.q();
    E.A.setZero();
    E.b.setZero();
    double* c = W.row_weights.data();
    double* v = W.row_gradient.data();
    for (Index r0 = 0; r0 < P.m; r0 += velto::kSlabRows) {
        const Index rows = std::min<Index>(velto::kSlabRows, P.m - r0);
        const double* sw = W.sw + r0;
        const double* t = W.t + r0;
        for (Index i = 0; i < rows; ++i) {
            c[i] = sw[i] * std::abs(sw[i]);
            v[i] = sw[i] * t[i];
        }
        for (int j = 0; j < q; ++j) W.columns[j] = j < P.k ? P.z + j * P.ldz + r0 : P.x + r0;
        add_slab(*W.kernels, c, v, rows, q, W, E);
    }
}

// Cholesky factor of A; false when a pivot shows a column of the design
// (nearly) a combination of the ones before it, under the working weights.
inline bool factorise(Normal& E) {
    E.llt.compute(E.A);
    if (E.llt.info() != Eigen::Success) return false;
    const Eigen::MatrixXd& L = E.llt.matrixLLT();
    for (Index j = 0; j < L.rows(); ++j) {
        const double pivot = L(j, j) * L(j, j);
        if (!(pivot > 1e-9 * E.A(j, j))) return false;
    }
    return true;
}

// Whether the last step moved a linear predictor by more than 0.01. Where a
// column separates the responses, the deviance shrinks towards 0 by ever
// smaller amounts while the separated observations' linear predictors go on
// moving by about 1 per step; a fit that has converged moves them by far
// less. The step's change is formed in W.t, which the next weighing
// overwrites.
inline bool still_moving(const Problem& P, Work& W) {
    Normal& E = W.of(P);
    Eigen::Map<Eigen::VectorXd> change(W.t, P.m);
    change.noalias() = P.Z() * E.delta.head(P.k);
    if (P.x) change += E.delta[P.k] * VectorView(P.x, P.m);
    return change.cwiseAbs().maxCoeff() > 0.01;
}

struct Fit {
    double deviance;
    int iter;
    bool converged;
    bool singular;
};

// Iterates from the coefficients in W, whose deviance is dev and whose eta
// and mu are in W, until the relative change of the deviance is below tol,
// as glm.fit stops.
// A step that raises the deviance or leaves the parameter space is halved.
// The factor left in W is the information (observed, or expected where
// the observed is not positive definite) at the last step's start.
template <class F>
Fit irls(const Problem& P, Work& W, double dev, double tol, int maxiters) {
    Normal& E = W.of(P);
    Fit f{dev, 0, false, false};
    for (int it = 1; it <= maxiters; ++it) {
        f.iter = it;
        // Newton's step on the observed information; Fisher scoring's on
        // the expected one where the observed is not positive definite.
        bool indefinite = false;
        if (!F::canonical) weigh<F>(P, W, false, &indefinite);
        if (F::canonical || indefinite || (normal_equations(P, W), !factorise(E))) {
            weigh<F>(P, W, true);
            normal_equations(P, W);
            if (!factorise(E)) {
                f.singular = true;
                return f;
            }
        }
        E.delta = E.b;
        E.llt.solveInPlace(E.delta);
        E.beta_old = E.beta;
        double dev_new = dev;
        for (int half = 0; half <= 30; ++half) {
            E.beta = E.beta_old + E.delta;
            dev_new = evaluate<F>(P, E.beta, W);
            if (std::isfinite(dev_new) &&
                (dev_new <= dev || std::abs(dev_new - dev) < tol * (std::abs(dev) + 0.1)))
                break;
            E.delta *= 0.5;
        }
        const bool done = std::abs(dev_new - dev) / (std::abs(dev_new) + 0.1) < tol &&
                          !(F::bounded && still_moving(P, W));
        dev = dev_new;
        if (done) {
            f.converged = true;
            break;
        }
    }
    f.deviance = dev;
    return f;
}

// A drop in deviance at which a chord step is at rounding's level, relative
// to the deviance; chord steps stop where the drop left after the last
// one, estimated from their rate, is below it.
constexpr double kChordFloor = 1e-24;

// With `step`, moves eta by D E.delta and sets mu there; then forms the
// gradient D' (w r) at eta and mu into E.b, by the normal-equations
// micro-kernels (a block of columns against one vector).
template <class F>
void chord_pass(const Problem& P, Work& W, bool step) {
    namespace nk = velto::normal;
    Normal& E = W.of(P);
    const int q = P.q();
    Eigen::Map<Eigen::VectorXd> eta(W.eta, P.m);
    if (step) {
        eta.noalias() += P.Z() * E.delta.head(P.k);
        if (P.x) eta += E.delta[P.k] * VectorView(P.x, P.m);
        F::means(W.eta, P.m, W.mu, *W.math);
    }
    for (Index i = 0; i < P.m; ++i) W.t[i] = F::gradient(P.y[i], W.eta[i], W.mu[i]);
    for (int j = 0; j < q; ++j) W.columns[j] = j < P.k ? P.z + j * P.ldz : P.x;
    E.b.setZero();
    for (int a0 = 0; a0 < q; a0 += nk::kMaxMI) {
        const int na = std::min(nk::kMaxMI, q - a0);
        W.kernels->block[na - 1][0](W.columns.data() + a0, W.t, P.m, P.m, E.b.data() + a0, 1);
    }
}

// Rows a column's sweep takes at a time: their covariates stay in the
// first-level cache from the linear predictor to the sums.
constexpr Index kSweepRows = 128;
static_assert(3 * kSweepRows <= velto::kSlabRows, "a sweep's vectors fit the slab's weights");

// What one sweep over a column's rows forms at E.beta: eta and mu (into W)
// always, and the deviance, the gradient D' (w r) into E.b, and the lower
// triangle of the expected information D' W D into E.A with Pearson's
// statistic and whether a fitted probability lies on the boundary (as
// on_boundary judges it).
enum SweepParts { kDeviance = 1, kGradient = 2, kInformation = 4 };
struct Sweep {
    double deviance, pearson;
    bool boundary;
};

template <class F>
Sweep sweep(const Problem& P, Work& W, int parts) {
    namespace nk = velto::normal;
    const nk::Kernels& K = *W.kernels;
    Normal& E = W.of(P);
    const int q = P.q();
    const double inf = std::numeric_limits<double>::infinity();
    const double eps = 10 * DBL_EPSILON;
    double* logs = W.row_weights.data();
    double* c = logs + kSweepRows;
    double* v = c + kSweepRows;
    Sweep out{0.0, 0.0, false};
    if (parts & kGradient) E.b.setZero();
    if (parts & kInformation) E.A.setZero();
    for (Index r0 = 0; r0 < P.m; r0 += kSweepRows) {
        const Index rows = std::min(kSweepRows, P.m - r0);
        const double* y = P.y + r0;
        double *eta = W.eta + r0, *mu = W.mu + r0;
        Eigen::Map<Eigen::VectorXd> e(eta, rows);
        e.noalias() = MatrixView(P.z + r0, rows, P.k, Eigen::OuterStride<>(P.ldz)) *
                      E.beta.head(P.k);
        if (P.x) e += E.beta[P.k] * VectorView(P.x + r0, rows);
        F::means(eta, rows, mu, *W.math);
        if ((parts & kDeviance) && F::log_deviance) {
            for (Index i = 0; i < rows; ++i) logs[i] = F::log_argument(y[i], mu[i]);
            W.math->log(logs, rows, logs);
            for (Index i = 0; i < rows; ++i)
                out.deviance += F::model::valid_eta(eta[i]) && F::model::valid_mu(mu[i])
                                    ? F::from_log(y[i], mu[i], logs[i])
                                    : inf;
        } else if (parts & kDeviance) {
            for (Index i = 0; i < rows; ++i) {
                double mu_i;
                out.deviance += F::deviance(y[i], eta[i], mu_i);
            }
        }
        for (int j = 0; j < q; ++j) W.columns[j] = j < P.k ? P.z + j * P.ldz + r0 : P.x + r0;
        if (parts & kGradient) {
            for (Index i = 0; i < rows; ++i) v[i] = F::gradient(y[i], eta[i], mu[i]);
            for (int a0 = 0; a0 < q; a0 += nk::kMaxMI) {
                const int na = std::min(nk::kMaxMI, q - a0);
                K.block[na - 1][0](W.columns.data() + a0, v, rows, rows, E.b.data() + a0, 1);
            }
        }
        if (!(parts & kInformation)) continue;
        for (Index i = 0; i < rows; ++i) {
            double w, r, unused;
            F::working(y[i], eta[i], mu[i], true, w, r, unused);
            // As weigh's square roots hold a zero weight.
            c[i] = w > 0 ? w : kTinyRoot * kTinyRoot;
            out.pearson += w * r * r;
            if (F::bounded) out.boundary |= mu[i] < eps || mu[i] > 1.0 - eps;
        }
        add_slab_information(K, c, rows, q, W, E);
    }
    return out;
}

// Iterates from the coefficients in W, a first step from a start of
// deviance dev, with the gradient there in E.b, by chord steps: Newton's
// with the information's factor at the column's start (E.start_factor)
// throughout, so that a step costs the gradient's O(m q) rather than the
// information's O(m q^2). They converge linearly, at a rate set by how far
// the weights move from the start's, which for a column of small effect is
// a few per cent, and they stop where the remaining drop is at rounding's
// level, past where Newton's steps stop. Each step is one sweep. False,
// with nothing decided, where they converge slowly (a strong column,
// separation) or leave the deviance above the start's; the caller then
// iterates by Newton's steps. The converged fit leaves its deviance in f,
// eta and mu in W at its coefficients, and the expected information there
// in E.A (the last sweep's other results in last).
template <class F>
bool chord(const Problem& P, Work& W, double dev, double tol, int maxiters, Fit& f,
           Sweep& last) {
    Normal& E = W.of(P);
    const Eigen::MatrixXd& L = E.start_factor;
    const double scale = std::abs(dev) + 0.1;
    double previous = 0.0;
    for (int it = 1; it <= maxiters; ++it) {
        E.delta = E.b;
        L.triangularView<Eigen::Lower>().solveInPlace(E.delta);
        L.transpose().triangularView<Eigen::Upper>().solveInPlace(E.delta);
        const double drop = E.b.dot(E.delta);
        if (!(drop >= 0) || !std::isfinite(drop)) return false;
        bool done = drop <= kChordFloor * scale;
        if (!done && it > 1) {
            const double ratio = drop / previous;
            if (!(ratio <= 0.25)) return false;
            const double rate = std::sqrt(ratio);
            done = drop * ratio / ((1 - rate) * (1 - rate)) <= kChordFloor * scale;
        }
        previous = drop;
        E.beta += E.delta;
        if (done) {
            last = sweep<F>(P, W, kDeviance | kInformation);
            if (!std::isfinite(last.deviance) || last.deviance > dev + tol * scale)
                return false;
            f = Fit{last.deviance, it, true, false};
            return true;
        }
        sweep<F>(P, W, kGradient);
    }
    return false;
}

// A fitted probability within glm's 10 * epsilon of 0 or 1.
template <class F>
bool on_boundary(const Problem& P, const Work& W) {
    if (!F::bounded) return false;
    const double eps = 10 * DBL_EPSILON;
    for (Index i = 0; i < P.m; ++i)
        if (W.mu[i] < eps || W.mu[i] > 1.0 - eps) return true;
    return false;
}

// Firth's penalised log-likelihood l(beta) + log det(I(beta)) / 2 at the
// coefficients in W, leaving there the information's factor and the
// modified score:
// U*_r = sum_i d_ir (y_i - mu_i + h_i (1/2 - mu_i)), with h the diagonal of
// the weighted hat matrix.
inline double firth_state(const Problem& P, Work& W, bool& singular) {
    Normal& E = W.of(P);
    const int q = P.q();
    const double dev = evaluate<Logit>(P, E.beta, W);
    weigh<Logit>(P, W, true);
    normal_equations(P, W);
    if (!factorise(E)) {
        singular = true;
        return kNaN;
    }
    for (Index r0 = 0; r0 < P.m; r0 += velto::kSlabRows) {
        const Index rows = std::min<Index>(velto::kSlabRows, P.m - r0);
        Eigen::Map<Eigen::MatrixXd> S = weighted_slab(P, W, r0, rows);
        E.llt.matrixU().solveInPlace<Eigen::OnTheRight>(S);
        for (Index i = 0; i < rows; ++i) {
            const double h = S.row(i).squaredNorm(), mu = W.mu[r0 + i];
            W.t[r0 + i] = (P.y[r0 + i] - mu) + h * (0.5 - mu);
        }
    }
    VectorView a(W.t, P.m);
    E.b.head(P.k).noalias() = P.Z().transpose() * a;
    if (P.x) E.b[P.k] = VectorView(P.x, P.m).dot(a);
    const Eigen::MatrixXd& L = E.llt.matrixLLT();
    double half_logdet = 0.0;
    for (int j = 0; j < q; ++j) half_logdet += std::log(L(j, j));
    return -0.5 * dev + half_logdet;
}

// Minus the Hessian of the penalised log-likelihood at the state
// firth_state left in W, into W.firth.J. With d_i a row of the design,
// u_i = L^{-1} d_i (I = L L'), h_i = w_i |u_i|^2 and a_i = w_i (1 - 2 mu_i),
// the penalty log det(I) / 2 has the curvature
//   sum_i h_i (1 - 6 w_i) d_i d_i' / 2 - tr(I^{-1} dI_r I^{-1} dI_s) / 2,
// and since (u_i'u_j)^2 is the inner product of u_i u_i' and u_j u_j', the
// trace is M'M with M = sum_i vech(u_i u_i') a_i d_i' (off-diagonal pairs
// scaled by sqrt 2): O(n q^3), no n x n hat matrix.
inline void firth_hessian(const Problem& P, Work& W) {
    const Normal& E = W.of(P);
    FirthWork& H = W.firth;
    const int q = P.q();
    H.J = E.A.selfadjointView<Eigen::Lower>();
    H.M.setZero();
    for (Index r0 = 0; r0 < P.m; r0 += kFirthRows) {
        const Index rows = std::min<Index>(kFirthRows, P.m - r0);
        auto D = H.D.topRows(rows);
        auto U = H.U.topRows(rows);
        auto T = H.T.topRows(rows);
        auto V = H.V.topRows(rows);
        for (int c = 0; c < P.k; ++c) {
            const double* zc = P.z + c * P.ldz + r0;
            for (Index i = 0; i < rows; ++i) D(i, c) = zc[i];
        }
        for (Index i = 0; i < rows; ++i) D(i, P.k) = P.x[r0 + i];
        U = D;
        E.llt.matrixU().solveInPlace<Eigen::OnTheRight>(U);
        for (Index i = 0; i < rows; ++i) {
            const double w = W.sw[r0 + i] * W.sw[r0 + i];
            const double h = w * U.row(i).squaredNorm();
            T.row(i) = (0.5 * h * (1.0 - 6.0 * w)) * D.row(i);
        }
        H.J.noalias() -= T.transpose() * D;
        for (Index i = 0; i < rows; ++i) {
            const double w = W.sw[r0 + i] * W.sw[r0 + i];
            T.row(i) = (w * (1.0 - 2.0 * W.mu[r0 + i])) * D.row(i);
            int pair = 0;
            for (int a = 0; a < q; ++a) {
                V(i, pair++) = U(i, a) * U(i, a);
                for (int b = a + 1; b < q; ++b) V(i, pair++) = kSqrt2 * U(i, a) * U(i, b);
            }
        }
        H.M.noalias() += V.transpose() * T;
    }
    H.J.noalias() += 0.5 * H.M.transpose() * H.M;
}

// The step from the state in W towards the penalised maximum, into E.delta:
// with `newton` Newton's, where minus the penalised Hessian is positive
// definite, or else the modified-score step I^{-1} U*, which ascends too
// and costs no Hessian but converges only linearly (near a single carrier
// it oscillates about the maximum). The restricted fit holds the column's
// coefficient: in Newton's system its row and column are replaced by the
// identity's, and its score by 0. Returns U*' delta, the score's size in
// the step's metric (twice the predicted rise of the penalised
// likelihood); newton is cleared where the Hessian was not used.
inline double firth_step(const Problem& P, Work& W, bool restricted, bool& newton) {
    Normal& E = W.of(P);
    FirthWork& H = W.firth;
    const int q = P.q(), r = q - 1;
    if (restricted) E.b[r] = 0.0;
    E.delta = E.b;
    if (newton) {
        firth_hessian(P, W);
        if (restricted) {
            H.J.row(r).setZero();
            H.J.col(r).setZero();
            H.J(r, r) = 1.0;
        }
        H.llt.compute(H.J);
        newton = H.llt.info() == Eigen::Success;
    }
    if (newton) {
        H.llt.solveInPlace(E.delta);
    } else if (restricted) {
        auto L = E.llt.matrixLLT().topLeftCorner(r, r);
        auto d = E.delta.head(r);
        L.triangularView<Eigen::Lower>().solveInPlace(d);
        L.transpose().triangularView<Eigen::Upper>().solveInPlace(d);
        E.delta[r] = 0.0;
    } else {
        E.llt.solveInPlace(E.delta);
    }
    return E.b.dot(E.delta);
}

// Maximises the penalised likelihood from the coefficients in W, over all
// coefficients or (restricted) with the column's held at its start; the
// penalty is that of the whole model either way, as in the penalised
// likelihood-ratio test. Steps are capped at 5 and halved while they lower
// the penalised likelihood. Modified-score steps while each shrinks the
// score's size by a factor of 100 or more (a common variant's penalty
// curves little beside the information), Newton's from the first that does
// not. Converged once the score's size s is within e = tol of the
// likelihood's scale and the step it gives leaves an error of order e^2:
// Newton's does, at its quadratic rate; a modified-score step leaves
// about s times its last ratio of sizes, which must then be below e^2.
inline double firth_fit(const Problem& P, Work& W, bool restricted, double tol,
                 int maxiters, bool& converged, bool& singular) {
    Normal& E = W.of(P);
    converged = false;
    double pl = firth_state(P, W, singular);
    if (singular) return kNaN;
    bool slow = false;
    double previous = 0.0;
    for (int it = 1; it <= maxiters; ++it) {
        bool newton = slow;
        const double size = firth_step(P, W, restricted, newton);
        const double ratio = it > 1 && previous > 0 ? size / previous : 1.0;
        previous = size;
        const double e = tol * (std::abs(pl) + 0.1);
        bool done = !(size > e);
        if (!newton) {
            done = done && (size == 0 || (it > 1 && ratio * size <= e * e));
            if (it > 1 && !(ratio <= 1e-2)) slow = true;
        }
        const double largest = E.delta.cwiseAbs().maxCoeff();
        if (largest > 5.0) E.delta *= 5.0 / largest;
        E.beta_old = E.beta;
        const double pl_old = pl;
        for (int half = 0; half <= 30; ++half) {
            E.beta = E.beta_old + E.delta;
            pl = firth_state(P, W, singular);
            if (singular) return kNaN;
            if (std::isfinite(pl) &&
                (pl >= pl_old || std::abs(pl - pl_old) < tol * (std::abs(pl_old) + 0.1)))
                break;
            E.delta *= 0.5;
        }
        if (done) {
            converged = true;
            break;
        }
    }
    return pl;
}

}  // namespace adjusted
}  // namespace velto

#endif
