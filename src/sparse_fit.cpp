// A sparse design (a dgCMatrix) for glm.fit's iteration (glm_iteration.h):
// the engine's start, solves, step halving and stopping rules, with the
// normal equations formed from the design's non-zeros alone. X'WX costs the sum
// over rows of the squared non-zeros per row, through a row-wise copy made
// once per fit; a column of ones (the intercept) is not stored there: its
// products are the other columns' weighted sums.
#include "entry.h"

#include "sparse_fit.h"

#include "glm_call.h"
#include "glm_engine.h"
#include "threads.h"
#include "glm_iteration.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using velto::glm::Column;
using velto::glm::Output;

// Rows are cut into chunks fixed by n for the products over rows.
constexpr Eigen::Index kRowChunk = 4096;

// The design's columns (compressed, as R holds them) and a row-wise copy
// of the columns that are not all ones.
class SparseDesign {
public:
    SparseDesign(const int* p, const int* i, const double* x, int n, int ncol)
        : p_(p), i_(i), x_(x), n_(n), ncol_(ncol), ones_(ncol, 0), rowp_(n + 1, 0) {
        for (int j = 0; j < ncol; ++j) {
            bool ones = p[j + 1] - p[j] == n;
            for (int k = p[j]; ones && k < p[j + 1]; ++k) ones = x[k] == 1.0;
            ones_[j] = ones;
            if (ones) continue;
            for (int k = p[j]; k < p[j + 1]; ++k) ++rowp_[i[k] + 1];
        }
        for (int r = 0; r < n; ++r) rowp_[r + 1] += rowp_[r];
        col_.resize(rowp_[n]);
        val_.resize(rowp_[n]);
        std::vector<int> next(rowp_.begin(), rowp_.end() - 1);
        // Columns in order, so each row's columns come out sorted.
        for (int j = 0; j < ncol; ++j) {
            if (ones_[j]) continue;
            for (int k = p[j]; k < p[j + 1]; ++k) {
                const int at = next[i[k]]++;
                col_[at] = j;
                val_[at] = x[k];
            }
        }
        for (int j = 0; j < ncol; ++j)
            if (ones_[j]) one_cols_.push_back(j);
    }

    int rows() const { return n_; }
    int cols() const { return ncol_; }

