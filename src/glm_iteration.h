// glm.fit's iteration written once, on a design given as a policy: the
// in-memory matrix (glm_engine.cpp), a dgCMatrix (sparse_fit.cpp) and the
// rows of a file (stream_fit.cpp) each supply the products the iteration
// takes, so the start, the solves, the aliasing rule, step halving and the
// stopping rules are the same code for all of them.
//
// A design X is a class with
//   rows(), cols();
//   predict(beta, eta)               eta = X beta
//   crossprod(v, out)                out = X' v
//   form(w, v, A, b, poll)           A's lower triangle X' diag(w) X, b = X' v;
//                                    poll() between long pieces of the work
//   column_residual(j, kept, rank, c, r)   r = x_j - sum_k c_k x_kept[k]
//   kept_crossprod(kept, rank, w, r, g)    g_k = x_kept[k]' diag(w) r
//   subtract(kept, rank, g, r)             r -= sum_k g_k x_kept[k]
//   least_squares(kept, rank, w, t, coef)  the QR solution on the kept
//                                    columns of min |sqrt(w) (t - X c)|, or
//                                    false where the design has none.
// Each gives results fixed by the design's size, whatever the team.
#ifndef VELTO_GLM_ITERATION_H
#define VELTO_GLM_ITERATION_H

#include "glm_engine.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <vector>

namespace velto {
namespace glm {

// Keeps Eigen's own products on one thread for a scope (they would cut
// their work by the thread count), restored however the scope is left.
class SerialEigen {
public:
    SerialEigen() : threads_(Eigen::nbThreads()) { Eigen::setNbThreads(1); }
    ~SerialEigen() { Eigen::setNbThreads(threads_); }
    SerialEigen(const SerialEigen&) = delete;
    SerialEigen& operator=(const SerialEigen&) = delete;

private:
    int threads_;
};

// Runs the poll once about kPollWork multiply-adds have been done since it
// last ran, so that a small fit spends nothing on it and a large one stops
// within tens of milliseconds.
class WorkMeter {
public:
    explicit WorkMeter(const std::function<void()>& poll) : poll_(poll) {}
    void add(Eigen::Index work) {
        done_ += work;
        if (done_ < kPollWork || !poll_) return;
        done_ = 0;
        poll_();
    }

private:
    const std::function<void()>& poll_;
    Eigen::Index done_ = 0;
};

// Solves the normal equations A beta = b (A's lower triangle) as glm.fit's
// pivoted QR would: a column whose part not explained by the columns kept
// before it has a squared norm below tol^2 of its own is aliased, gets a
// zero coefficient and goes to the end of the pivot. That part's squared
// norm is the Cholesky pivot, so a full-rank A (the usual case) is one
// blocked factorisation; otherwise the factor is grown a column at a time.
//
// Rounding in the normal equations is of order eps times the squared
// condition number, far above tol^2 for a column aliased exactly within
// nested factors. So a column whose pivot falls below kSuspect of its norm
// is measured again from X itself: the weighted norm of its residual on the
// kept columns, computed (with one step of refinement) as a QR would see it.
//
// A column kept although its pivot fell below kSuspect leaves the kept
// columns close to collinear: the normal equations' solution then carries
// rounding of order eps times the squared condition number, enough to move
// the deviance from step to step so that the fit never converges. Such a
// step is solved instead by a QR of sqrt(w) X on the kept columns, as
// glm.fit solves every step (least_squares).
constexpr double kSuspect = 1e-8;

template <class X>
class AliasingSolver {
public:
    AliasingSolver(X& x, const Eigen::VectorXd& w)
        : x_(x), w_(w), L_(x.cols(), x.cols()), l_(x.cols()), rhs_(x.cols()),
          c_(x.cols()), g_(x.cols()), resid_(x.rows()), kept_(x.cols()),
          used_(x.cols()) {}

    // Whether the last solve kept a column measured as nearly aliased.
    bool ill_conditioned() const { return ill_; }

    // beta on the kept columns (zero elsewhere) minimising the weighted
    // squares of target - X beta, by the design's Householder QR; rows of
    // weight zero add nothing. False, beta left alone, where the design
    // has no such QR.
    bool least_squares(const Eigen::Ref<const Eigen::VectorXd>& target,
                       Eigen::VectorXd& beta) {
        if (rank_ > 0 && !x_.least_squares(kept_.data(), rank_, w_, target, rhs_))
            return false;
        beta.setZero();
        for (int r = 0; r < rank_; ++r) beta[kept_[r]] = rhs_[r];
        return true;
    }

