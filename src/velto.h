// The fitting functions behind velto's .Call routines, and the few helpers
// the fitting files share that are not fitting code.
#ifndef VELTO_H
#define VELTO_H

// GCC 12 warns of ignored attributes on Eigen's packet types wherever Eigen's
// templates are instantiated; the warning is about Eigen, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
#include <RcppEigen.h>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <climits>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_max_threads() { return 1; }
inline int omp_get_thread_num() { return 0; }
#endif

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

// Per-thread work vectors live in one matrix allocated on the calling thread,
// so an allocation failure throws there instead of inside a parallel region.
// Each thread's column is padded to whole cache lines.
inline Eigen::Index padded_rows(int n) {
    return (static_cast<Eigen::Index>(n) + 7) / 8 * 8;
}

}  // namespace velto

#endif
