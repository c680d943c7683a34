// Covariate-adjusted screening. Each column's model y ~ Z + x starts from
// the covariate-only fit with slope 0 and is fitted by Newton's method:
// iteratively reweighted least squares for the canonical links, and for the
// others, whose expected information would converge only linearly, the
// observed information (Fisher scoring where it is not positive definite).
// Every family and link of the family module (family.h) is compiled in,
// and the run-time codes choose one once per call. The
// normal equations are formed a slab of rows at a time from the covariates
// and the column where they lie, so a column costs no copy of the design.
// Before R's headers, whose Rmath renames pnorm and qnorm by macros.
#include "family.h"

#include "adjusted_screen.h"
#include "threads.h"

#include "column_block.h"
#include "column_loop.h"
#include "fast_math.h"
#include "gaussian_kernel.h"
#include "normal_kernel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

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
            return y == 1 ? mu : y == 0 ? 1 - mu : 1.0;
        case velto::family::Variance::poisson:
            return y > 0 ? y / mu : 1.0;
        default:
            return y == 0 ? 1.0 : y / mu;
        }
    }
    static double from_log(double y, double mu, double log_arg) {
        switch (M::variance_policy::code) {
        case velto::family::Variance::binomial:
            return y == 1 || y == 0 ? -2 * log_arg : M::dev_resid(y, mu, 1.0);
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
    std::vector<const double*> columns;
    const velto::normal::Kernels* kernels;
    const velto::fastmath::Functions* math;  // evaluate's and predict's exp and log
    explicit Work(int k)
        : full(k + 1), cov(k), firth(k + 1), gram(k, k), gram_llt(k),
          row_weights(velto::kSlabRows), row_gradient(velto::kSlabRows),
          columns(k + 1), kernels(&velto::normal::chosen_kernels()),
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
Eigen::Map<Eigen::MatrixXd> weighted_slab(const Problem& P, const Work& W,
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

// A slab's sums added to E: the lower triangle of D' C D to A and D' v to b,
// for the q columns of `rows` rows at W.columns and the weights c. Each
// column is weighted into W.slab once and multiplied in blocks by the
// normal-equations micro-kernels, which keep their sums in registers.
void add_slab(const velto::normal::Kernels& K, const double* c, const double* v,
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
void normal_equations(const Problem& P, Work& W) {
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
bool factorise(Normal& E) {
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
bool still_moving(const Problem& P, Work& W) {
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

// Iterates from the coefficients in W (deviance dev, eta and mu in W) by
// chord steps: Newton's with the information's factor at the column's
// start (E.start_factor) throughout, so that a step costs the gradient's
// O(m q) rather than the information's O(m q^2). They converge linearly,
// at a rate set by how far the weights move from the start's, which for
// a column of small effect is a few per cent, and they stop where the
// remaining drop is at rounding's level, past where Newton's steps stop.
// False, with nothing decided, where they converge slowly (a strong
// column, separation) or leave the deviance above its start; the caller
// then iterates by Newton's steps from the start. The chord's converged
// fit leaves its deviance in f, and eta and mu in W at its coefficients.
template <class F>
bool chord(const Problem& P, Work& W, double dev, double tol, int maxiters, Fit& f) {
    Normal& E = W.of(P);
    const Eigen::MatrixXd& L = E.start_factor;
    const double scale = std::abs(dev) + 0.1;
    double previous = 0.0;
    chord_pass<F>(P, W, false);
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
            const double dev_new = evaluate<F>(P, E.beta, W);
            if (!std::isfinite(dev_new) || dev_new > dev + tol * scale) return false;
            f = Fit{dev_new, it, true, false};
            return true;
        }
        chord_pass<F>(P, W, true);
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
double firth_state(const Problem& P, Work& W, bool& singular) {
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
void firth_hessian(const Problem& P, Work& W) {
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
double firth_step(const Problem& P, Work& W, bool restricted, bool& newton) {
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
double firth_fit(const Problem& P, Work& W, bool restricted, double tol,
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
    const double* info;    // k x k: Z'WZ
    const double* wr;      // m: w r, the log-likelihood's gradient per row in eta
    double weight_ratio;   // min w / max w, 0 unless every weight is positive
};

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
bool orthonormalise(const double* z, double* q, Index ld, Index m, int k) {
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

double dispersion_of(bool estimated, double pearson, Index df) {
    return estimated ? pearson / static_cast<double>(df) : 1.0;
}

// The efficient score u of a column x on all rows, its variance v and the
// covariates' block of the information, from the covariate-only fit: with
// [h; x'Wr] = factor x, u = x'Wr - h'proj and v = x'Wx - h'h, about k + 2
// multiply-adds per observation. h is left in E.h.
struct Projection {
    double u, v, xwx;
};

Projection project(const Shared& s, const double* x, Normal& E) {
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
bool collinear(const Projection& pr) { return !(pr.v > 1e-9 * pr.xwx); }

// The score test without iteration, from the covariate-only fit of all rows
// and the column's projection pr on it.
Row score_shared(const Shared& s, const Projection& pr) {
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
// coefficients become the step's; false for a collinear column.
template <class F>
bool first_step(const Shared& s, const Problem& P, Work& W, double& dev) {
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
    dev = evaluate<F>(P, E.beta, W);
    return true;
}

// To the lower triangle of A (leading dimension lda) the sums D' diag(c) D
// and, with v, to b the sums D' v, over the n rows of the q columns of D
// (leading dimension ldd), a slab at a time by the normal-equations
// micro-kernels; a few sums land in A's upper triangle, which nothing reads.
void downdate(const double* d, Index ldd, const double* c, const double* v, Index n, int q,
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
    for (int c = 0; c < k; ++c) {
        const double *zc = s.z + c * m, *qc = s.basis + c * m;
        double *zm = W.z + c * ld, *qm = W.q + c * ld;
        for (Index j = 0; j < g; ++j) {
            const Index i = static_cast<Index>(rows_missing[j]);
            zm[j] = zc[i];
            qm[j] = qc[i];
        }
    }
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

// The covariate-only model on the rows P0 holds, refitted from the all-rows
// fit by steps with the information omitted_sums left in W.cov.A: each step
// costs O(m k), and the steps converge to the exact fit (where the
// gradient vanishes) about as fast as Newton's, the fits being so close.
// Stops when the step's predicted drop in deviance is at rounding's level;
// false when it does not get there. The deviance is formed only at the end
// and only when asked for: the score test needs mu alone.
template <class F>
bool refit_null(const Problem& P0, const Shared& s, Work& W, bool deviance, Fit& f) {
    Normal& E = W.cov;
    E.llt.compute(E.A);
    if (E.llt.info() != Eigen::Success) return false;
    E.beta = VectorView(s.null.beta, P0.k);
    predict<F>(P0, E.beta, W);
    chord_pass<F>(P0, W, false);
    for (int it = 1; it <= s.maxiters; ++it) {
        E.delta = E.b;
        E.llt.solveInPlace(E.delta);
        const double drop = E.b.dot(E.delta);
        if (!(drop >= 0) || !std::isfinite(drop)) return false;
        E.beta += E.delta;
        if (drop < 1e-15 * (std::abs(s.null.deviance) + 0.1)) {
            const double dev = deviance ? evaluate<F>(P0, E.beta, W) : kNaN;
            if (!deviance) predict<F>(P0, E.beta, W);
            f = Fit{dev, it, true, false};
            return !deviance || std::isfinite(dev);
        }
        chord_pass<F>(P0, W, true);
    }
    return false;
}

// The first step of a column with missing values from the all-rows
// covariate-only fit with slope 0, on the normal equations omitted_sums
// formed; false where they are singular.
template <class F>
bool first_step_omitted(const Problem& P, Work& W, double& dev) {
    Normal& E = W.full;
    if (!factorise(E)) return false;
    E.delta = E.b;
    E.llt.solveInPlace(E.delta);
    E.beta += E.delta;
    E.start_factor = E.llt.matrixLLT();
    dev = evaluate<F>(P, E.beta, W);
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
    Normal& E = W.cov;
    E.llt.compute(E.A);
    if (E.llt.info() != Eigen::Success) return false;
    E.beta = VectorView(s.null.beta, s.k);
    const double floor = 1e-15 * (std::abs(s.null.deviance) + 0.1);
    for (int it = 1; it <= s.maxiters; ++it) {
        E.delta = E.b;
        E.llt.solveInPlace(E.delta);
        const double drop = E.b.dot(E.delta);
        if (!(drop >= 0) || !std::isfinite(drop)) return false;
        E.beta += E.delta;
        if (drop < floor) return true;
        masked_gradient<F>(s, x, W);
    }
    return false;
}

// The score test at the refitted coefficients in W.cov.beta, as
// score_direct forms it, in one pass: the weights, and the normal equations
// of [Z x0] (x0 the column with 0 at its missing rows, from omitted_sums)
// with zero weight on the missing rows.
template <class F>
Row score_masked(const Shared& s, const double* x, Index missing, Work& W) {
    Normal& E = W.full;
    const Index m = s.m;
    const int k = s.k, q = k + 1;
    Row row;
    row.nobs = static_cast<double>(m - missing);
    row.converged = 1;
    E.A.setZero();
    E.b.setZero();
    double pearson = 0.0;
    double* c = W.row_weights.data();
    double* v = W.row_gradient.data();
    for (Index r0 = 0; r0 < m; r0 += kPassRows) {
        const Index rows = std::min(kPassRows, m - r0);
        Eigen::Map<Eigen::VectorXd>(W.eta, rows).noalias() =
            MatrixView(s.z + r0, rows, k, Eigen::OuterStride<>(m)) * W.cov.beta;
        F::means(W.eta, rows, W.mu, *W.math);
        const double *xs = x + r0, *y = s.y + r0, *eta = W.eta, *mu = W.mu;
        // The working weight mu.eta^2 / V and w r = (y - mu) mu.eta / V
        // through one division.
        for (Index i = 0; i < rows; ++i) {
            const double me = F::mu_eta(eta[i], mu[i]);
            const double scale = me / F::model::variance(mu[i]);
            const bool gap = std::isnan(xs[i]);
            c[i] = gap ? 0.0 : me * scale;
            v[i] = gap ? 0.0 : (y[i] - mu[i]) * scale;
        }
        if (s.dispersion)
            for (Index i = 0; i < rows; ++i)
                if (c[i] > 0) pearson += v[i] * v[i] / c[i];
        for (int j = 0; j < q; ++j) W.columns[j] = j < k ? s.z + j * m + r0 : W.r + r0;
        add_slab(*W.kernels, c, v, rows, q, W, E);
    }
    if (!factorise(E)) return row;
    E.delta = E.b;
    E.llt.matrixL().solveInPlace(E.delta);
    const double u = E.delta[k];
    const Index df = m - missing - k;
    row.statistic = u * u / dispersion_of(s.dispersion, pearson, df);
    return row;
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
        double dev = 0.0;
        int steps = 0;
        if (from == kAllRows) {
            if (!first_step<F>(s, P, W, dev)) return row;
            steps = 1;
        } else if (from == kOmitted) {
            steps = first_step_omitted<F>(P, W, dev) ? 1 : 0;
        }
        // A first step that fails to lower the deviance is not taken.
        const double dev_start = from == kOmitted ? W.start_deviance : N.deviance;
        if (steps && (!std::isfinite(dev) || dev > dev_start)) {
            E.beta.head(k) = VectorView(start, k);
            E.beta[k] = 0.0;
            steps = 0;
        }
        if (!steps) dev = evaluate<F>(P, E.beta, W);
        // After a first step, chord steps where the information costs
        // more than the gradient (with the intercept alone, as the
        // unadjusted screening fits, it does not), Newton's where they
        // fail.
        Fit f{dev, 0, false, false};
        bool chorded = false;
        if (steps && k > 1) {
            E.beta_start = E.beta;
            chorded = chord<F>(P, W, dev, s.tol, s.maxiters - steps, f);
            if (!chorded) {
                E.beta = E.beta_start;
                dev = evaluate<F>(P, E.beta, W);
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
        if (F::firth && s.firth == kFallback &&
            (f.singular || !f.converged || on_boundary<F>(P, W))) {
            firth = true;
        } else if (f.singular) {
            row.separated = 1;
            return row;
        } else {
            const double phi = dispersion_of(s.dispersion, weigh<F>(P, W, true), df);
            // The standard error is the expected information's at the final
            // coefficients, as summary.glm's of a fit iterated to the end.
            {
                normal_equations(P, W);
                if (!factorise(E)) return row;
            }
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
            if (on_boundary<F>(P, W)) {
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
Row linear_result(const Shared& s, const velto::LinearDesign& d,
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

Row linear_row(const Shared& s, const velto::LinearDesign& d, const double* x,
               double* work) {
    return linear_result(s, d, velto::linear_column(d, x, work));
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
    const Index mo = m - missing;
    const Index ld = velto::padded_rows(static_cast<int>(m));
    bool quick = !F::linear && mo - s.k >= 2 && omitted_sums<F>(s, x, W);
    if (quick && s.test == kScore) {
        if (refit_masked<F>(s, x, W)) return score_masked<F>(s, x, missing, W);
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

// The threads for `items` columns; 1 when not parallel.
int team(Index items, bool parallel) {
    return parallel ? velto::team_size(items) : 1;
}

void write_row(const velto::RowOut& out, const Row& row, double bad) {
    out[0] = row.estimate;
    out[1] = row.std_error;
    out[2] = row.statistic;
    out[3] = row.nobs;
    out[4] = row.converged;
    out[5] = row.firth;
    out[6] = bad;
    out[7] = row.separated;
    out[8] = row.intercept;
    out[9] = row.deviance;
    out[10] = row.dispersion;
    out[11] = row.iter;
}

// Each thread's buffers for the column fits, built in place: copying a
// prototype would copy its factorisation before it holds one.
class WorkSpace {
public:
    WorkSpace(const Shared& s, int threads) : ld_(velto::padded_rows(static_cast<int>(s.m))) {
        const int k = s.k, q = k + 1;
        const bool omit = s.missing == kOmit;
        // The score test on all rows needs the column alone; a fit, all the
        // vectors and a slab; an omitted row, the column's own y and Z.
        const bool fits = omit || s.test != kScore;
        const int vectors = fits ? 6 + (omit ? 1 + 2 * k : 0) : 2;
        pool_.resize(ld_, static_cast<Index>(vectors) * threads);
        slabs_.resize(fits ? static_cast<Index>(velto::kSlabRows) * q : 0, threads);
        work_.reserve(threads);
        for (int t = 0; t < threads; ++t) work_.emplace_back(k);
        for (int t = 0; t < threads; ++t) {
            double* base = pool_.col(static_cast<Index>(vectors) * t).data();
            Work& W = work_[t];
            W.x = base;
            W.r = base + ld_;
            W.eta = fits ? base + 2 * ld_ : nullptr;
            W.mu = fits ? base + 3 * ld_ : nullptr;
            W.sw = fits ? base + 4 * ld_ : nullptr;
            W.t = fits ? base + 5 * ld_ : nullptr;
            W.y = omit ? base + 6 * ld_ : nullptr;
            W.z = omit ? base + 7 * ld_ : nullptr;
            W.q = omit ? base + (7 + k) * ld_ : nullptr;
            W.slab = fits ? slabs_.col(t).data() : nullptr;
        }
    }
    Work& operator[](int t) { return work_[t]; }
    Index ld() const { return ld_; }

private:
    Index ld_;
    Eigen::MatrixXd pool_, slabs_;
    std::vector<Work> work_;
};

// The adjusted column fits as a kernel of the column loop (column_loop.h),
// a column at a time. A refused column's last but five result column gives
// the refusal for R to report.
template <class F>
class AdjustedKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    AdjustedKernel(const Shared& s, int threads) : s_(s), work_(s, threads) {}
    Index batch() const { return 1; }
    Index rows() const { return s_.m; }
    double* buffer(int t, int) { return work_[t].x; }
    void refuse(const velto::RowOut& row, double bad) const { write_row(row, Row{}, bad); }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        write_row(row, test_column<F>(s_, x, missing, work_[t]), 0);
    }
    void finish(int) const {}

private:
    const Shared& s_;
    WorkSpace work_;
};

// Columns a thread takes at a time in a linear family's screening: their
// projections on the covariates' basis are one matrix product, which reads
// the basis once for all of them.
constexpr int kBatch = 16;

// A linear family's kernel with covariates: complete columns kBatch at a
// time through one product with the basis, the others one by one. Each
// column's numbers are formed alike in any batch, so the thread count and
// the batches change nothing.
template <class F>
class LinearBatchKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    LinearBatchKernel(const Shared& s, int threads)
        : s_(s),
          work_(s, threads),
          ld_(work_.ld()),
          batches_(ld_, static_cast<Index>(kBatch) * threads),
          shares_(s.k - 1, static_cast<Index>(kBatch) * threads),
          pending_(threads),
          d_{s.m, s.k, s.basis, s.m, s.resid, s.null.deviance} {}

    Index batch() const { return kBatch; }
    Index rows() const { return s_.m; }
    // The thread's next free slot of its batch.
    double* buffer(int t, int) { return slot(t, pending_[t].n); }
    void refuse(const velto::RowOut& row, double bad) const { write_row(row, Row{}, bad); }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        if (missing) {
            write_row(row, test_column<F>(s_, x, missing, work_[t]), 0);
            return;
        }
        Pending& b = pending_[t];
        double* into = slot(t, b.n);
        if (x != into) std::copy(x, x + s_.m, into);
        b.rows[b.n++] = row;
    }
    void finish(int t) {
        Pending& b = pending_[t];
        const int n = b.n;
        b.n = 0;
        if (!n) return;
        const Index m = s_.m;
        double* B = slot(t, 0);
        // Always the full width: the product's blocking, and so each
        // column's sums, then depend on m and k alone.
        for (int c = n; c < kBatch; ++c) std::fill(B + c * ld_, B + c * ld_ + m, 0.0);
        const MatrixView Q(s_.basis + m, m, s_.k - 1, Eigen::OuterStride<>(m));
        const Eigen::Map<const Eigen::MatrixXd, 0, Eigen::OuterStride<>> X(
            B, m, kBatch, Eigen::OuterStride<>(ld_));
        Eigen::Map<Eigen::MatrixXd> C(shares_.col(static_cast<Index>(kBatch) * t).data(),
                                      s_.k - 1, kBatch);
        C.noalias() = Q.transpose() * X;
        for (int c = 0; c < n; ++c) {
            const velto::LinearFit f =
                velto::linear_finish(d_, B + c * ld_, C.col(c).squaredNorm(), work_[t].r);
            write_row(b.rows[c], linear_result(s_, d_, f), 0);
        }
    }

private:
    // A thread's batch so far, a cache line apart from the next thread's.
    struct Pending {
        int n = 0;
        velto::RowOut rows[kBatch];
        char apart[64];
    };
    double* slot(int t, int c) {
        return batches_.col(static_cast<Index>(kBatch) * t + c).data();
    }

    const Shared& s_;
    WorkSpace work_;
    Index ld_;
    Eigen::MatrixXd batches_, shares_;
    std::vector<Pending> pending_;
    velto::LinearDesign d_;
};

// Tests the block's columns into res (p x kResultColumns, column-major).
// A column with an infinite value, or with a missing one under "fail", is
// not tested: its seventh result column gives the row, negative for an
// infinite value, for R to report.
template <class F>
void screen_block(const velto::ColumnBlock& x, const Shared& s, bool parallel,
                  double* res) {
    const int threads = team(x.size(), parallel);
    const velto::MissingPolicy policy = s.missing == kFail   ? velto::MissingPolicy::fail
                                        : s.missing == kOmit ? velto::MissingPolicy::omit
                                                             : velto::MissingPolicy::mean;
    if (F::linear && s.k > 1) {
        LinearBatchKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else {
        AdjustedKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    }
}

// Several traits' tests as one kernel of the column loop: each column is
// read once, on the rows some trait uses, and every trait's kernel K (its
// own covariate-only fit in its Shared) tests its rows of it. A trait whose
// rows are not all those read has them gathered, by `at`, into the slot
// its kernel would have read the column into; each trait's numbers are
// then those of its own screening.
template <class K>
class TraitsKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    TraitsKernel(const std::vector<Shared>& s, const std::vector<const int*>& at, Index rows,
                 int threads)
        : at_(at), ld_(velto::padded_rows(static_cast<int>(rows))), read_(ld_, threads) {
        traits_.reserve(s.size());
        for (const Shared& one : s) traits_.push_back(std::make_unique<K>(one, threads));
    }
    // The kernels are of one type, so their batches are of one size.
    Index batch() const { return traits_.front()->batch(); }
    double* buffer(int t, int) { return read_.col(t).data(); }
    void refuse(const velto::RowOut& row, double bad) const {
        for (std::size_t i = 0; i < traits_.size(); ++i) traits_[i]->refuse(of(row, i), bad);
    }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        for (std::size_t i = 0; i < traits_.size(); ++i) {
            const int* at = at_[i];
            if (!at) {
                traits_[i]->fit(t, x, missing, of(row, i));
                continue;
            }
            double* into = traits_[i]->buffer(t, 0);
            const Index m = traits_[i]->rows();
            Index gaps = 0;
            for (Index r = 0; r < m; ++r) {
                into[r] = x[at[r]];
                if (std::isnan(into[r])) ++gaps;
            }
            traits_[i]->fit(t, into, gaps, of(row, i));
        }
    }
    void finish(int t) {
        for (auto& k : traits_) k->finish(t);
    }

private:
    // Trait i's result columns follow trait i - 1's.
    static velto::RowOut of(const velto::RowOut& row, std::size_t i) {
        return velto::RowOut{row.at + static_cast<Index>(i) * kResultColumns * row.stride,
                             row.stride};
    }

    std::vector<const int*> at_;
    Index ld_;
    Eigen::MatrixXd read_;
    std::vector<std::unique_ptr<K>> traits_;
};

// Several linear traits on the same rows and covariates: per column its
// projection on the covariates' basis, its mean and centred sum of squares
// once, and the centred column's sums with every trait's residuals, formed
// for a batch of columns while it is in cache. Each trait's row is
// LinearBatchKernel's but for the order of those sums. A column
// near the covariates' span, or with missing values, is tested trait by
// trait as one trait's screening tests it.
template <class F>
class LinearTraitsKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    LinearTraitsKernel(const std::vector<Shared>& s, int threads)
        : s_(s),
          m_(s[0].m),
          k_(s[0].k),
          count_(static_cast<int>(s.size())),
          ld_(velto::padded_rows(static_cast<int>(m_))),
          e_(m_, count_),
          batches_(ld_, static_cast<Index>(kBatch) * threads),
          shares_(k_ - 1, static_cast<Index>(kBatch) * threads),
          products_(count_, static_cast<Index>(kBatch) * threads),
          pending_(threads) {
        for (int i = 0; i < count_; ++i) {
            work_.push_back(std::make_unique<WorkSpace>(s[i], threads));
            designs_.push_back(velto::LinearDesign{m_, k_, s[i].basis, m_, s[i].resid,
                                                   s[i].null.deviance});
            e_.col(i) = VectorView(s[i].resid, m_);
        }
    }
    Index batch() const { return kBatch; }
    double* buffer(int t, int) { return slot(t, pending_[t].n); }
    void refuse(const velto::RowOut& row, double bad) const {
        for (int i = 0; i < count_; ++i) write_row(of(row, i), Row{}, bad);
    }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        if (missing) {
            for (int i = 0; i < count_; ++i)
                write_row(of(row, i), test_column<F>(s_[i], x, missing, (*work_[i])[t]), 0);
            return;
        }
        Pending& b = pending_[t];
        double* into = slot(t, b.n);
        if (x != into) std::copy(x, x + m_, into);
        b.rows[b.n++] = row;
    }
    void finish(int t) {
        Pending& b = pending_[t];
        const int n = b.n;
        b.n = 0;
        if (!n) return;
        double* B = slot(t, 0);
        // Always the full width: the products' blocking, and so each
        // column's sums, then depend on m, k and the traits alone.
        for (int c = n; c < kBatch; ++c) std::fill(B + c * ld_, B + c * ld_ + m_, 0.0);
        Eigen::Map<Eigen::MatrixXd> C(shares_.col(static_cast<Index>(kBatch) * t).data(),
                                      k_ - 1, kBatch);
        for (int c = 0; c < n; ++c)
            for (int j = 1; j < k_; ++j) C(j - 1, c) = velto::fixed_dot(s_[0].basis + j * m_, B + c * ld_, m_);
        // A column near the span is tested from itself, before it is
        // centred for the product, so that a column far from 0 loses no
        // digits there.
        double xbar[kBatch], css[kBatch];
        bool near[kBatch];
        for (int c = 0; c < n; ++c) {
            double* x = B + c * ld_;
            const double shares = C.col(c).squaredNorm();
            velto::centred_sums(x, m_, xbar[c], css[c]);
            near[c] = !(css[c] - shares > 1e-6 * css[c]);
            if (near[c]) {
                for (int i = 0; i < count_; ++i)
                    write_row(of(b.rows[c], i),
                              linear_result(s_[i], designs_[i],
                                            velto::linear_finish(designs_[i], x, shares,
                                                                 (*work_[i])[t].r)),
                              0);
            }
            for (Index r = 0; r < m_; ++r) x[r] -= xbar[c];
        }
        // Summed here rather than by Eigen's product, which may split its
        // sums over threads of its own where the loop runs on one.
        Eigen::Map<Eigen::MatrixXd> P(products_.col(static_cast<Index>(kBatch) * t).data(),
                                      count_, kBatch);
        for (int c = 0; c < n; ++c)
            if (!near[c])
                for (int i = 0; i < count_; ++i) P(i, c) = velto::fixed_dot(e_.col(i).data(), B + c * ld_, m_);
        const double df = static_cast<double>(m_ - k_ - 1);
        for (int c = 0; c < n; ++c) {
            if (near[c]) continue;
            const double sxx = css[c] - C.col(c).squaredNorm();
            for (int i = 0; i < count_; ++i) {
                const velto::LinearDesign& d = designs_[i];
                const double sxe = P(i, c);
                velto::LinearFit f;
                f.aliased = false;
                f.xbar = xbar[c];
                f.slope = sxe / sxx;
                f.drop = std::min(sxe * f.slope, d.rss0);
                f.deviance = d.rss0 - f.drop;
                f.std_error = std::sqrt(f.deviance / df / sxx);
                write_row(of(b.rows[c], i), linear_result(s_[i], d, f), 0);
            }
        }
    }

private:
    struct Pending {
        int n = 0;
        velto::RowOut rows[kBatch];
        char apart[64];
    };
    double* slot(int t, int c) {
        return batches_.col(static_cast<Index>(kBatch) * t + c).data();
    }
    static velto::RowOut of(const velto::RowOut& row, int i) {
        return velto::RowOut{row.at + static_cast<Index>(i) * kResultColumns * row.stride,
                             row.stride};
    }

    const std::vector<Shared>& s_;
    Index m_;
    int k_, count_;
    Index ld_;
    Eigen::MatrixXd e_;
    Eigen::MatrixXd batches_, shares_, products_;
    std::vector<Pending> pending_;
    std::vector<std::unique_ptr<WorkSpace>> work_;
    std::vector<velto::LinearDesign> designs_;
};

// Whether the traits share their rows and covariates: all rows read, and
// the one basis of the covariates.
bool same_design(const std::vector<Shared>& s, const std::vector<const int*>& at) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (at[i] || s[i].k != s[0].k || s[i].m != s[0].m) return false;
        const Index size = s[0].m * s[0].k;
        if (!std::equal(s[i].basis, s[i].basis + size, s[0].basis)) return false;
    }
    return true;
}

// The block's columns tested for every trait into res (p x kResultColumns
// per trait, trait after trait), as screen_block tests them for one.
template <class F>
void screen_traits_block(const velto::ColumnBlock& x, const std::vector<Shared>& s,
                         const std::vector<const int*>& at, bool parallel, double* res) {
    const int threads = team(x.size(), parallel);
    const velto::MissingPolicy policy = s[0].missing == kFail   ? velto::MissingPolicy::fail
                                        : s[0].missing == kOmit ? velto::MissingPolicy::omit
                                                                : velto::MissingPolicy::mean;
    bool batched = F::linear;
    for (const Shared& one : s) batched = batched && one.k > 1;
    if (batched && same_design(s, at)) {
        LinearTraitsKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else if (batched) {
        TraitsKernel<LinearBatchKernel<F>> kernel(s, at, x.rows(), threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else {
        TraitsKernel<AdjustedKernel<F>> kernel(s, at, x.rows(), threads);
        velto::column_loop(x, kernel, policy, threads, res);
    }
}

// A family's entry in the shared code table and its link, from the plan's
// two codes (R's table's).
struct FamilyCodes {
    const velto::family::FamilyEntry* entry;
    velto::family::Link link;
};

FamilyCodes family_codes(const velto::ScreenPlan& plan) {
    FamilyCodes f{velto::family::find_family(plan.family), velto::family::Link::logit};
    if (!f.entry || !velto::family::find_link(plan.link, f.link))
        throw std::invalid_argument("unknown family or link code " +
                                    std::to_string(plan.family) + ", " +
                                    std::to_string(plan.link));
    return f;
}

// Runs body with the column fits' policy of the family and link given.
template <class Body>
void with_kernel(const FamilyCodes& f, Body&& body) {
    velto::family::with_family(f.link, f.entry->variance,
                               [&](auto model) { body(Kernel<decltype(model)>()); });
}

// The covariate-only fit and the score test's factor, into the R objects
// allocated by the caller.
template <class F>
void null_family(const Problem& P, double tol, int maxiters, double* coef,
                 double* factor, double* proj, double* weights, double* chol,
                 double* basis, bool estimated, Fit& fit, double& dispersion) {
    const int k = P.k;
    const Index ld = velto::padded_rows(static_cast<int>(P.m));
    Eigen::MatrixXd pool(ld, 4);
    Eigen::MatrixXd slab(static_cast<Index>(velto::kSlabRows) * k, 1);
    Work W(k);
    Normal& E = W.cov;
    W.eta = pool.col(0).data();
    W.mu = pool.col(1).data();
    W.sw = pool.col(2).data();
    W.t = pool.col(3).data();
    W.slab = slab.data();
    E.beta = VectorView(coef, k);
    const double dev0 = evaluate<F>(P, E.beta, W);
    fit = irls<F>(P, W, dev0, tol, maxiters);
    if (fit.singular)
        throw std::invalid_argument(
            "covariates: the covariate-only model is singular under its working weights");
    Eigen::Map<Eigen::VectorXd>(coef, k) = E.beta;
    dispersion = dispersion_of(estimated, weigh<F>(P, W, true), P.m - k);
    normal_equations(P, W);
    if (!factorise(E))
        throw std::invalid_argument(
            "covariates: the covariate-only model is singular under its working weights");
    Eigen::Map<Eigen::MatrixXd> Fm(factor, k + 1, P.m);
    const MatrixView Z = P.Z();
    for (Index i = 0; i < P.m; ++i) {
        const double w = W.sw[i] * W.sw[i];
        weights[i] = w;
        Fm.col(i).head(k) = w * Z.row(i).transpose();
        Fm(k, i) = W.sw[i] * W.t[i];
    }
    E.llt.matrixL().solveInPlace(Fm.topRows(k));
    Eigen::Map<Eigen::MatrixXd>(chol, k, k) =
        E.llt.matrixLLT().triangularView<Eigen::Lower>();
    Eigen::Map<Eigen::VectorXd> pr(proj, k);
    pr = E.b;
    E.llt.matrixL().solveInPlace(pr);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(Z);
    Eigen::Map<Eigen::MatrixXd>(basis, P.m, k) =
        qr.householderQ() * Eigen::MatrixXd::Identity(P.m, k);
}

}  // namespace

SEXP adjusted_null(SEXP ys, SEXP zs, SEXP starts, const velto::ScreenPlan& plan) {
    const FamilyCodes fc = family_codes(plan);
    const double tol = plan.tol;
    const int maxiters = plan.maxiters;
    Rcpp::NumericVector y, start, coef, proj, weights;
    Rcpp::NumericMatrix z, factor, chol, basis;
    velto::r_alloc([&] {
        y = Rcpp::as<Rcpp::NumericVector>(ys);
        z = Rcpp::as<Rcpp::NumericMatrix>(zs);
        start = Rcpp::as<Rcpp::NumericVector>(starts);
        coef = Rcpp::clone(start);
        factor = Rcpp::NumericMatrix(z.ncol() + 1, z.nrow());
        proj = Rcpp::NumericVector(z.ncol());
        weights = Rcpp::NumericVector(z.nrow());
        chol = Rcpp::NumericMatrix(z.ncol(), z.ncol());
        basis = Rcpp::NumericMatrix(z.nrow(), z.ncol());
        return R_NilValue;
    });
    const Index m = z.nrow();
    const int k = z.ncol();
    if (y.size() != m || start.size() != k || k < 1)
        throw std::invalid_argument("y, covariates and start do not match");
    Fit fit{0, 0, false, false};
    double dispersion = 1.0;
    {
        const Problem P{m, k, z.begin(), m, y.begin(), nullptr};
        with_kernel(fc, [&](auto kernel) {
            null_family<decltype(kernel)>(P, tol, maxiters, coef.begin(), factor.begin(),
                                          proj.begin(), weights.begin(), chol.begin(),
                                          basis.begin(), fc.entry->dispersion, fit,
                                          dispersion);
        });
    }
    return velto::r_alloc([&]() -> SEXP {
        return Rcpp::List::create(
            Rcpp::Named("coefficients") = coef, Rcpp::Named("deviance") = fit.deviance,
            Rcpp::Named("dispersion") = dispersion, Rcpp::Named("iter") = fit.iter,
            Rcpp::Named("converged") = fit.converged, Rcpp::Named("factor") = factor,
            Rcpp::Named("proj") = proj, Rcpp::Named("weights") = weights,
            Rcpp::Named("chol") = chol, Rcpp::Named("basis") = basis);
    });
}

namespace {

// One trait's covariate-only model as the entry reads it: y and Z on its
// rows, the fit of adjusted_null, and (several traits) `at`, its rows'
// places among those read, or none where it uses them all.
struct TraitModel {
    Rcpp::NumericVector y, coef, proj, weights;
    Rcpp::NumericMatrix z, factor, chol, basis;
    Rcpp::IntegerVector at;
    bool all_rows = true;
    double deviance = 0, dispersion = 1;
    bool converged = false;
    Eigen::MatrixXd info;
    Eigen::VectorXd wr, resid;
    double weight_ratio = 0;

    // Reads the R objects; under r_alloc.
    void read(SEXP ys, SEXP zs, const Rcpp::List& null) {
        y = Rcpp::as<Rcpp::NumericVector>(ys);
        z = Rcpp::as<Rcpp::NumericMatrix>(zs);
        coef = Rcpp::as<Rcpp::NumericVector>(null["coefficients"]);
        factor = Rcpp::as<Rcpp::NumericMatrix>(null["factor"]);
        proj = Rcpp::as<Rcpp::NumericVector>(null["proj"]);
        weights = Rcpp::as<Rcpp::NumericVector>(null["weights"]);
        chol = Rcpp::as<Rcpp::NumericMatrix>(null["chol"]);
        basis = Rcpp::as<Rcpp::NumericMatrix>(null["basis"]);
        deviance = Rcpp::as<double>(null["deviance"]);
        dispersion = Rcpp::as<double>(null["dispersion"]);
        converged = Rcpp::as<bool>(null["converged"]);
        all_rows = !null.containsElementNamed("at") || Rf_isNull(null["at"]);
        if (!all_rows) at = Rcpp::as<Rcpp::IntegerVector>(null["at"]);
    }

    // Checks the shapes against the rows read of x and forms what the
    // column tests read; nothing here calls R.
    void prepare(Index rows_read, bool linear) {
        const Index m = z.nrow();
        const int k = z.ncol();
        if (y.size() != m || (all_rows ? rows_read != m : at.size() != m))
            throw std::invalid_argument(
                "y, the covariates and the rows read of x do not match");
        for (Index r = 0; !all_rows && r < m; ++r)
            if (at[r] < 0 || at[r] >= rows_read)
                throw std::invalid_argument("a trait's rows are not among those read of x");
        if (coef.size() != k || factor.nrow() != k + 1 || factor.ncol() != m ||
            proj.size() != k || weights.size() != m || chol.nrow() != k ||
            chol.ncol() != k || basis.nrow() != m || basis.ncol() != k)
            throw std::invalid_argument("the covariate-only fit does not match the covariates");
        const Eigen::Map<const Eigen::MatrixXd> L0(chol.begin(), k, k);
        info = L0 * L0.transpose();
        wr = Eigen::Map<const Eigen::MatrixXd>(factor.begin(), k + 1, m).row(k).transpose();
        const Eigen::Map<const Eigen::VectorXd> w(weights.begin(), m);
        const double low = m ? w.minCoeff() : 0.0, high = m ? w.maxCoeff() : 0.0;
        weight_ratio = low > 0 && std::isfinite(high) ? low / high : 0.0;
        if (linear) {
            resid = Eigen::Map<const Eigen::VectorXd>(y.begin(), m);
            resid.noalias() -= Eigen::Map<const Eigen::MatrixXd>(z.begin(), m, k) *
                               Eigen::Map<const Eigen::VectorXd>(coef.begin(), k);
        }
    }

    Shared shared(const velto::ScreenPlan& plan, const FamilyCodes& fc) const {
        return Shared{static_cast<int>(plan.test), static_cast<int>(plan.missing),
                      static_cast<int>(plan.firth), fc.entry->dispersion,
                      plan.tol, plan.maxiters, z.nrow(), static_cast<int>(z.ncol()),
                      z.begin(), y.begin(),
                      Null{coef.begin(), deviance, dispersion, converged},
                      factor.begin(), proj.begin(), weights.begin(),
                      chol.begin(), basis.begin(), resid.data(), info.data(), wr.data(),
                      weight_ratio};
    }
};

}  // namespace

// Several traits: y, z and null are lists, a trait each, and the result's
// columns are each trait's kResultColumns in turn.
SEXP adjusted_screen(SEXP source, SEXP cols, SEXP ys, SEXP zs,
                     const Rcpp::List& null, const velto::ScreenPlan& plan) {
    const FamilyCodes fc = family_codes(plan);
    // Where x lies and how it is stored, checked and opened.
    const velto::ColumnBlock x(source, cols);
    const Index p = x.size();
    const bool traits = TYPEOF(ys) == VECSXP;
    const int count = traits ? Rf_length(ys) : 1;
    if (traits && (TYPEOF(zs) != VECSXP || Rf_length(zs) != count || null.size() != count ||
                   count < 1))
        throw std::invalid_argument("y, the covariates and the fits must be one per trait");
    std::vector<TraitModel> models(count);
    Rcpp::NumericMatrix res;
    velto::r_alloc([&] {
        for (int t = 0; t < count; ++t) {
            if (traits)
                models[t].read(VECTOR_ELT(ys, t), VECTOR_ELT(zs, t),
                               Rcpp::as<Rcpp::List>(null[t]));
            else
                models[t].read(ys, zs, null);
        }
        res = Rcpp::NumericMatrix(static_cast<int>(p), kResultColumns * count);
        return R_NilValue;
    });
    const bool linear = fc.entry->variance == velto::family::Variance::gaussian &&
                        fc.link == velto::family::Link::identity;
    for (TraitModel& model : models) model.prepare(x.rows(), linear);
    if (p == 0) return res;
    // From here on nothing calls R.
    std::vector<Shared> s;
    std::vector<const int*> at;
    for (const TraitModel& model : models) {
        s.push_back(model.shared(plan, fc));
        at.push_back(model.all_rows ? nullptr : model.at.begin());
    }
    const bool parallel = plan.parallel;
    with_kernel(fc, [&](auto kernel) {
        if (traits)
            screen_traits_block<decltype(kernel)>(x, s, at, parallel, res.begin());
        else
            screen_block<decltype(kernel)>(x, s[0], parallel, res.begin());
    });
    x.check_reads();
    return res;
}