    // A QR of `rows` rows has at most that rank: so has this solve.
    int solve(const Eigen::MatrixXd& A, const Eigen::VectorXd& b, double tol,
              Eigen::Index rows, Eigen::VectorXd& beta, int* pivot) {
        const int p = static_cast<int>(A.rows());
        const double tol2 = tol * tol;
        ill_ = false;
        int rank = 0;
        if (factor_full(A, tol2, rows)) {
            for (int j = 0; j < p; ++j) kept_[j] = j;
            rank = p;
        } else {
            rank = grow(A, tol2, rows);
        }
        return finish(b, rank, beta, pivot);
    }

    // Adds to beta the solution for the right-hand side g on the columns
    // the last solve kept.
    void correct(const Eigen::VectorXd& g, Eigen::VectorXd& beta) {
        solve_kept(g);
        for (int r = 0; r < rank_; ++r) beta[kept_[r]] += rhs_[r];
    }

    // The solve of a positive definite A of full rank alone, the one
    // blocked factorisation: false, beta and pivot left alone, for any
    // other A (an observed information that is not positive definite).
    bool solve_full(const Eigen::MatrixXd& A, const Eigen::VectorXd& b, double tol,
                    Eigen::Index rows, Eigen::VectorXd& beta, int* pivot) {
        const int p = static_cast<int>(A.rows());
        ill_ = false;
        if (!factor_full(A, tol * tol, rows)) return false;
        for (int j = 0; j < p; ++j) kept_[j] = j;
        finish(b, p, beta, pivot);
        return true;
    }

private:
    bool factor_full(const Eigen::MatrixXd& A, double tol2, Eigen::Index rows) {
        const int p = static_cast<int>(A.rows());
        L_.triangularView<Eigen::Lower>() = A.triangularView<Eigen::Lower>();
        Eigen::LLT<Eigen::Ref<Eigen::MatrixXd>, Eigen::Lower> llt(L_);
        bool full = llt.info() == Eigen::Success && rows >= p;
        for (int j = 0; full && j < p; ++j)
            full = L_(j, j) * L_(j, j) >= std::max(tol2, kSuspect) * reference(A(j, j));
        return full;
    }

    int finish(const Eigen::VectorXd& b, int rank, Eigen::VectorXd& beta, int* pivot) {
        const int p = static_cast<int>(beta.size());
        rank_ = rank;
        solve_kept(b);
        beta.setZero();
        int next = rank;
        std::vector<char>& used = used_;
        std::fill(used.begin(), used.end(), 0);
        for (int r = 0; r < rank; ++r) {
            beta[kept_[r]] = rhs_[r];
            pivot[r] = kept_[r] + 1;
            used[kept_[r]] = 1;
        }
        for (int j = 0; j < p; ++j)
            if (!used[j]) pivot[next++] = j + 1;
        return rank;
    }

    void solve_kept(const Eigen::VectorXd& b) {
        for (int r = 0; r < rank_; ++r) rhs_[r] = b[kept_[r]];
        auto R = L_.topLeftCorner(rank_, rank_).triangularView<Eigen::Lower>();
        R.solveInPlace(rhs_.head(rank_));
        R.transpose().solveInPlace(rhs_.head(rank_));
    }

    // dqrdc2 measures a zero column against 1.
    static double reference(double ajj) { return ajj > 0 ? ajj : 1; }

    int grow(const Eigen::MatrixXd& A, double tol2, Eigen::Index rows) {
        const int p = static_cast<int>(A.rows());
        int rank = 0;
        for (int j = 0; j < p && rank < rows; ++j) {
            for (int r = 0; r < rank; ++r) l_[r] = A(j, kept_[r]);
            L_.topLeftCorner(rank, rank).triangularView<Eigen::Lower>()
                .solveInPlace(l_.head(rank));
            double d = A(j, j) - l_.head(rank).squaredNorm();
            const double ref = reference(A(j, j));
            const bool suspect = d < kSuspect * ref;
            if (suspect) d = residual_norm(j, rank);
            if (!(d >= tol2 * ref) && !std::isnan(d)) continue;
            ill_ = ill_ || suspect;
            L_.row(rank).head(rank) = l_.head(rank).transpose();
            L_(rank, rank) = std::sqrt(d);
            kept_[rank++] = j;
        }
        return rank;
    }

