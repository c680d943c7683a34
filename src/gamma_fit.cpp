// Gamma regression with log link and an intercept on all columns of x.
#include "routines.h"

#include <cmath>

Rcpp::List gamma_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                     double tol, int maxiters) {
    velto::check_response_length(x, y, false);
    velto::check_column_count(x);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    const int p1 = p + 1;
    // The counter reaches the limit plus one; capping the limit keeps that
    // within an int, and INT_MAX - 1 passes are as good as unbounded.
    const int limit = maxiters < INT_MAX ? maxiters : INT_MAX - 1;

    Eigen::MatrixXd X(n, p1);
    X.col(0).setOnes();
    X.rightCols(p) = x;

    // Every working weight of the log-link Gamma model is 1, so the normal
    // equations keep the matrix XᵀX and one inverse serves every pass.
    Eigen::MatrixXd XtX(p1, p1);
    XtX.noalias() = X.transpose() * X;
    const Eigen::LDLT<Eigen::MatrixXd> ldlt(XtX);
    const Eigen::MatrixXd Ainv = ldlt.solve(Eigen::MatrixXd::Identity(p1, p1));

    // Start from the least-squares fit of log y.
    Eigen::VectorXd z(n);
    for (int i = 0; i < n; ++i) z[i] = std::log(y[i]);
    Eigen::VectorXd Xtz(p1);
    Xtz.noalias() = X.transpose() * z;
    Eigen::VectorXd beta(p1);
    beta.noalias() = Ainv * Xtz;
    Eigen::VectorXd eta(n);
    eta.noalias() = X * beta;
    Eigen::VectorXd mu(n);
    for (int i = 0; i < n; ++i) mu[i] = std::exp(eta[i]);
    double dev = 0.0;
    for (int i = 0; i < n; ++i) {
        const double q = y[i] / mu[i];
        dev += 2 * ((q - 1.0) - std::log(q));
    }
    int iterations = 1;

    if (limit >= 1) {
        for (;;) {
            for (int i = 0; i < n; ++i) z[i] = y[i] / mu[i] + (eta[i] - 1.0);
            Xtz.noalias() = X.transpose() * z;
            beta.noalias() = Ainv * Xtz;
            eta.noalias() = X * beta;
            for (int i = 0; i < n; ++i) mu[i] = std::exp(eta[i]);
            const double devold = dev;
            dev = 0.0;
            for (int i = 0; i < n; ++i)
                dev += 2 * ((y[i] - mu[i]) / mu[i] - std::log(y[i] / mu[i]));
            // A NaN ratio fails the test, so the loop goes on to the limit.
            if (tol > std::abs(dev - devold) / (std::abs(dev) + 0.1)) break;
            if (++iterations > limit) break;
        }
    }

    double pearson = 0.0;
    for (int i = 0; i < n; ++i) {
        const double r = y[i] / mu[i] - 1.0;
        pearson += r * r;
    }
    const double phi = pearson / static_cast<double>(n - p1);
    const Eigen::MatrixXd vcov = phi * Ainv;
    const Eigen::VectorXd se = vcov.diagonal().array().sqrt();

    // The Eigen objects above are alive while R allocates the list.
    return Rcpp::List(velto::r_alloc([&] {
        return Rcpp::List::create(
            Rcpp::Named("coefficients") = beta, Rcpp::Named("deviance") = dev,
            Rcpp::Named("phi") = phi, Rcpp::Named("vcov") = vcov,
            Rcpp::Named("se") = se, Rcpp::Named("iterations") = iterations);
    }));
}