    // eta = X beta, row by row.
    void predict(const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
        double base = 0;
        for (int j : one_cols_) base += beta[j];
        const Eigen::Index chunks = (n_ + kRowChunk - 1) / kRowChunk;
        const int threads = velto::team_size(chunks, 4);
        (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
        for (Eigen::Index c = 0; c < chunks; ++c) {
            const int end = static_cast<int>(std::min<Eigen::Index>(n_, (c + 1) * kRowChunk));
            for (int r = static_cast<int>(c * kRowChunk); r < end; ++r) {
                double s = base;
                for (int k = rowp_[r]; k < rowp_[r + 1]; ++k) s += val_[k] * beta[col_[k]];
                eta[r] = s;
            }
        }
    }

    // The lower triangle of A = X' diag(w) X and b = X' v. Each column of A
    // is formed on one thread, in a fixed order.
    void form(const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
              Eigen::VectorXd& b) const {
        const int p = ncol_;
        A.setZero();
        const int threads = velto::team_size(p, 8);
        (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads) if (threads > 1)
#endif
        for (int j = 0; j < p; ++j) {
            double bj = 0, sum = 0;
            if (ones_[j]) {
                for (int r = 0; r < n_; ++r) bj += v[r];
                b[j] = bj;
                continue;
            }
            double* Aj = A.col(j).data();
            for (int e = p_[j]; e < p_[j + 1]; ++e) {
                const int r = i_[e];
                const double wx = w[r] * x_[e];
                sum += wx;
                bj += x_[e] * v[r];
                // The row's columns from j on (sorted), j itself first.
                const int* first = col_.data() + rowp_[r];
                const int* last = col_.data() + rowp_[r + 1];
                for (const int* c = std::lower_bound(first, last, j); c != last; ++c)
                    Aj[*c] += wx * val_[c - col_.data()];
            }
            b[j] = bj;
            // A ones column's products with column j: its weighted sum.
            for (int o : one_cols_) {
                if (o > j) A(o, j) = sum;
                else A(j, o) = sum;
            }
        }
        double total = 0;
        for (int r = 0; r < n_; ++r) total += w[r];
        for (int o : one_cols_)
            for (int q : one_cols_)
                if (q >= o) A(q, o) = total;
    }

    template <class Poll>
    void form(const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
              Eigen::VectorXd& b, Poll) const {
        form(w, v, A, b);
    }

    // out = X' v, column by column.
    void crossprod(const Eigen::VectorXd& v, Eigen::VectorXd& out) const {
        for (int j = 0; j < ncol_; ++j) out[j] = column_dot(j, v);
    }

    void column_residual(int j, const int* kept, int rank, const Eigen::VectorXd& c,
                         Eigen::VectorXd& resid) const {
        resid.setZero();
        add_column(j, 1.0, resid);
        for (int k = 0; k < rank; ++k) add_column(kept[k], -c[k], resid);
    }
    void kept_crossprod(const int* kept, int rank, const Eigen::VectorXd& w,
                        const Eigen::VectorXd& resid, Eigen::VectorXd& g) const {
        for (int k = 0; k < rank; ++k) {
            double s = 0;
            if (ones_[kept[k]]) {
                for (int r = 0; r < n_; ++r) s += w[r] * resid[r];
            } else {
                for (int e = p_[kept[k]]; e < p_[kept[k] + 1]; ++e)
                    s += x_[e] * (w[i_[e]] * resid[i_[e]]);
            }
            g[k] = s;
        }
    }
    void subtract(const int* kept, int rank, const Eigen::VectorXd& g,
                  Eigen::VectorXd& resid) const {
        for (int k = 0; k < rank; ++k) add_column(kept[k], -g[k], resid);
    }
    // A step on nearly collinear columns keeps the normal equations'
    // solution: a QR would need the design dense.
    bool least_squares(const int*, int, const Eigen::VectorXd&,
                       const Eigen::Ref<const Eigen::VectorXd>&, Eigen::VectorXd&) const {
        return false;
    }

private:
    double column_dot(int j, const Eigen::VectorXd& v) const {
        double s = 0;
        if (ones_[j]) {
            for (int r = 0; r < n_; ++r) s += v[r];
        } else {
            for (int e = p_[j]; e < p_[j + 1]; ++e) s += x_[e] * v[i_[e]];
        }
        return s;
    }
    void add_column(int j, double a, Eigen::VectorXd& to) const {
        if (ones_[j]) {
            to.array() += a;
        } else {
            for (int e = p_[j]; e < p_[j + 1]; ++e) to[i_[e]] += a * x_[e];
        }
    }

    const int* p_;
    const int* i_;
    const double* x_;
    int n_, ncol_;
    std::vector<char> ones_;
    std::vector<int> one_cols_;
    std::vector<int> rowp_, col_;
    std::vector<double> val_;
};

using velto::glm_call::check_double;
using velto::glm_call::poll_r;
using velto::glm_call::slot;

// A dgCMatrix as list(p, i, x, dim), checked.
SparseDesign sparse_design(SEXP xs) {
    if (TYPEOF(xs) != VECSXP) throw std::invalid_argument("x must be a list of a dgCMatrix's slots");
    SEXP p = slot(xs, "p"), i = slot(xs, "i"), x = slot(xs, "x"), dim = slot(xs, "dim");
    if (TYPEOF(p) != INTSXP || TYPEOF(i) != INTSXP || TYPEOF(x) != REALSXP ||
        TYPEOF(dim) != INTSXP || Rf_xlength(dim) != 2 || Rf_xlength(i) != Rf_xlength(x))
        throw std::invalid_argument("x must hold a dgCMatrix's slots p, i, x and dim");
    const int n = INTEGER(dim)[0], ncol = INTEGER(dim)[1];
    const int* pp = INTEGER(p);
    const int* ii = INTEGER(i);
    if (n < 0 || ncol < 0 || Rf_xlength(p) != ncol + 1 || pp[0] != 0 || pp[ncol] != Rf_xlength(i))
        throw std::invalid_argument("x's column starts do not span its elements");
    for (int j = 0; j < ncol; ++j) {
        if (pp[j + 1] < pp[j]) throw std::invalid_argument("x's column starts decrease");
        for (int k = pp[j]; k < pp[j + 1]; ++k)
            if (ii[k] < 0 || ii[k] >= n || (k > pp[j] && ii[k] <= ii[k - 1]))
                throw std::invalid_argument("x's rows must be sorted within its columns");
    }
    for (R_xlen_t k = 0; k < Rf_xlength(x); ++k)
        if (!std::isfinite(REAL(x)[k])) throw std::invalid_argument("NA/NaN/Inf in 'x'");
    return SparseDesign(pp, ii, REAL(x), n, ncol);
}

}  // namespace

SEXP sparse_irls(SEXP xs, SEXP ys, SEXP priors, SEXP offsets, SEXP etas, SEXP starts,
                 SEXP family, SEXP controls) {
    const SparseDesign x = sparse_design(xs);
    if (!velto::glm_call::is_codes(family)) throw std::invalid_argument("family must be two codes");
    return velto::glm_call::irls_call(
        x.rows(), x.cols(), ys, priors, offsets, etas, starts, controls,
        [&](const Column& y, const Column& prior) {
            return velto::glm_call::coded_family(family, y, prior);
        },
        [&](const Column& y, const Column& prior, const Column& offset, const double* start,
            velto::glm::Family& fam, const velto::glm::Control& control,
            velto::glm::Result& res) {
            velto::glm::run_irls(x, y, prior, offset, start, fam, control, res);
        });
}

SEXP sparse_unscaled(SEXP xs, SEXP ws, SEXP kepts) {
    const SparseDesign x = sparse_design(xs);
    return velto::glm_call::unscaled_call(
        x.rows(), x.cols(), ws, kepts,
        [&](const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
            Eigen::VectorXd& b) { x.form(w, v, A, b); });
}
