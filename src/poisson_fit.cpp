// Poisson regression with log link and an intercept on all columns of x.
#include "velto.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Width of the panels a wide information matrix is built in.
const int kPanel = 16;
// A narrow design is cut into row blocks: at most kBlocks, of at least
// kBlockRows rows, fixed by n alone.
const int kBlocks = 64;
const int kBlockRows = 2048;

// Records a failure inside a parallel region, which no exception may leave;
// only an allocation inside a product can fail there.
void flag(bool& failed) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
    failed = true;
}

// Xt diag(w) X into the lower triangle of A, the only part the Cholesky
// factorisation reads. WX receives diag(w)X; WX and parts are allocated once
// per call. A narrow design is built from the triangles of its row blocks,
// formed side by side in parts and summed in block order; a wide one in
// panels of columns. Both cuts depend on n and p alone, so the result does
// not depend on the number of threads.
void information(const Eigen::MatrixXd& X, const Eigen::MatrixXd& Xt,
                 const Eigen::VectorXd& w, Eigen::MatrixXd& WX,
                 Eigen::MatrixXd& parts, Eigen::MatrixXd& A) {
    const Eigen::Index n = X.rows();
    const int p1 = static_cast<int>(X.cols());
    bool failed = false;
    if (p1 <= 4 * kPanel) {
        const int blocks = static_cast<int>(parts.cols() / p1);
#ifdef _OPENMP
#pragma omp parallel for schedule(static) if (blocks > 1)
#endif
        for (int k = 0; k < blocks; ++k) {
            const Eigen::Index r0 = n * k / blocks;
            const Eigen::Index rows = n * (k + 1) / blocks - r0;
            try {
                WX.middleRows(r0, rows).noalias() =
                    w.segment(r0, rows).asDiagonal() * X.middleRows(r0, rows);
                parts.middleCols(static_cast<Eigen::Index>(k) * p1, p1)
                    .triangularView<Eigen::Lower>() =
                    Xt.middleCols(r0, rows) * WX.middleRows(r0, rows);
            } catch (...) {
                flag(failed);
            }
        }
        if (failed) throw std::bad_alloc();
        A.triangularView<Eigen::Lower>() = parts.leftCols(p1);
        for (int k = 1; k < blocks; ++k)
            A.triangularView<Eigen::Lower>() +=
                parts.middleCols(static_cast<Eigen::Index>(k) * p1, p1);
        return;
    }
    WX.noalias() = w.asDiagonal() * X;
    const int panels = (p1 + kPanel - 1) / kPanel;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic)
#endif
    for (int k = 0; k < panels; ++k) {
        const int j0 = k * kPanel, nj = std::min(kPanel, p1 - j0);
        try {
            A.block(j0, j0, p1 - j0, nj).noalias() =
                Xt.bottomRows(p1 - j0) * WX.middleCols(j0, nj);
        } catch (...) {
            flag(failed);
        }
    }
    if (failed) throw std::bad_alloc();
}

// Room for the row-block triangles of a narrow design; none for a wide one.
Eigen::Index block_columns(int n, int p1) {
    if (p1 > 4 * kPanel) return 0;
    const int blocks = std::max(1, std::min(kBlocks, n / kBlockRows));
    return static_cast<Eigen::Index>(blocks) * p1;
}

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
    Eigen::VectorXd b(p1);
    Eigen::MatrixXd A(p1, p1);
    Eigen::MatrixXd WX(n, p1);
    Eigen::MatrixXd parts(p1, block_columns(n, p1));
    Eigen::LLT<Eigen::MatrixXd> step(p1);
    double dev = deviance(y, mu, n);

    // The first working response is written in ybar itself rather than the
    // stored mean, so it is exact even where ybar is below the weight floor.
    set_weights(mu, w, n);
    const double shift = eta0 - 1.0;
    for (int i = 0; i < n; ++i) z[i] = y[i] / ybar + shift;
    const Eigen::MatrixXd Xt = X.transpose();
    information(X, Xt, w, WX, parts, A);
    b.noalias() = Xt * w.cwiseProduct(z);
    step.compute(A);
    Eigen::VectorXd beta = step.solve(b);
    eta.noalias() = X * beta;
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
        for (int i = 0; i < n; ++i) z[i] = (y[i] - mu[i]) / w[i] + eta[i];
        information(X, Xt, w, WX, parts, A);
        b.noalias() = Xt * w.cwiseProduct(z);
        step.compute(A);
        beta = step.solve(b);
        eta.noalias() = X * beta;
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

    return Rcpp::List::create(
        Rcpp::Named("coefficients") = beta, Rcpp::Named("vcov") = vcov,
        Rcpp::Named("se") = se, Rcpp::Named("dev") = dev,
        Rcpp::Named("iters") = iters);
}
