// Per-column Gamma screening: for each column of x, the two-parameter
// log-link model y ~ 1 + x[, j]. All working weights are 1, so each column's
// 2 x 2 cross-product matrix is inverted once, in closed form.
#include "routines.h"
#include "routine_columns.h"
#include "threads.h"

#include <cmath>

namespace {

typedef velto::GammaColumns::Shared Shared;

// The three distinct entries of the symmetric inverse of [n, sum x; sum x, sum x^2]: c11 goes with
// the intercept, c22 with the slope.
struct Inverse {
    double c11, c12, c22;
};

// For x = 1, 2, 3 the sums are s1 = 6 and s2 = 14, the determinant is 3 * 14 - 36 = 6, and the
// result is c11 = 14/6, c12 = -1, c22 = 0.5.
Inverse cross_inverse(const double* x, int n) {
    double s1 = 0.0, s2 = 0.0;
    for (int i = 0; i < n; ++i) {
        s1 += x[i];
        s2 += x[i] * x[i];
    }
    // A zero determinant (a constant column) is left to give Inf or NaN.
    const double m = 1.0 / (static_cast<double>(n) * s2 - s1 * s1);
    return Inverse{s2 * m, (-s1) * m, static_cast<double>(n) * m};
}

// Sets eta and mu at (b0, b1) and returns the deviance. The serial variant
// reuses log y; the threaded one takes a fresh logarithm per observation.
template <bool fresh_log>
double evaluate(const double* x, const Shared& s, double b0, double b1,
                double* eta, double* mu) {
    double dev = 0.0;
    for (int i = 0; i < s.n; ++i) {
        eta[i] = x[i] * b1 + b0;
        mu[i] = std::exp(eta[i]);
        double term;
        // Both branches give y/mu - 1 - log(y/mu), since log mu is eta, but they round
        // differently. With y = 2 and eta = 0 each yields 1 - log 2, about 0.307.
        if (fresh_log) {
            const double r = 1.0 / mu[i];
            term = (s.y[i] - mu[i]) * r - std::log(s.y[i] * r);
        } else {
            term = ((s.y[i] / mu[i] - 1.0) - s.logy[i]) + eta[i];
        }
        dev += 2 * term;
    }
    return dev;
}

// Fits column x into out[0], out[stride], ... out[3 * stride].
template <bool fresh_log>
velto::ColumnFit fit_column(const double* x, const Shared& s, const Inverse& c,
                            double* eta, double* mu, double* out,
                            Eigen::Index stride) {
    const int n = s.n;

    // Start from the least-squares fit of log y.
    double S0 = 0.0, S1 = 0.0;
    for (int i = 0; i < n; ++i) {
        S0 += s.logy[i];
        S1 += s.logy[i] * x[i];
    }
    // The inverse times the cross-products (S0, S1) solves the normal equations; with unit weights
    // the same inverse serves every later pass.
    double b0 = c.c11 * S0 + c.c12 * S1;
    double b1 = S0 * c.c12 + S1 * c.c22;
    double dev = evaluate<fresh_log>(x, s, b0, b1, eta, mu);

    // The starting solve counts as one, so convergence on the first pass reports 2. With maxiters
    // below 1 the starting fit is returned with its flag false.
    velto::ColumnFit fit{1, false};
    if (s.maxiters >= 1) {
        // Wider than maxiters, so the limit stops even at INT_MAX.
        long long passes = 1;
        for (;;) {
            double Sz = 0.0, Sxz = 0.0;
            for (int i = 0; i < n; ++i) {
                const double r = 1.0 / mu[i];
                // Working response: under the log link dmu/deta is mu, so the residual is divided
                // by mu. The Gamma variance mu^2 cancels the squared derivative, which is why the
                // weights are 1.
                const double z = (s.y[i] - mu[i]) * r + eta[i];
                Sz += z;
                Sxz += z * x[i];
            }
            b0 = c.c11 * Sz + c.c12 * Sxz;
            b1 = Sz * c.c12 + Sxz * c.c22;
            // Must be saved before dev is overwritten. A move from 10 to 10.001 gives a ratio of
            // 0.001 / 10.101, about 9.9e-5; the added 0.1 keeps the divisor positive when the
            // deviance is 0. The comparison is strict, so a tol of 0 never stops the loop early.
            const double devold = dev;
            dev = evaluate<fresh_log>(x, s, b0, b1, eta, mu);
            // A NaN ratio fails the test, so the loop goes on to the limit.
            if (s.tol > std::abs(dev - devold) / (std::abs(dev) + 0.1)) {
                fit = velto::ColumnFit{static_cast<int>(passes) + 1, true};
                break;
            }
            if (++passes > s.maxiters) {
                fit.solves = s.maxiters + 1;
                break;
            }
        }
    }

    // Each solve is followed by evaluate, so mu here belongs to the final b0 and b1 on whichever
    // path the loop ended.
    double pearson = 0.0;
    for (int i = 0; i < n; ++i) {
        const double r = (s.y[i] - mu[i]) * (1.0 / mu[i]);
        pearson += r * r;
    }
    out[0] = b0;
    out[stride] = b1;
    out[2 * stride] = dev;
    // The Pearson dispersion estimate, on n - 2 degrees of freedom; with n = 2 the divisor is zero
    // and the result is not finite.
    out[3 * stride] = pearson / s.df;
    return fit;
}

// Columns lie end to end in Eigen's default column-major storage; the offset is formed in
// Eigen::Index because it can exceed an int.
const double* column(const Eigen::MatrixXd& x, int j) {
    return x.data() + static_cast<Eigen::Index>(j) * x.rows();
}

}  // namespace

