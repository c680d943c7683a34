// The adjusted screening's kernels of the column loop (column_loop.h), the
// covariate-only fit, and the jobs an entry hands a family's models.
#ifndef VELTO_ADJUSTED_KERNELS_H
#define VELTO_ADJUSTED_KERNELS_H

#include "adjusted_tests.h"
#include "column_block.h"
#include "column_loop.h"
#include "threads.h"

#include <memory>
#include <vector>

namespace velto {
namespace adjusted {

// The threads for `items` columns; 1 when not parallel.
inline int team(Index items, bool parallel) {
    return parallel ? velto::team_size(items) : 1;
}

inline void write_row(const velto::RowOut& out, const Row& row, double bad) {
    out[0] = row.estimate;
    out[1] = row.std_error;
    out[2] = row.statistic;
    out[3] = row.nobs;
    out[4] = row.converged;
    out[5] = row.firth;
    out[6] = bad;
    out[7] = row.separated;
    out[8] = row.intercept;
    out[9] = row.deviance;
    out[10] = row.dispersion;
    out[11] = row.iter;
}

// Each thread's buffers for the column fits, built in place: copying a
// prototype would copy its factorisation before it holds one.
class WorkSpace {
public:
    WorkSpace(const Shared& s, int threads) : ld_(velto::padded_rows(static_cast<int>(s.m))) {
        const int k = s.k, q = k + 1;
        const bool omit = s.missing == kOmit;
        // The score test on all rows needs the column alone; a fit, all the
        // vectors and a slab; an omitted row, the column's own y and Z.
        const bool fits = omit || s.test != kScore;
        const int vectors = fits ? 6 + (omit ? 1 + 2 * k : 0) : 2;
        pool_.resize(ld_, static_cast<Index>(vectors) * threads);
        slabs_.resize(fits ? static_cast<Index>(velto::kSlabRows) * q : 0, threads);
        work_.reserve(threads);
        for (int t = 0; t < threads; ++t) work_.emplace_back(k);
        for (int t = 0; t < threads; ++t) {
            double* base = pool_.col(static_cast<Index>(vectors) * t).data();
            Work& W = work_[t];
            W.x = base;
            W.r = base + ld_;
            W.eta = fits ? base + 2 * ld_ : nullptr;
            W.mu = fits ? base + 3 * ld_ : nullptr;
            W.sw = fits ? base + 4 * ld_ : nullptr;
            W.t = fits ? base + 5 * ld_ : nullptr;
            W.y = omit ? base + 6 * ld_ : nullptr;
            W.z = omit ? base + 7 * ld_ : nullptr;
            W.q = omit ? base + (7 + k) * ld_ : nullptr;
            W.slab = fits ? slabs_.col(t).data() : nullptr;
        }
    }
    Work& operator[](int t) { return work_[t]; }

private:
    Index ld_;
    Eigen::MatrixXd pool_, slabs_;
    std::vector<Work> work_;
};

// The adjusted column fits as a kernel of the column loop (column_loop.h),
// a column at a time. A refused column's last but five result column gives
// the refusal for R to report.
template <class F>
class AdjustedKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    AdjustedKernel(const Shared& s, int threads) : s_(s), work_(s, threads) {}
    Index batch() const { return 1; }
    Index rows() const { return s_.m; }
    double* buffer(int t, int) { return work_[t].x; }
    void refuse(const velto::RowOut& row, double bad) const { write_row(row, Row{}, bad); }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        write_row(row, test_column<F>(s_, x, missing, work_[t]), 0);
    }
    void finish(int) const {}

private:
    const Shared& s_;
    WorkSpace work_;
};

// Columns a thread takes at a time in a linear family's screening: their
// projections on the covariates' basis are formed together, which reads the
// basis once for all of them. Six columns of 20,000 rows (1 MB) stay near
// a core's second-level cache between their read and their products;
// sixteen (2.5 MB a thread) took up to twice as long on 15 threads, and as
// long on one.
constexpr int kBatch = 6;

