// Poisson regression with log link and an intercept on all columns of x.
#include "routines.h"
#include "routine_normal.h"

#include <cmath>

namespace {

// Twice the sum of y log(y / mu) - (y - mu); the logarithm is taken only
// for positive responses, so zeros, negatives and NaN add just mu - y.
double deviance(const Eigen::VectorXd& y, const Eigen::VectorXd& mu, int n) {
    double S = 0.0;
    for (int i = 0; i < n; ++i) {
        if (y[i] > 0) S += y[i] * std::log(y[i] / mu[i]);
        S += mu[i] - y[i];
    }
    return 2 * S;
}

void set_mean(const Eigen::VectorXd& eta, Eigen::VectorXd& mu, int n) {
    for (int i = 0; i < n; ++i) mu[i] = std::exp(eta[i]);
}

// The floor keeps a weight positive when a mean underflows; a NaN mean
// stays NaN.
void set_weights(const Eigen::VectorXd& mu, Eigen::VectorXd& w, int n) {
    for (int i = 0; i < n; ++i) w[i] = 1e-8 > mu[i] ? 1e-8 : mu[i];
}

}  // namespace

Rcpp::List poisson_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                       double tol, int maxiters) {
    velto::check_response_length(x, y, true);
    if (x.rows() == 0)
        throw std::invalid_argument(
            "x has no rows; a Poisson fit needs at least one observation");
    velto::check_column_count(x);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    const int p1 = p + 1;

    Eigen::MatrixXd X(n, p1);
    X.col(0).setOnes();
    X.rightCols(p) = x;

    // Every fit starts from the intercept-only model, mu = ybar.
    const double ybar = y.mean();
    const double eta0 = std::log(ybar);
    Eigen::VectorXd eta = Eigen::VectorXd::Constant(n, eta0);
    Eigen::VectorXd mu = Eigen::VectorXd::Constant(n, std::exp(eta0));
    Eigen::VectorXd w(n);
    Eigen::VectorXd z(n);
    Eigen::VectorXd wz(n);
    Eigen::VectorXd b(p1);
    Eigen::MatrixXd A(p1, p1);
    velto::NormalEquations normal(n, p1);
    Eigen::LLT<Eigen::MatrixXd> step(p1);
    double dev = deviance(y, mu, n);

    // The first working response is written in ybar itself rather than the
    // stored mean, so it is exact even where ybar is below the weight floor.
    set_weights(mu, w, n);
    const double shift = eta0 - 1.0;
    for (int i = 0; i < n; ++i) {
        z[i] = y[i] / ybar + shift;
        wz[i] = w[i] * z[i];
    }
    const Eigen::MatrixXd Xt = X.transpose();
    normal.form(X, Xt, w, wz, A, b);
    step.compute(A);
    Eigen::VectorXd beta = step.solve(b);
    normal.predict(X, beta, eta);
    set_mean(eta, mu, n);
    double dev_new = deviance(y, mu, n);
    double delta = std::abs(dev - dev_new);
    dev = dev_new;
    // The counter counts the first step as two.
    int iters = 2;

    // A NaN change fails the test, so the loop stops.
    while (delta > tol && iters < maxiters) {
        ++iters;
        set_weights(mu, w, n);
        for (int i = 0; i < n; ++i) {
            z[i] = (y[i] - mu[i]) / w[i] + eta[i];
            wz[i] = w[i] * z[i];
        }
        normal.form(X, Xt, w, wz, A, b);
        step.compute(A);
        beta = step.solve(b);
        normal.predict(X, beta, eta);
        set_mean(eta, mu, n);
        dev_new = deviance(y, mu, n);
        delta = std::abs(dev - dev_new);
        dev = dev_new;
    }

    // vcov belongs to the information matrix of the last step, built from
    // the weights before its update.
    const Eigen::MatrixXd vcov =
        step.solve(Eigen::MatrixXd::Identity(p1, p1));
    const Eigen::VectorXd se = vcov.diagonal().array().sqrt();

    // The Eigen objects above are alive while R allocates the list.
    return Rcpp::List(velto::r_alloc([&] {
        return Rcpp::List::create(
            Rcpp::Named("coefficients") = beta, Rcpp::Named("vcov") = vcov,
            Rcpp::Named("se") = se, Rcpp::Named("dev") = dev,
            Rcpp::Named("iters") = iters);
    }));
}