velto::GammaColumns::GammaColumns(const double* y, int n, double tol,
                                  int maxiters)
    : logy_(n) {
    for (int i = 0; i < n; ++i) logy_[i] = std::log(y[i]);
    // s_ refers to the caller's y and to logy_ by pointer, so y must outlive this object and logy_
    // must not be resized.
    s_ = Shared{y, logy_.data(), n, n - 2.0, tol, maxiters};
}

// Writes only through eta, mu (n values each) and out, so concurrent calls need separate buffers.
// It uses the same variant as gammas_cpp_parallel.
velto::ColumnFit velto::GammaColumns::fit(const double* x, double* eta,
                                          double* mu, double* out,
                                          Eigen::Index stride) const {
    return fit_column<true>(x, s_, cross_inverse(x, s_.n), eta, mu, out, stride);
}

Eigen::MatrixXd gammas_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                           double tol, int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 4);
    const Eigen::VectorXd logy = y.array().log();
    Eigen::VectorXd c11(p), c12(p), c22(p);
    for (int j = 0; j < p; ++j) {
        const Inverse c = cross_inverse(column(x, j), n);
        c11[j] = c.c11;
        c12[j] = c.c12;
        c22[j] = c.c22;
    }
    if (p == 0) return res;
    Eigen::VectorXd eta(n), mu(n);
    const Shared s{y.data(), logy.data(), n, n - 2.0, tol, maxiters};
    // One eta and mu pair serves all columns, because fit_column refills both before reading them.
    // Starting at res.data() + j with stride p fills row j: for p = 5 and j = 2, elements 2, 7, 12
    // and 17.
    for (int j = 0; j < p; ++j)
        fit_column<false>(column(x, j), s, Inverse{c11[j], c12[j], c22[j]},
                          eta.data(), mu.data(), res.data() + j, p);
    return res;
}

Eigen::MatrixXd gammas_cpp_parallel(const Eigen::MatrixXd& x,
                                    const Eigen::VectorXd& y, double tol,
                                    int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 4);
    Eigen::VectorXd logy(n);
    const Eigen::Index ld = velto::padded_rows(n);
    const int threads = omp_get_max_threads();
    // One column of work space per thread, picked by thread number below; fit_column uses its
    // first n values.
    Eigen::MatrixXd eta(ld, threads), mu(ld, threads);

#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (!velto::in_forked_child())
#endif
    // This loop finishes before the next one starts, as the starting fit of every column reads the
    // whole of logy.
    for (int i = 0; i < n; ++i) logy[i] = std::log(y[i]);

    const Shared s{y.data(), logy.data(), n, n - 2.0, tol, maxiters};
#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (!velto::in_forked_child())
#endif
    // Each column is fitted by a single thread and writes only its own row of res, so the schedule
    // does not affect the numbers.
    for (int j = 0; j < p; ++j) {
        const int t = omp_get_thread_num();
        const double* xj = column(x, j);
        fit_column<true>(xj, s, cross_inverse(xj, n), eta.col(t).data(),
                         mu.col(t).data(), res.data() + j, p);
    }
    return res;
}

// The two routes can differ in the last digits, and so occasionally in the number of passes,
// because their deviances are rounded differently.
Eigen::MatrixXd gammas_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                           double tol, int maxiters, bool parallel) {
    return parallel ? gammas_cpp_parallel(x, y, tol, maxiters)
                    : gammas_cpp(x, y, tol, maxiters);
}