// A linear family's kernel: each column looked through for missing values
// and summed in one pass (column_sums.h); with covariates, complete columns
// kBatch at a time through one product with the basis (a column far from 0
// less its first value), the others one by one. Each column's numbers are
// formed alike in any batch, so the thread count and the batches change
// nothing.
template <class F>
class LinearBatchKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    LinearBatchKernel(const Shared& s, int threads)
        : s_(s),
          work_(s, threads),
          batch_(s.m, threads),
          shares_(kBatch, static_cast<Index>(s.k - 1) * threads),
          d_{s.m, s.k, s.basis, s.m, s.resid, s.null.deviance},
          esum_(velto::residual_sum(d_)),
          pass_(velto::sums::chosen_pass().sums),
          kernels_(velto::normal::chosen_kernels()) {}

    Index batch() const { return kBatch; }
    Index rows() const { return s_.m; }
    // The thread's next free slot of its batch.
    double* buffer(int t, int) { return batch_.next(t); }
    // The column's sums kept for its fit, which follows on this thread.
    velto::ColumnScan scan(int t, const double* x, Index n) {
        Kept& next = batch_.next_extra(t);
        pass_(x, d_.e, n, next.sums);
        next.scanned = x;
        return velto::scan_sums<kConstant>(next.sums, x, n);
    }
    void refuse(const velto::RowOut& row, double bad) const { write_row(row, Row{}, bad); }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        Kept& next = batch_.next_extra(t);
        // A column not scanned here (a traits kernel's gathered rows) is
        // summed now.
        const bool scanned = next.scanned == x;
        next.scanned = nullptr;
        if (missing) {
            write_row(row, test_column<F>(s_, x, missing, work_[t]), 0);
            return;
        }
        velto::ColumnSums& sums = next.sums;
        if (!scanned) pass_(x, d_.e, s_.m, sums);
        if (s_.k == 1) {
            const velto::LinearFit f = velto::linear_from_sums(d_, esum_, sums, x, 0, work_[t].r);
            write_row(row, linear_result(s_, d_, f), 0);
            return;
        }
        // Less its first value where the mean lies far from 0 against the
        // spread (four standard deviations), so that Q'x loses no digits to
        // it; the values near the first are then subtracted exactly.
        const double m = static_cast<double>(s_.m);
        const double mean = sums.shift + sums.sum / m;
        const double css = sums.squares - sums.sum * (sums.sum / m);
        next.shift = sums.finite() && m * mean * mean > 16 * css ? sums.shift : 0.0;
        double* into = batch_.add(t, x, row);
        if (next.shift != 0)
            for (Index i = 0; i < s_.m; ++i) into[i] -= next.shift;
    }
    void finish(int t) {
        const int n = batch_.take(t);
        if (!n) return;
        const double* x[kBatch];
        for (int c = 0; c < n; ++c) x[c] = batch_.column(t, c);
        // Q'x of the batch's columns, column c's in row c.
        Eigen::Map<Eigen::MatrixXd> C(shares_.col(static_cast<Index>(s_.k - 1) * t).data(),
                                      kBatch, s_.k - 1);
        velto::basis_products(kernels_, d_, x, n, C.data(), kBatch);
        for (int c = 0; c < n; ++c) {
            const Kept& kept = batch_.extra(t, c);
            const velto::LinearFit f =
                velto::linear_from_sums(d_, esum_, kept.sums, x[c], C.row(c).squaredNorm(),
                                        work_[t].r, kept.shift);
            write_row(batch_.row(t, c), linear_result(s_, d_, f), 0);
        }
    }

private:
    // A column's sums, what its slot holds less (0 or its first value), and
    // the column the thread's last scan read (for the next slot's).
    struct Kept {
        velto::ColumnSums sums;
        double shift = 0;
        const double* scanned = nullptr;
    };

    const Shared& s_;
    WorkSpace work_;
    velto::ColumnBatch<kBatch, Kept> batch_;
    Eigen::MatrixXd shares_;
    velto::LinearDesign d_;
    double esum_;
    velto::sums::SumsFn pass_;
    const velto::normal::Kernels& kernels_;
};

