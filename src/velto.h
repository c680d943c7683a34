// The fitting functions behind velto's six .Call routines, and what the
// fitting files share: the input guards, the thread and allocation helpers
// and the normal-equations kernel of the logistic and Poisson fits.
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
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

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

// True in a process forked from the one that loaded velto (set by the fork
// handler registered at load, init.cpp). OpenMP's threads do not survive a
// fork, and a child's next team would wait for them forever, so a forked
// child runs every region on its own thread: the workers of mclapply or a
// multicore plan give the parallelism there, not the threads.
bool in_forked_child();

// The team for a velto-owned parallel region over `items` units of work of
// which each thread should get at least `grain`: capped by the runtime's
// settings, one thread for small work and in a forked child. It depends on
// its arguments and the runtime's settings only, so every call site agrees.
// (The screenings' regions keep the runtime's default team.)
inline int team_size(Eigen::Index items, Eigen::Index grain = 1) {
#ifdef _OPENMP
    if (in_forked_child()) return 1;
    const Eigen::Index cap = std::min(omp_get_max_threads(), omp_get_thread_limit());
    const Eigen::Index share = items / std::max<Eigen::Index>(1, grain);
    return static_cast<int>(std::max<Eigen::Index>(1, std::min(cap, share)));
#else
    (void)items;
    (void)grain;
    return 1;
#endif
}

// Runs make(), which allocates R objects, under unwind protection. R's
// error (memory exhausted, say) would otherwise jump over the C++ frames of
// the call and leak everything they own; here it comes out as
// Rcpp::LongjumpException, the frames unwind as usual, and the entry layer
// lets R's error go on. What make() throws is caught on its side of R's C
// frames and rethrown on this one.
template <typename Make>
SEXP r_alloc(Make make) {
    std::exception_ptr failure;
    SEXP out = Rcpp::unwindProtect([&]() -> SEXP {
        try {
            return make();
        } catch (...) {
            failure = std::current_exception();
            return R_NilValue;
        }
    });
    if (failure) std::rethrow_exception(failure);
    return out;
}

// One column's screening as each family's registered screening computes it,
// callable on its own so that other column loops give the same numbers bit
// for bit. A family's object holds what every column shares (built once per
// call from y); fit() screens the n doubles at x, using eta and mu (n each)
// as work space, writes the result row to out[0], out[stride], ... and
// returns the number of solves (the first included) and whether the
// tolerance was met. fit() is const and may run on many threads at once.
struct ColumnFit {
    int solves;
    bool converged;
};

