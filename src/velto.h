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

#include <algorithm>
#include <climits>
#include <new>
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

// Width of the panels a wide information matrix is built in.
constexpr int kPanel = 16;
// A narrow design is cut into row blocks: at most kBlocks, of at least
// kBlockRows rows, fixed by n alone.
constexpr int kBlocks = 64;
constexpr int kBlockRows = 2048;

// Records a failure inside a parallel region, which no exception may leave;
// only an allocation inside a product can fail there.
inline void flag(bool& failed) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
    failed = true;
}

// The information matrix of a full fit, Xt diag(w) X with Xt the transpose
// of the design X (a stored copy or just the expression), into the lower
// triangle of A, the only part the factorisations read. WX receives
// diag(w)X; WX and parts are allocated once per call. A narrow design is
// built from the triangles of its row blocks, formed side by side in parts
// and summed in block order; a wide one in panels of columns. Both cuts
// depend on n and p alone, so the result does not depend on the number of
// threads.
template <typename Transposed>
void information(const Eigen::MatrixXd& X, const Transposed& Xt,
                 const Eigen::VectorXd& w, Eigen::MatrixXd& WX,
                 Eigen::MatrixXd& parts, Eigen::MatrixXd& A) {
    const Eigen::Index n = X.rows();
    const int p1 = static_cast<int>(X.cols());
    // Without observations A is zero; Eigen's triangular product would take
    // the address of an empty operand's first element.
    if (n == 0) {
        A.setZero();
        return;
    }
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
inline Eigen::Index block_columns(int n, int p1) {
    if (p1 > 4 * kPanel) return 0;
    const int blocks = std::max(1, std::min(kBlocks, n / kBlockRows));
    return static_cast<Eigen::Index>(blocks) * p1;
}

}  // namespace velto

#endif
