// Logistic regression with an intercept on all columns of x.
#include "routines.h"
#include "routine_normal.h"

#include <cmath>

namespace {

// The fitted probability of the observed class, k + s * mu with (k, s) =
// (0, 1) for a success and (1, -1) for a failure: exactly mu and 1 - mu,
// without a branch on the response, which is as unpredictable as the
// response itself.
constexpr double kOffset[2] = {1.0, 0.0};
constexpr double kSign[2] = {-1.0, 1.0};

// y > 0.5 is a success, anything else (NaN included) a failure, and 1e-16
// keeps log finite at mu = 0 or 1.
double guarded(double y, double mu) {
    const int c = y > 0.5;
    return (kOffset[c] + kSign[c] * mu) + 1e-16;
}

// Guarded Bernoulli negative log-likelihood.
double negloglik(const Eigen::VectorXd& y, const Eigen::VectorXd& mu, int n) {
    double L = 0.0;
    for (int i = 0; i < n; ++i) L -= std::log(guarded(y[i], mu[i]));
    return L;
}

double deviance(const Eigen::VectorXd& y, const Eigen::VectorXd& mu, int n) {
    double dev = 0.0;
    for (int i = 0; i < n; ++i) dev -= 2 * std::log(guarded(y[i], mu[i]));
    return dev;
}

void set_mean(const Eigen::VectorXd& eta, Eigen::VectorXd& mu, int n) {
    for (int i = 0; i < n; ++i) mu[i] = 1.0 / (std::exp(-eta[i]) + 1.0);
}

}  // namespace

Rcpp::List logistic_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                        double tol, int maxiters) {
    velto::check_response_length(x, y, true);
    velto::check_column_count(x);
    const int n = static_cast<int>(x.rows());
    const int p = static_cast<int>(x.cols());
    const int p1 = p + 1;

    Eigen::MatrixXd X(n, p1);
    X.col(0).setOnes();
    X.rightCols(p) = x;

    Eigen::VectorXd eta = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd w(n);
    Eigen::VectorXd z(y.size());
    Eigen::VectorXd wz(n);
    Eigen::VectorXd b(p1);
    Eigen::MatrixXd A(p1, p1);
    velto::NormalEquations normal(n, p1);
    Eigen::LDLT<Eigen::MatrixXd> step(p1);

    // The first step starts from mu = 0.5, where every weight is 0.25; its
    // right-hand side carries no weight, so it is twice the Newton step.
    w.setConstant(0.25);
    for (Eigen::Index i = 0; i < z.size(); ++i) {
        const double d = y[i] - 0.5;
        z[i] = d + d;
    }
    normal.form(X, X.transpose(), w, z, A, b);
    step.compute(A);
    Eigen::VectorXd beta = step.solve(b);
    normal.predict(X, beta, eta);
    Eigen::VectorXd mu(n);
    set_mean(eta, mu, n);
    double L_old = negloglik(y, mu, n);
    int iters = 1;

    while (iters < maxiters) {
        ++iters;
        for (int i = 0; i < n; ++i) {
            const double v = (1.0 - mu[i]) * mu[i];
            w[i] = 1e-8 > v ? 1e-8 : v;
            z[i] = (y[i] - mu[i]) / w[i] + eta[i];
            wz[i] = w[i] * z[i];
        }
        normal.form(X, X.transpose(), w, wz, A, b);
        step.compute(A);
        beta = step.solve(b);
        normal.predict(X, beta, eta);
        set_mean(eta, mu, n);
        const double L_new = negloglik(y, mu, n);
        // A NaN ratio fails the test, so the loop goes on.
        if (tol > std::abs(L_new - L_old) / (std::abs(L_old) + 0.1)) break;
        L_old = L_new;
    }

    // vcov belongs to the information matrix of the last step, built from
    // the weights before its update.
    const Eigen::MatrixXd vcov =
        step.solve(Eigen::MatrixXd::Identity(p1, p1));
    const Eigen::VectorXd se = vcov.diagonal().array().sqrt();
    const double dev = deviance(y, mu, n);

    // The Eigen objects above are alive while R allocates the list.
    return Rcpp::List(velto::r_alloc([&] {
        return Rcpp::List::create(
            Rcpp::Named("coefficients") = beta, Rcpp::Named("vcov") = vcov,
            Rcpp::Named("se") = se, Rcpp::Named("dev") = dev,
            Rcpp::Named("iters") = iters);
    }));
}