class LogisticColumns {
public:
    static constexpr int kWidth = 3;
    struct Shared {
        const double* y;
        const unsigned char* success;  // y > 0.5, NaN counted as 0
        int n;
        double m;  // 0.25 * n, the first step's sum of weights
        double tol;
        int maxiters;
    };
    LogisticColumns(const double* y, int n, double tol, int maxiters);
    LogisticColumns(const LogisticColumns&) = delete;
    LogisticColumns& operator=(const LogisticColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<unsigned char> success_;
    Shared s_;
};

// The intercept-only fit at mu = ybar and the response's own logarithmic
// terms; ybar is the mean of all ylen elements of y.
class PoissonColumns {
public:
    static constexpr int kWidth = 3;
    struct Shared {
        const double* y;
        const double* ylogy;  // y log y where y > 1e-16, else 0
        int n;
        double ybar;
        double log_ybar;
        double inv_ybar;
        double Sw0;  // n * ybar, the starting step's sum of weights
        double tol;
        int maxiters;
    };
    PoissonColumns(const double* y, Eigen::Index ylen, int n, double tol,
                   int maxiters);
    PoissonColumns(const PoissonColumns&) = delete;
    PoissonColumns& operator=(const PoissonColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<double> ylogy_;
    Shared s_;
};

// The threaded Gamma screening's column (a fresh logarithm per observation
// in the deviance, the cross-product inverse formed with the column); the
// serial variant differs from it in the last bits. maxiters counts the
// passes after the least-squares start.
class GammaColumns {
public:
    static constexpr int kWidth = 4;
    struct Shared {
        const double* y;
        const double* logy;
        int n;
        double df;  // n - 2, the dispersion's denominator
        double tol;
        int maxiters;
    };
    GammaColumns(const double* y, int n, double tol, int maxiters);
    GammaColumns(const GammaColumns&) = delete;
    GammaColumns& operator=(const GammaColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<double> logy_;
    Shared s_;
};

// Screens the columns cols (1-based) of the matrix described by the list
// source (R memory or a backing file; see R/screen-source.R) for a family
// named "binomial", "poisson" or "gamma"; returns the list rows (k x 3 or
// 4), solves, converged and missing (per column: 0, the row of the first NA,
// or minus the row of the first infinite value).
SEXP screen_columns(SEXP source, SEXP y, SEXP family, SEXP tol, SEXP maxiters,
                    SEXP parallel, SEXP cols);

// The block's columns of x as an n x k matrix, and per column the count and
// sum of its non-missing values over all rows and over the rows flagged in
// `fitted` (src/column_read.cpp).
SEXP column_values(SEXP source, SEXP cols);
SEXP column_counts(SEXP source, SEXP cols, SEXP fitted);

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
// A design is cut into row blocks: at most kBlocks, of at least kBlockRows
// rows, fixed by n alone. It is weighted a slab of kSlabRows rows at a time,
// small enough to stay in cache between being written and read.
constexpr int kBlocks = 64;
constexpr int kBlockRows = 2048;
constexpr int kSlabRows = 1024;
// The work (multiply-adds) between two looks for an interrupt or an expired
// time limit in a long product: tens of milliseconds on one core.
constexpr Eigen::Index kPollWork = Eigen::Index(1) << 26;

// Records a failure inside a parallel region, which no exception may leave;
// only an allocation inside a product can fail there.
inline void flag(bool& failed) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
    failed = true;
}

// The normal equations of a full fit's step, A = Xt diag(w) X into the
// lower triangle of A (the only part the factorisations read) and b = Xt v,
// with Xt the transpose of the design X (a stored copy or just the
// expression; X itself may be a map of R's memory); and the linear
// predictor X beta. The work space is allocated
// once per call and overwritten by every step.
//
// diag(w) X is never held whole: it is formed a slab of rows at a time and
// used while the slab is in cache. A narrow design is cut into row blocks,
// formed side by side, each block's triangle and right-hand side built slab
// by slab from the thread's own slab, and summed in block order. A wide
// design is taken slab by slab, each slab's panels of columns of A formed
// side by side. The cuts depend on n and p alone and each row of X beta is
// computed alike in any block, so no result depends on the number of threads.
//
// With a poll set, the work is cut into rounds of about kPollWork, each its
// own parallel region, and poll() runs on the calling thread between them
// (it may throw). The rounds are fixed by n and p and every sum is added in
// the same order as without them, so the results do not change.
class NormalEquations {
public:
    NormalEquations(Eigen::Index n, int p1)
        : n_(n),
          p1_(p1),
          blocks_(static_cast<int>(std::max<Eigen::Index>(
              1, std::min<Eigen::Index>(kBlocks, n / kBlockRows)))),
          threads_(team_size(blocks_)),
          narrow_(p1 <= 4 * kPanel) {
        const Eigen::Index slab = std::min<Eigen::Index>(n, kSlabRows);
        if (narrow_) {
            WX_.resize(slab, static_cast<Eigen::Index>(p1) * threads_);
            parts_.resize(p1, static_cast<Eigen::Index>(p1) * blocks_);
            rhs_parts_.resize(p1, blocks_);
        } else {
            WX_.resize(slab, p1);
        }
    }

    void set_poll(std::function<void()> poll) { poll_ = std::move(poll); }

    template <typename Design, typename Transposed>
    void form(const Design& X, const Transposed& Xt,
              const Eigen::VectorXd& w, const Eigen::VectorXd& v,
              Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        // Without observations both are zero; Eigen's triangular product
        // would take the address of an empty operand's first element.
        if (n_ == 0) {
            A.setZero();
            b.setZero();
        } else if (narrow_) {
            narrow(X, Xt, w, v, A, b);
        } else {
            wide(X, Xt, w, v, A, b);
        }
    }

    template <typename Design>
    void predict(const Design& X, const Eigen::VectorXd& beta,
                 Eigen::VectorXd& eta) const {
        for_each_block([&](int, Eigen::Index begin, Eigen::Index end) {
            eta.segment(begin, end - begin).noalias() =
                X.middleRows(begin, end - begin) * beta;
        });
    }

private:
    Eigen::Index block_start(int k) const { return n_ * k / blocks_; }

    // Runs body(k, first row, end row) for every row block on the team. No
    // exception may leave the region, so a failure is rethrown after it.
    template <typename Body>
    void for_each_block(Body body) const {
        bool failed = false;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads_) if (threads_ > 1)
#endif
        for (int k = 0; k < blocks_; ++k) {
            try {
                body(k, block_start(k), block_start(k + 1));
            } catch (...) {
                flag(failed);
            }
        }
        if (failed) throw std::bad_alloc();
    }

    // Slabs a round takes: of each block (narrow) or of the whole (wide).
    Eigen::Index round_slabs(Eigen::Index slab_work) const {
        if (!poll_) return std::numeric_limits<Eigen::Index>::max() / (2 * kSlabRows);
        return std::max<Eigen::Index>(1, kPollWork / std::max<Eigen::Index>(1, slab_work));
    }