    // sum w r^2 for r = x_j - X_kept c, c its least-squares coefficients
    // (l_ holds L^-1 X_kept' W x_j).
    double residual_norm(int j, int rank) {
        auto R = L_.topLeftCorner(rank, rank).triangularView<Eigen::Lower>();
        c_.head(rank) = l_.head(rank);
        R.transpose().solveInPlace(c_.head(rank));
        x_.column_residual(j, kept_.data(), rank, c_, resid_);
        x_.kept_crossprod(kept_.data(), rank, w_, resid_, g_);
        R.solveInPlace(g_.head(rank));
        R.transpose().solveInPlace(g_.head(rank));
        x_.subtract(kept_.data(), rank, g_, resid_);
        return (w_.array() * resid_.array().square()).sum();
    }

    X& x_;
    const Eigen::VectorXd& w_;
    int rank_ = 0;
    bool ill_ = false;
    Eigen::MatrixXd L_;
    Eigen::VectorXd l_, rhs_, c_, g_, resid_;
    std::vector<int> kept_;
    std::vector<char> used_;
};

template <class X>
void run_irls(X& x, const Column& y, const Column& prior, const Column& offset,
              const double* start_values, Family& family, const Control& control,
              Result& res) {
    const Eigen::Index n = x.rows();
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd A(p, p);
    Eigen::VectorXd b(p), start(p), coefold(p), beta(p);
    Eigen::VectorXd eta = res.eta, mu(n), me(n), var(n), v(n);
    Eigen::VectorXd& w = var;  // the variance is spent once w is formed
    const Eigen::Index newton_rows = control.newton ? n : 0;
    Eigen::VectorXd factor(newton_rows), w_obs(newton_rows);
    AliasingSolver<X> solver(x, w);
    bool have_coefold = start_values != nullptr;
    if (have_coefold) coefold = Eigen::Map<const Eigen::VectorXd>(start_values, p);
    start = have_coefold ? coefold : Eigen::VectorXd::Zero(p);
    Eigen::VectorXd coef = start;

    double devold = 0;
    bool valid = true;
    family.evaluate(eta, mu, true, devold, valid);
    double dev = devold;

    auto update = [&](bool with_deviance) {
        x.predict(start, eta);
        eta += offset;
        family.evaluate(eta, mu, with_deviance, dev, valid);
    };
    auto fail = [&](Status status) { res.status = status; };
    if (!valid) return fail(Status::invalid_start);

    // Once eta = X start + offset, a step solves for the change of the
    // coefficients, whose right-hand side X' W (y - mu) / mu.eta is small
    // near the solution: the normal equations' rounding (eps times the
    // squared condition number of sqrt(w) X) then falls on the change, not
    // on the coefficients, which end as accurate as glm's QR makes them.
    bool increment = have_coefold;
    bool newton_ok = true;
    res.boundary = res.converged = false;
    WorkMeter meter(control.poll);
    const Eigen::Index np = n * p;
    // The kernel's pieces are long enough to look for an interrupt between
    // every two.
    auto poll = [&control] {
        if (control.poll) control.poll();
    };
    // Rows of weight zero (and v zero) add nothing: w, v and res.z are
    // finite there, so no 0 * Inf reaches the sums.
    auto form = [&](const Eigen::VectorXd& weights) {
        if (n == 0 || p == 0) {
            A.setZero();
            b.setZero();
            return;
        }
        x.form(weights, v, A, b, poll);
    };
    for (int iter = 1; iter <= control.maxit; ++iter) {
        meter.add(np);
        res.iter = iter;
        family.working(eta, mu, me, var);
        Eigen::Index good_rows = 0;
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(prior[i] > 0)) continue;
            if (std::isnan(var[i])) return fail(Status::na_variance);
            if (var[i] == 0) return fail(Status::zero_variance);
            if (std::isnan(me[i])) return fail(Status::na_mu_eta);
        }
        // glm.fit's QR refuses a weighted row that is not finite: a weight
        // below zero (a variance below zero at a mean out of the family's
        // range) has no square root, and then x is the argument at fault.
        bool finite_x = true, finite_z = true;
        for (Eigen::Index i = 0; i < n; ++i) {
            const bool good = prior[i] > 0 && me[i] != 0;
            res.good[i] = good;
            good_rows += good;
            if (good) {
                const double r = (y[i] - mu[i]) / me[i];
                res.z[i] = (eta[i] - offset[i]) + r;
                w[i] = prior[i] * me[i] * me[i] / var[i];
                v[i] = w[i] * (increment ? r : res.z[i]);
                finite_x = finite_x && w[i] >= 0 && w[i] <= DBL_MAX;
                finite_z = finite_z && std::isfinite(res.z[i]) && std::isfinite(v[i]);
            } else {
                res.z[i] = 0;
                w[i] = v[i] = 0;
            }
        }
        if (!finite_x) return fail(Status::nonfinite_x);
        if (!finite_z) return fail(Status::nonfinite_z);
        res.weights = w;
        if (good_rows == 0) {
            res.stop_reason = 1;
            break;
        }
        // Newton's step where it is asked for and the observed information
        // is positive definite; Fisher scoring's otherwise, after a Newton
        // step that raised the deviance (its quadratic model is poor there)
        // and always from a start without coefficients, whose solve is for
        // the coefficients themselves. Both share the right-hand side
        // X' w r, the gradient.
        bool newton = control.newton && increment && newton_ok &&
                      family.observed(eta, mu, factor);
        for (Eigen::Index i = 0; newton && i < n; ++i) {
            w_obs[i] = res.good[i] ? w[i] * (1 + (y[i] - mu[i]) * factor[i]) : 0;
            newton = std::isfinite(w_obs[i]);
        }
        if (newton) {
            form(w_obs);
            meter.add(np * p);
            newton = solver.solve_full(A, b, control.tol, good_rows, beta, res.pivot);
        }
        if (newton) {
            res.rank = p;
            ++res.newton_steps;
        } else {
            form(w);
            meter.add(np * p);
            res.rank = solver.solve(A, b, control.tol, good_rows, beta, res.pivot);
        }
        // The coefficients themselves, as glm.fit solves for them: a
        // change from start would move them by its rounding at every step,
        // and X beta, with its cancellation, the deviance.
        const bool by_qr = solver.ill_conditioned() && solver.least_squares(res.z, beta);
        if (by_qr) {
            meter.add(2 * np * p);
        } else if (!increment && beta.allFinite()) {
            // The first solve is for the coefficients themselves: one step
            // of refinement on the weighted residual, formed from X, brings
            // them near the accuracy of glm's QR.
            x.predict(beta, me);
            for (Eigen::Index i = 0; i < n; ++i)
                me[i] = res.good[i] ? w[i] * (res.z[i] - me[i]) : 0;
            x.crossprod(me, b);
            solver.correct(b, beta);
        } else if (increment) {
            // A column aliased now that was not before leaves a coefficient
            // the step cannot remove: solve for the coefficients themselves,
            // with X' W z = b + A start.
            bool stale = false;
            for (int r = res.rank; r < p; ++r)
                stale = stale || start[res.pivot[r] - 1] != 0;
            if (stale) {
                b.noalias() += A.selfadjointView<Eigen::Lower>() * start;
                beta.setZero();
                solver.correct(b, beta);
            } else {
                beta += start;
            }
        }
        if (!beta.allFinite()) {
            res.stop_reason = 2;
            break;
        }
        start = beta;
        increment = true;
        update(true);
        if (control.trace)
            Rprintf("Deviance = %.7g Iterations - %d\n", dev, iter);
        res.boundary = false;
        if (!std::isfinite(dev)) {
            if (!have_coefold) return fail(Status::no_valid_start);
            ++res.divergences;
            for (int ii = 1; !std::isfinite(dev); ++ii) {
                if (ii > control.maxit) return fail(Status::inner_loop_1);
                meter.add(np);
                start = (start + coefold) / 2;
                update(true);
            }
            res.boundary = true;
            if (control.trace) Rprintf("Step halved: new deviance = %.7g\n", dev);
        }
        if (!valid) {
            if (!have_coefold) return fail(Status::no_valid_start);
            ++res.out_of_bounds;
            for (int ii = 1; !valid; ++ii) {
                if (ii > control.maxit) return fail(Status::inner_loop_2);
                meter.add(np);
                start = (start + coefold) / 2;
                update(false);
            }
            family.evaluate(eta, mu, true, dev, valid);
            res.boundary = true;
            if (control.trace) Rprintf("Step halved: new deviance = %.7g\n", dev);
        }
        // The step taken (after any halving), measured at the weights that
        // made it; the first step from a start without coefficients has no
        // such measure and never ends the fit by the step rule.
        bool small_step = control.step_epsilon <= 0;
        if (!small_step && have_coefold) {
            beta = start - coefold;
            const double decrement =
                beta.dot(A.selfadjointView<Eigen::Lower>() * beta);
            small_step = decrement < control.step_epsilon * (0.1 + std::fabs(dev));
        }
        if (small_step &&
            std::fabs(dev - devold) / (0.1 + std::fabs(dev)) < control.epsilon) {
            res.converged = true;
            coef = start;
            break;
        }
        newton_ok = !(newton && dev > devold);
        devold = dev;
        coef = coefold = start;
        have_coefold = true;
    }
    res.coefficients = coef;
    res.eta = eta;
    res.mu = mu;
    res.deviance = dev;
}

}  // namespace glm
}  // namespace velto

#endif
