// Per-column Poisson screening: for each column of x, the two-parameter
// model y ~ 1 + x[, j] with log link, by Newton steps solved in closed form.
#include "routines.h"
#include "routine_columns.h"
#include "threads.h"

#include <cmath>

namespace {

typedef velto::PoissonColumns::Shared Shared;

// Half the deviance at b0 + b1 * x, leaving the linear predictor and the
// fitted means in eta and mu.
double evaluate(const double* x, const Shared& s, double b0, double b1,
                double* eta, double* mu) {
    double L = 0.0;
    for (int i = 0; i < s.n; ++i) {
        eta[i] = x[i] * b1 + b0;
        mu[i] = std::exp(eta[i]);
        const double yi = s.y[i];
        if (yi > 1e-16) L += s.ylogy[i] - std::log(mu[i]) * yi;
        L -= yi - mu[i];
    }
    return L;
}

// Fits column x into out[0], out[stride], out[2 * stride]. Both variants
// and the column-range screening run exactly this, so their results are
// identical.
velto::ColumnFit fit_column(const double* x, const Shared& s, double* eta,
                            double* mu, double* out, Eigen::Index stride) {
    const int n = s.n;

    // The first step is the weighted least-squares step from the
    // intercept-only fit, where every mean and every weight is ybar.
    double S1 = 0.0, S2 = 0.0, S3 = 0.0, S4 = 0.0;
    for (int i = 0; i < n; ++i) {
        const double z = (s.y[i] - s.ybar) * s.inv_ybar + s.log_ybar;
        const double xw = x[i] * s.ybar;
        S1 += xw;
        S2 += x[i] * xw;
        S3 += z * s.ybar;
        S4 += z * xw;
    }
    double R = 1.0 / (S2 * s.Sw0 - S1 * S1);
    double b0 = (S2 * S3 - S1 * S4) * R;
    double b1 = (S4 * s.Sw0 - S1 * S3) * R;

    double L_prev = evaluate(x, s, b0, b1, eta, mu);
    double dev = 2 * L_prev;
    velto::ColumnFit fit{1, false};
    // Without observations every update is NaN and every deviance 0.
    if (s.maxiters > 1 && n > 0) {
        int updates = 1;
        for (;;) {
            double Sw = 0.0, Swx = 0.0, Swxx = 0.0, Swz = 0.0, Swxz = 0.0;
            for (int i = 0; i < n; ++i) {
                double w = mu[i];
                if (1e-8 > w) w = 1e-8;
                const double z = (s.y[i] - mu[i]) * (1.0 / w) + eta[i];
                const double xw = w * x[i];
                Sw += w;
                Swx += xw;
                Swxx += x[i] * xw;
                Swz += w * z;
                Swxz += z * xw;
            }
            R = 1.0 / (Sw * Swxx - Swx * Swx);
            b0 = (Swxx * Swz - Swx * Swxz) * R;
            b1 = (Sw * Swxz - Swx * Swz) * R;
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

// The mean sums all ylen elements of y, even past row n.
velto::PoissonColumns::PoissonColumns(const double* y, Eigen::Index ylen,
                                      int n, double tol, int maxiters)
    : ylogy_(n) {
    for (int i = 0; i < n; ++i)
        ylogy_[i] = y[i] > 1e-16 ? y[i] * std::log(y[i]) : 0.0;
    const double ybar =
        Eigen::Map<const Eigen::VectorXd>(y, ylen).sum() / static_cast<double>(n);
    s_ = Shared{y,          ylogy_.data(), n,   ybar, std::log(ybar),
                1.0 / ybar, n * ybar,      tol, maxiters};
}

velto::ColumnFit velto::PoissonColumns::fit(const double* x, double* eta,
                                            double* mu, double* out,
                                            Eigen::Index stride) const {
    return fit_column(x, s_, eta, mu, out, stride);
}

Eigen::MatrixXd poiss_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 3);
    Eigen::VectorXd eta(n), mu(n);
    const velto::PoissonColumns columns(y.data(), y.size(), n, tol, maxiters);
    for (int j = 0; j < p; ++j)
        columns.fit(x.data() + static_cast<Eigen::Index>(j) * n, eta.data(),
                    mu.data(), res.data() + j, p);
    return res;
}

Eigen::MatrixXd poiss_parallel(const Eigen::MatrixXd& x,
                               const Eigen::VectorXd& y, double tol,
                               int maxiters) {
    velto::check_response_length(x, y, false);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    Eigen::MatrixXd res(p, 3);
    const Eigen::Index ld = velto::padded_rows(n);
    const int threads = omp_get_max_threads();
    Eigen::MatrixXd eta(ld, threads), mu(ld, threads);
    const velto::PoissonColumns columns(y.data(), y.size(), n, tol, maxiters);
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

Eigen::MatrixXd poiss_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters, bool parallel) {
    return parallel ? poiss_parallel(x, y, tol, maxiters)
                    : poiss_cpp(x, y, tol, maxiters);
}
