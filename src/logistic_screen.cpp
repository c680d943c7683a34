// Per-column logistic screening: for each column of x, the two-parameter
// model y ~ 1 + x[, j], by Newton steps solved in closed form.
#include "routines.h"
#include "routine_columns.h"
#include "threads.h"

#include <cmath>
#include <vector>

namespace {

typedef velto::LogisticColumns::Shared Shared;

// The fitted probability of the observed class, k + s * mu with (k, s) =
// (0, 1) for a success and (1, -1) for a failure: exactly mu and 1 - mu,
// without a branch on the response, which is as unpredictable as the
// response itself.
constexpr double kOffset[2] = {1.0, 0.0};
constexpr double kSign[2] = {-1.0, 1.0};
// The first step's working response, by the same token.
constexpr double kStart[2] = {-2.0, 2.0};

// Half the deviance of the success indicator at b0 + b1 * x, leaving the
// linear predictor and the fitted means in eta and mu.
double evaluate(const double* x, const Shared& s, double b0, double b1,
                double* eta, double* mu) {
    double L = 0.0;
    for (int i = 0; i < s.n; ++i) {
        eta[i] = x[i] * b1 + b0;
        mu[i] = 1.0 / (std::exp(-eta[i]) + 1.0);
        const unsigned char c = s.success[i];
        L -= std::log((kOffset[c] + kSign[c] * mu[i]) + 1e-16);
    }
    return L;
}

// Fits column x into out[0], out[stride], out[2 * stride]. Both variants
// and the column-range screening run exactly this, so their results are
// identical.
velto::ColumnFit fit_column(const double* x, const Shared& s, double* eta,
                            double* mu, double* out, Eigen::Index stride) {
    const int n = s.n;

    // The first step is the weighted least-squares step from b = 0, where
    // every mean is 0.5, every weight 0.25 and the working response +-2.
    double Sx = 0.0, Sxx = 0.0, Ss = 0.0, Ssx = 0.0;
    for (int i = 0; i < n; ++i) {
        const double si = kStart[s.success[i]];
        Sx += x[i];
        Sxx += x[i] * x[i];
        Ss += si;
        Ssx += si * x[i];
    }
    Sx *= 0.25;
    Sxx *= 0.25;
    Ss *= 0.25;
    Ssx *= 0.25;
    double D = s.m * Sxx - Sx * Sx;
    double b0 = (Sxx * Ss - Sx * Ssx) / D;
    double b1 = (s.m * Ssx - Sx * Ss) / D;

    double L_prev = evaluate(x, s, b0, b1, eta, mu);
    double dev = 2 * L_prev;
    velto::ColumnFit fit{1, false};
    if (s.maxiters > 1) {
        int updates = 1;
        for (;;) {
            double Sw = 0.0, Swx = 0.0, Swxx = 0.0, Swz = 0.0, Swxz = 0.0;
            for (int i = 0; i < n; ++i) {
                double w = (1.0 - mu[i]) * mu[i];
                if (1e-8 > w) w = 1e-8;
                const double z = (s.y[i] - mu[i]) / w + eta[i];
                const double xw = x[i] * w;
                Sw += w;
                Swx += x[i] * w;
                Swxx += x[i] * xw;
                Swz += w * z;
                Swxz += z * xw;
            }
            D = Sw * Swxx - Swx * Swx;
            b0 = (Swxx * Swz - Swx * Swxz) / D;
            b1 = (Sw * Swxz - Swx * Swz) / D;
            const double L_new = evaluate(x, s, b0, b1, eta, mu);
            // On convergence the row keeps the deviance of the iterate
            // before the final coefficients.
            if (s.tol >= std::abs(L_prev - L_new)) {
                fit = velto::ColumnFit{updates + 1, true};
                break;
            }
            if (++updates == s.maxiters) {
                dev = 2 * L_new;
                fit.solves = updates;
                break;
            }
            L_prev = L_new;
            dev = 2 * L_prev;
        }
    }
    out[0] = b0;
    out[stride] = b1;
    out[2 * stride] = dev;
    return fit;
}

}  // namespace

velto::LogisticColumns::LogisticColumns(const double* y, int n, double tol,
                                        int maxiters)
    : success_(n), s_{y, nullptr, n, 0.25 * n, tol, maxiters} {
    for (int i = 0; i < n; ++i) success_[i] = y[i] > 0.5;
    s_.success = success_.data();
}

velto::ColumnFit velto::LogisticColumns::fit(const double* x, double* eta,
                                             double* mu, double* out,
                                             Eigen::Index stride) const {
    return fit_column(x, s_, eta, mu, out, stride);
}

Eigen::MatrixXd logis_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 3);
    Eigen::VectorXd eta(n), mu(n);
    const velto::LogisticColumns columns(y.data(), n, tol, maxiters);
    for (int j = 0; j < p; ++j)
        columns.fit(x.data() + static_cast<Eigen::Index>(j) * n, eta.data(),
                    mu.data(), res.data() + j, p);
    return res;
}

Eigen::MatrixXd logis_parallel(const Eigen::MatrixXd& x,
                               const Eigen::VectorXd& y, double tol,
                               int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 3);
    const Eigen::Index ld = velto::padded_rows(n);
    const int threads = omp_get_max_threads();
    Eigen::MatrixXd eta(ld, threads), mu(ld, threads);
    const velto::LogisticColumns columns(y.data(), n, tol, maxiters);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (!velto::in_forked_child())
#endif
    for (int j = 0; j < p; ++j) {
        const int t = omp_get_thread_num();
        columns.fit(x.data() + static_cast<Eigen::Index>(j) * n,
                    eta.col(t).data(), mu.col(t).data(), res.data() + j, p);
    }
    return res;
}

Eigen::MatrixXd logis_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters, bool parallel) {
    return parallel ? logis_parallel(x, y, tol, maxiters)
                    : logis_cpp(x, y, tol, maxiters);
}