    template <typename Design, typename Transposed>
    void narrow(const Design& X, const Transposed& Xt,
                const Eigen::VectorXd& w, const Eigen::VectorXd& v,
                Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        const Eigen::Index slabs = round_slabs(static_cast<Eigen::Index>(blocks_) *
                                               kSlabRows * p1 * p1);
        const Eigen::Index longest = (n_ + blocks_ - 1) / blocks_;
        for (Eigen::Index first = 0; first < longest; first += slabs * kSlabRows) {
            if (first > 0) poll_();
            for_each_block([&](int k, Eigen::Index begin, Eigen::Index end) {
                auto part = parts_.middleCols(static_cast<Eigen::Index>(k) * p1, p1);
                auto rhs = rhs_parts_.col(k);
                auto slab = WX_.middleCols(
                    static_cast<Eigen::Index>(omp_get_thread_num()) * p1, p1);
                if (first == 0) {
                    part.setZero();
                    rhs.setZero();
                }
                const Eigen::Index last = std::min(end, begin + first + slabs * kSlabRows);
                for (Eigen::Index r0 = begin + first; r0 < last; r0 += kSlabRows) {
                    const Eigen::Index rows = std::min<Eigen::Index>(kSlabRows, end - r0);
                    slab.topRows(rows).noalias() =
                        w.segment(r0, rows).asDiagonal() * X.middleRows(r0, rows);
                    part.triangularView<Eigen::Lower>() +=
                        Xt.middleCols(r0, rows) * slab.topRows(rows);
                    rhs.noalias() += Xt.middleCols(r0, rows) * v.segment(r0, rows);
                }
            });
        }
        A.triangularView<Eigen::Lower>() = parts_.leftCols(p1);
        b = rhs_parts_.col(0);
        for (int k = 1; k < blocks_; ++k) {
            A.triangularView<Eigen::Lower>() +=
                parts_.middleCols(static_cast<Eigen::Index>(k) * p1, p1);
            b += rhs_parts_.col(k);
        }
    }

    // The slabs are taken one after the other by the whole team; each is
    // weighted by columns, then its panels and its share of b are added.
    template <typename Design, typename Transposed>
    void wide(const Design& X, const Transposed& Xt,
              const Eigen::VectorXd& w, const Eigen::VectorXd& v,
              Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        A.setZero();
        b.setZero();
        const Eigen::Index span =
            round_slabs(static_cast<Eigen::Index>(kSlabRows) * p1 * (p1 + 1) / 2) *
            kSlabRows;
        for (Eigen::Index first = 0; first < n_; first += span) {
            if (first > 0) poll_();
            wide_rows(X, Xt, w, v, first, std::min(n_, first + span), A, b);
        }
    }

    template <typename Design, typename Transposed>
    void wide_rows(const Design& X, const Transposed& Xt,
                   const Eigen::VectorXd& w, const Eigen::VectorXd& v,
                   Eigen::Index first, Eigen::Index last,
                   Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        const int panels = (p1 + kPanel - 1) / kPanel;
        bool failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size(panels + 1))
#endif
        for (Eigen::Index r0 = first; r0 < last; r0 += kSlabRows) {
            const Eigen::Index rows = std::min<Eigen::Index>(kSlabRows, last - r0);
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
            for (int j = 0; j < p1; ++j)
                WX_.col(j).head(rows) =
                    w.segment(r0, rows).cwiseProduct(X.col(j).segment(r0, rows));
            // Task k < panels adds panel k of A, task panels adds to b.
#ifdef _OPENMP
#pragma omp for schedule(dynamic)
#endif
            for (int k = 0; k <= panels; ++k) {
                try {
                    if (k == panels) {
                        b.noalias() += Xt.middleCols(r0, rows) * v.segment(r0, rows);
                    } else {
                        const int j0 = k * kPanel, nj = std::min(kPanel, p1 - j0);
                        A.block(j0, j0, p1 - j0, nj).noalias() +=
                            Xt.middleCols(r0, rows).bottomRows(p1 - j0) *
                            WX_.topRows(rows).middleCols(j0, nj);
                    }
                } catch (...) {
                    flag(failed);
                }
            }
        }
        if (failed) throw std::bad_alloc();
    }

    Eigen::Index n_;
    int p1_;
    int blocks_;   // row blocks, fixed by n
    int threads_;  // the team that works on the blocks
    bool narrow_;
    Eigen::MatrixXd WX_;         // a weighted slab: narrow, one per thread; wide, shared
    Eigen::MatrixXd parts_;      // narrow: the blocks' triangles side by side
    Eigen::MatrixXd rhs_parts_;  // narrow: the blocks' right-hand sides
    std::function<void()> poll_;
};

}  // namespace velto

#endif
