// velto's six fixed .Call routines (logistic_cpp, logis_new, poisson_cpp,
// poiss_new, gamma_cpp, gammas_new): the fitting functions behind them and
// the checks of their inputs. init.cpp wraps them; each fit lives in its
// family's *_fit.cpp, each screening in its *_screen.cpp.
//
// The six routines are a fixed interface. Native callers and stored results
// rely on their names and arguments, their result names ("dev"/"iters" for
// the logistic and Poisson fits, "deviance"/"iterations"/"phi" for Gamma),
// their iteration counters and the maxiters <= 1 behaviour, the two Gamma
// screening formulas (the serial and threaded variants take the logarithm
// of y differently and differ in the last bits, up to about 8e-14 relative
// in the slope) and the exact order of their arithmetic. These are kept even
// where they look inconsistent; tests/testthat/test-golden.R pins them to
// the last bit. New fitting code goes in files of its own.
#ifndef VELTO_ROUTINES_H
#define VELTO_ROUTINES_H

#include "entry.h"

#include <climits>
#include <stdexcept>
#include <string>

// Logistic regression.
Rcpp::List logistic_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                        double tol, int maxiters);
Eigen::MatrixXd logis_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters);
Eigen::MatrixXd logis_parallel(const Eigen::MatrixXd& x,
                               const Eigen::VectorXd& y, double tol,
                               int maxiters);
Eigen::MatrixXd logis_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters, bool parallel);

// Poisson regression.
Rcpp::List poisson_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                       double tol, int maxiters);
Eigen::MatrixXd poiss_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters);
Eigen::MatrixXd poiss_parallel(const Eigen::MatrixXd& x,
                               const Eigen::VectorXd& y, double tol,
                               int maxiters);
Eigen::MatrixXd poiss_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                          double tol, int maxiters, bool parallel);

// Gamma regression with log link.
Rcpp::List gamma_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                     double tol, int maxiters);
Eigen::MatrixXd gammas_cpp(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                           double tol, int maxiters);
Eigen::MatrixXd gammas_cpp_parallel(const Eigen::MatrixXd& x,
                                    const Eigen::VectorXd& y, double tol,
                                    int maxiters);
Eigen::MatrixXd gammas_new(const Eigen::MatrixXd& x, const Eigen::VectorXd& y,
                           double tol, int maxiters, bool parallel);

namespace velto {

// The fits read y[0..n-1] unchecked, so a short y is refused before anything
// is read; a full fit also refuses a long one (it needs one response per row).
inline void check_response_length(const Eigen::MatrixXd& x,
                                  const Eigen::VectorXd& y, bool exact) {
    const Eigen::Index n = x.rows(), len = y.size();
    if (len < n || (exact && len != n))
        throw std::invalid_argument(
            "y has " + std::to_string(len) + " element" +
            (len == 1 ? "" : "s") + " but x has " + std::to_string(n) +
            " row" + (n == 1 ? "" : "s") + "; y must have " +
            (exact ? "exactly" : "at least") + " one element per row of x");
}

// A full fit forms p + 1 as a 32-bit int.
inline void check_column_count(const Eigen::MatrixXd& x) {
    if (x.cols() >= INT_MAX)
        throw std::length_error("x has " + std::to_string(x.cols()) +
                                " columns; a full fit takes at most " +
                                std::to_string(INT_MAX - 1));
}

}  // namespace velto

#endif