// Tests the block's columns into res (p x kResultColumns, column-major).
// A column with an infinite value, or with a missing one under "fail", is
// not tested: its seventh result column gives the row, negative for an
// infinite value, for R to report.
template <class F>
void screen_block(const velto::ColumnBlock& x, const Shared& s, bool parallel,
                  double* res) {
    const int threads = team(x.size(), parallel);
    const velto::MissingPolicy policy = s.missing == kFail   ? velto::MissingPolicy::fail
                                        : s.missing == kOmit ? velto::MissingPolicy::omit
                                                             : velto::MissingPolicy::mean;
    if (F::linear) {
        LinearBatchKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else {
        AdjustedKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    }
}

// Several traits' tests as one kernel of the column loop: each column is
// read once, on the rows some trait uses, and every trait's kernel K (its
// own covariate-only fit in its Shared) tests its rows of it. A trait whose
// rows are not all those read has them gathered, by `at`, into the slot
// its kernel would have read the column into; each trait's numbers are
// then those of its own screening.
template <class K>
class TraitsKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    TraitsKernel(const std::vector<Shared>& s, const std::vector<const int*>& at, Index rows,
                 int threads)
        : at_(at), ld_(velto::padded_rows(static_cast<int>(rows))), read_(ld_, threads) {
        traits_.reserve(s.size());
        for (const Shared& one : s) traits_.push_back(std::make_unique<K>(one, threads));
    }
    // The kernels are of one type, so their batches are of one size.
    Index batch() const { return traits_.front()->batch(); }
    double* buffer(int t, int) { return read_.col(t).data(); }
    void refuse(const velto::RowOut& row, double bad) const {
        for (std::size_t i = 0; i < traits_.size(); ++i) traits_[i]->refuse(of(row, i), bad);
    }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        for (std::size_t i = 0; i < traits_.size(); ++i) {
            const int* at = at_[i];
            if (!at) {
                traits_[i]->fit(t, x, missing, of(row, i));
                continue;
            }
            double* into = traits_[i]->buffer(t, 0);
            const Index m = traits_[i]->rows();
            Index gaps = 0;
            for (Index r = 0; r < m; ++r) {
                into[r] = x[at[r]];
                if (std::isnan(into[r])) ++gaps;
            }
            traits_[i]->fit(t, into, gaps, of(row, i));
        }
    }
    void finish(int t) {
        for (auto& k : traits_) k->finish(t);
    }

private:
    // Trait i's result columns follow trait i - 1's.
    static velto::RowOut of(const velto::RowOut& row, std::size_t i) {
        return velto::RowOut{row.at + static_cast<Index>(i) * kResultColumns * row.stride,
                             row.stride};
    }

    std::vector<const int*> at_;
    Index ld_;
    Eigen::MatrixXd read_;
    std::vector<std::unique_ptr<K>> traits_;
};

// Several linear traits on the same rows and covariates: per column its
// projection on the covariates' basis, its mean and centred sum of squares
// once, and the centred column's sums with every trait's residuals, formed
// for a batch of columns while it is in cache. Each trait's row is
// LinearBatchKernel's but for the order of those sums. A column
// near the covariates' span, or with missing values, is tested trait by
// trait as one trait's screening tests it.
template <class F>
class LinearTraitsKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = false;
    LinearTraitsKernel(const std::vector<Shared>& s, int threads)
        : s_(s),
          m_(s[0].m),
          k_(s[0].k),
          count_(static_cast<int>(s.size())),
          e_(m_, count_),
          batch_(m_, threads),
          shares_(k_ - 1, static_cast<Index>(kBatch) * threads),
          products_(count_, static_cast<Index>(kBatch) * threads) {
        for (int i = 0; i < count_; ++i) {
            work_.push_back(std::make_unique<WorkSpace>(s[i], threads));
            designs_.push_back(velto::LinearDesign{m_, k_, s[i].basis, m_, s[i].resid,
                                                   s[i].null.deviance});
            e_.col(i) = VectorView(s[i].resid, m_);
        }
    }
    Index batch() const { return kBatch; }
    double* buffer(int t, int) { return batch_.next(t); }
    void refuse(const velto::RowOut& row, double bad) const {
        for (int i = 0; i < count_; ++i) write_row(of(row, i), Row{}, bad);
    }
    void fit(int t, const double* x, Index missing, const velto::RowOut& row) {
        if (missing) {
            for (int i = 0; i < count_; ++i)
                write_row(of(row, i), test_column<F>(s_[i], x, missing, (*work_[i])[t]), 0);
            return;
        }
        batch_.add(t, x, row);
    }
    void finish(int t) {
        const int n = batch_.take(t);
        if (!n) return;
        Eigen::Map<Eigen::MatrixXd> C(shares_.col(static_cast<Index>(kBatch) * t).data(),
                                      k_ - 1, kBatch);
        for (int c = 0; c < n; ++c)
            for (int j = 1; j < k_; ++j)
                C(j - 1, c) = velto::fixed_dot(s_[0].basis + j * m_, batch_.column(t, c), m_);
        // A column near the span is tested from itself, before it is
        // centred for the product, so that a column far from 0 loses no
        // digits there.
        double xbar[kBatch], css[kBatch];
        bool near[kBatch];
        for (int c = 0; c < n; ++c) {
            double* x = batch_.column(t, c);
            const double shares = C.col(c).squaredNorm();
            velto::centred_sums(x, m_, xbar[c], css[c]);
            near[c] = !(css[c] - shares > 1e-6 * css[c]);
            if (near[c]) {
                for (int i = 0; i < count_; ++i)
                    write_row(of(batch_.row(t, c), i),
                              linear_result(s_[i], designs_[i],
                                            velto::linear_finish(designs_[i], x, shares,
                                                                 (*work_[i])[t].r)),
                              0);
            }
            for (Index r = 0; r < m_; ++r) x[r] -= xbar[c];
        }
        // Summed here rather than by Eigen's product, which may split its
        // sums over threads of its own where the loop runs on one.
        Eigen::Map<Eigen::MatrixXd> P(products_.col(static_cast<Index>(kBatch) * t).data(),
                                      count_, kBatch);
        for (int c = 0; c < n; ++c)
            if (!near[c])
                for (int i = 0; i < count_; ++i)
                    P(i, c) = velto::fixed_dot(e_.col(i).data(), batch_.column(t, c), m_);
        for (int c = 0; c < n; ++c) {
            if (near[c]) continue;
            const double sxx = css[c] - C.col(c).squaredNorm();
            for (int i = 0; i < count_; ++i) {
                const velto::LinearDesign& d = designs_[i];
                write_row(of(batch_.row(t, c), i),
                          linear_result(s_[i], d, velto::linear_slope(d, xbar[c], sxx, P(i, c))),
                          0);
            }
        }
    }

private:
    static velto::RowOut of(const velto::RowOut& row, int i) {
        return velto::RowOut{row.at + static_cast<Index>(i) * kResultColumns * row.stride,
                             row.stride};
    }

    const std::vector<Shared>& s_;
    Index m_;
    int k_, count_;
    Eigen::MatrixXd e_;
    velto::ColumnBatch<kBatch> batch_;
    Eigen::MatrixXd shares_, products_;
    std::vector<std::unique_ptr<WorkSpace>> work_;
    std::vector<velto::LinearDesign> designs_;
};

// Whether the traits share their rows and covariates: all rows read, and
// the one basis of the covariates.
inline bool same_design(const std::vector<Shared>& s, const std::vector<const int*>& at) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (at[i] || s[i].k != s[0].k || s[i].m != s[0].m) return false;
        const Index size = s[0].m * s[0].k;
        if (!std::equal(s[i].basis, s[i].basis + size, s[0].basis)) return false;
    }
    return true;
}

// The block's columns tested for every trait into res (p x kResultColumns
// per trait, trait after trait), as screen_block tests them for one.
template <class F>
void screen_traits_block(const velto::ColumnBlock& x, const std::vector<Shared>& s,
                         const std::vector<const int*>& at, bool parallel, double* res) {
    const int threads = team(x.size(), parallel);
    const velto::MissingPolicy policy = s[0].missing == kFail   ? velto::MissingPolicy::fail
                                        : s[0].missing == kOmit ? velto::MissingPolicy::omit
                                                                : velto::MissingPolicy::mean;
    bool batched = F::linear;
    for (const Shared& one : s) batched = batched && one.k > 1;
    if (batched && same_design(s, at)) {
        LinearTraitsKernel<F> kernel(s, threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else if (F::linear) {
        TraitsKernel<LinearBatchKernel<F>> kernel(s, at, x.rows(), threads);
        velto::column_loop(x, kernel, policy, threads, res);
    } else {
        TraitsKernel<AdjustedKernel<F>> kernel(s, at, x.rows(), threads);
        velto::column_loop(x, kernel, policy, threads, res);
    }
}

// Covariates beyond which the score test's refits take no Taylor series:
// its moments grow as k^5.
constexpr int kTaylorMaxK = 16;
// Rows of a piece of the moments' sums (its pairs' products are formed
// for a piece at a time).
constexpr Index kMomentRows = 16384;

// Shared's third, fourth and fifth, the moments of refit_taylor's series,
// at the coefficients beta, into `moments` (their sizes one after the
// other). Each is a weighted cross-product of the covariates' pairs (and
// the covariates themselves), formed by the normal-equations kernel over
// pieces of rows summed in order, so none depends on the thread count.
template <class F>
void taylor_moments(const Problem& P, const Eigen::VectorXd& beta,
                    std::vector<double>& moments) {
    const int k = P.k, pairs = k * (k + 1) / 2;
    const Index size3 = static_cast<Index>(k) * pairs, size4 = Index(pairs) * pairs;
    moments.assign(static_cast<std::size_t>(size3 + size4 * (k + 1)), 0.0);
    Eigen::Map<Eigen::MatrixXd> M3(moments.data(), k, pairs),
        M4(moments.data() + size3, pairs, pairs),
        M5(moments.data() + size3 + size4, pairs, static_cast<Index>(pairs) * k);
    const Index piece = std::min(P.m, kMomentRows);
    const int width = k + pairs;
    Eigen::MatrixXd X(piece, width), A(width, width);
    Eigen::VectorXd d2(piece), d3(piece), d4(piece), w(piece), b(width);
    for (Index r0 = 0; r0 < P.m; r0 += piece) {
        const Index rows = std::min(piece, P.m - r0);
        const MatrixView Z(P.z + r0, rows, k, Eigen::OuterStride<>(P.ldz));
        for (Index i = 0; i < rows; ++i)
            F::mean_derivatives(F::mean(Z.row(i).dot(beta)), d2[i], d3[i], d4[i]);
        X.topLeftCorner(rows, k) = Z;
        for (int c = 0; c < k; ++c)
            for (int a = c; a < k; ++a)
                X.col(k + pair_index(a, c, k)).head(rows) = Z.col(a).cwiseProduct(Z.col(c));
        // [Z P]' diag(mu'') [Z P] holds the third moments in its block of
        // P' Z; P' diag(mu''') P and P' diag(mu'''' z_e) P are the others.
        // b is of no use here: the intercept's column serves as z.
        velto::NormalKernel with_z(rows, width);
        with_z.form(X.data(), piece, d2.data(), X.data(), A.data(), A.outerStride(),
                    b.data());
        M3 += A.block(k, 0, pairs, k).transpose();
        velto::NormalKernel of_pairs(rows, pairs);
        const double* Pz = X.data() + static_cast<Index>(k) * piece;
        of_pairs.form(Pz, piece, d3.data(), X.data(), A.data(), A.outerStride(), b.data());
        M4 += A.topLeftCorner(pairs, pairs);
        for (int e = 0; e < k; ++e) {
            w.head(rows) = d4.head(rows).cwiseProduct(Z.col(e));
            of_pairs.form(Pz, piece, w.data(), X.data(), A.data(), A.outerStride(), b.data());
            M5.middleCols(static_cast<Index>(e) * pairs, pairs) += A.topLeftCorner(pairs, pairs);
        }
    }
}

// The covariate-only fit and the score test's factor, into the R objects
// allocated by the caller, and the Taylor series' moments into `moments`
// (left empty for a family without them or more than kTaylorMaxK
// covariates).
template <class F>
void null_family(const Problem& P, double tol, int maxiters, double* coef,
                 double* factor, double* proj, double* weights, double* chol,
                 double* basis, std::vector<double>& moments, bool estimated, Fit& fit,
                 double& dispersion) {
    const int k = P.k;
    const Index ld = velto::padded_rows(static_cast<int>(P.m));
    Eigen::MatrixXd pool(ld, 4);
    Eigen::MatrixXd slab(static_cast<Index>(velto::kSlabRows) * k, 1);
    Work W(k);
    Normal& E = W.cov;
    W.eta = pool.col(0).data();
    W.mu = pool.col(1).data();
    W.sw = pool.col(2).data();
    W.t = pool.col(3).data();
    W.slab = slab.data();
    E.beta = VectorView(coef, k);
    const double dev0 = evaluate<F>(P, E.beta, W);
    fit = irls<F>(P, W, dev0, tol, maxiters);
    if (fit.singular)
        throw std::invalid_argument(
            "covariates: the covariate-only model is singular under its working weights");
    Eigen::Map<Eigen::VectorXd>(coef, k) = E.beta;
    dispersion = dispersion_of(estimated, weigh<F>(P, W, true), P.m - k);
    normal_equations(P, W);
    if (!factorise(E))
        throw std::invalid_argument(
            "covariates: the covariate-only model is singular under its working weights");
    Eigen::Map<Eigen::MatrixXd> Fm(factor, k + 1, P.m);
    const MatrixView Z = P.Z();
    for (Index i = 0; i < P.m; ++i) {
        const double w = W.sw[i] * W.sw[i];
        weights[i] = w;
        Fm.col(i).head(k) = w * Z.row(i).transpose();
        Fm(k, i) = W.sw[i] * W.t[i];
    }
    E.llt.matrixL().solveInPlace(Fm.topRows(k));
    Eigen::Map<Eigen::MatrixXd>(chol, k, k) =
        E.llt.matrixLLT().triangularView<Eigen::Lower>();
    Eigen::Map<Eigen::VectorXd> pr(proj, k);
    pr = E.b;
    E.llt.matrixL().solveInPlace(pr);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(Z);
    Eigen::Map<Eigen::MatrixXd>(basis, P.m, k) =
        qr.householderQ() * Eigen::MatrixXd::Identity(P.m, k);
    moments.clear();
    if (F::taylor && k <= kTaylorMaxK) taylor_moments<F>(P, E.beta, moments);
}

// What an entry asks of a model's column fits: the covariate-only fit into
// the R objects the entry allocated, or a block of columns tested for one
// trait or several.
struct NullJob {
    const Problem& P;
    double tol;
    int maxiters;
    double *coef, *factor, *proj, *weights, *chol, *basis;
    std::vector<double>& moments;
    bool estimated;
    Fit& fit;
    double& dispersion;
};

struct BlockJob {
    const velto::ColumnBlock& x;
    const std::vector<Shared>& s;
    const std::vector<const int*>& at;
    bool traits, parallel;
    double* res;
};

struct Job {
    const NullJob* null;
    const BlockJob* block;
};

template <class F>
void run(const Job& job) {
    if (job.null) {
        const NullJob& j = *job.null;
        null_family<F>(j.P, j.tol, j.maxiters, j.coef, j.factor, j.proj, j.weights, j.chol,
                       j.basis, j.moments, j.estimated, j.fit, j.dispersion);
    } else if (job.block->traits) {
        const BlockJob& j = *job.block;
        screen_traits_block<F>(j.x, j.s, j.at, j.parallel, j.res);
    } else {
        const BlockJob& j = *job.block;
        screen_block<F>(j.x, j.s[0], j.parallel, j.res);
    }
}

// The job under variance V and the link given.
template <class V>
void run_link(velto::family::Link link, const Job& job) {
    velto::family::with_link<V>(link, [&](auto model) { run<Kernel<decltype(model)>>(job); });
}

// Each variance's models are compiled in a file of their own
// (adjusted_<variance>.cpp), so that they build side by side.
void run_binomial(velto::family::Link link, const Job& job);
void run_poisson(velto::family::Link link, const Job& job);
void run_gamma(velto::family::Link link, const Job& job);
void run_gaussian(velto::family::Link link, const Job& job);
void run_inverse_gaussian(velto::family::Link link, const Job& job);

}  // namespace adjusted
}  // namespace velto

#endif
