// The screening of chosen columns of x where x lies (R's memory or a
// backing file), with each family's column fit as its registered screening
// runs it. velto_screen() calls it block by block.
#include "entry.h"

#include "column_block.h"
#include "column_loop.h"
#include "routine_columns.h"
#include "screen_columns.h"
#include "threads.h"
#include "gaussian_kernel.h"
#include "sparse_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The unadjusted column fits of one or more traits as a kernel of the
// column loop: each column is read once and every trait's fit runs on it.
// A trait with missing values is fitted on its own rows, gathered by `at`
// from the column into the thread's buffer, and a column constant there is
// refused for it alone.
// A column's row holds, per trait, the family's width of values
// (intercept, slope, deviance and, where the dispersion is estimated, the
// dispersion), then its solves, whether it converged, and the value that
// refused it (see column_loop.h). A constant column has no slope to fit
// and is refused with 0.
template <typename Columns>
class UnadjustedKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = true;
    static constexpr int kWidth = Columns::kWidth + 3;  // per trait

    UnadjustedKernel(const std::vector<std::unique_ptr<const Columns>>& traits,
                     const std::vector<std::vector<int>>& at, const velto::ColumnBlock& x,
                     int threads)
        : traits_(traits),
          at_(at),
          n_(x.rows()),
          ld_(velto::padded_rows(x.rows())),
          convert_(!x.in_place()),
          eta_(ld_, threads),
          mu_(ld_, threads),
          buffer_(convert_ ? ld_ : 0, convert_ ? threads : 0),
          gather_(has_rows(at) ? ld_ : 0, has_rows(at) ? threads : 0) {}

    // A grab of columns is worth a few thousand elements.
    Eigen::Index batch() const { return std::max(1, 8192 / std::max(1, n_)); }
    double* buffer(int t, int) { return convert_ ? buffer_.data() + t * ld_ : nullptr; }
    void refuse(const velto::RowOut& row, double bad) const {
        for (std::size_t trait = 0; trait < traits_.size(); ++trait)
            refuse_trait(of_trait(row, trait), bad);
    }
    void fit(int t, const double* x, Eigen::Index, const velto::RowOut& row) {
        for (std::size_t trait = 0; trait < traits_.size(); ++trait) {
            const velto::RowOut r = of_trait(row, trait);
            const double* xt = x;
            const std::vector<int>& at = at_[trait];
            if (!at.empty()) {
                double* into = gather_.data() + t * ld_;
                const Eigen::Index m = static_cast<Eigen::Index>(at.size());
                for (Eigen::Index i = 0; i < m; ++i) into[i] = x[at[i]];
                if (velto::scan_column<true>(into, m).constant) {
                    refuse_trait(r, 0);
                    continue;
                }
                xt = into;
            }
            const velto::ColumnFit f = traits_[trait]->fit(xt, eta_.data() + t * ld_,
                                                           mu_.data() + t * ld_, r.at, r.stride);
            r[Columns::kWidth] = f.solves;
            r[Columns::kWidth + 1] = f.converged;
            r[Columns::kWidth + 2] = 0;
        }
    }
    void finish(int) const {}

private:
    static bool has_rows(const std::vector<std::vector<int>>& at) {
        for (const auto& a : at)
            if (!a.empty()) return true;
        return false;
    }
    static void refuse_trait(const velto::RowOut& r, double bad) {
        for (int w = 0; w < Columns::kWidth; ++w) r[w] = NA_REAL;
        r[Columns::kWidth] = 0;
        r[Columns::kWidth + 1] = 0;
        r[Columns::kWidth + 2] = bad;
    }
    static velto::RowOut of_trait(const velto::RowOut& row, std::size_t trait) {
        return velto::RowOut{row.at + static_cast<Eigen::Index>(trait) * kWidth * row.stride,
                             row.stride};
    }

    const std::vector<std::unique_ptr<const Columns>>& traits_;
    const std::vector<std::vector<int>>& at_;
    int n_;
    Eigen::Index ld_;
    bool convert_;
    Eigen::MatrixXd eta_, mu_, buffer_, gather_;
};

// Screens the block for `traits` traits, make(t) giving trait t's fits
// and at[t] its rows (none: all).
template <typename Columns, typename Make>
void screen(Make&& make, int traits, const std::vector<std::vector<int>>& at,
            const velto::ColumnBlock& x, int threads, double* rows) {
    std::vector<std::unique_ptr<const Columns>> fits;
    fits.reserve(traits);
    for (int t = 0; t < traits; ++t) fits.push_back(make(t));
    UnadjustedKernel<Columns> kernel(fits, at, x, threads);
    velto::column_loop(x, kernel, velto::MissingPolicy::refuse, threads, rows);
}

// The gaussian column: y ~ 1 + x by least squares, in closed form. Its row
// is intercept, slope, deviance and dispersion, as Gamma's; one solve.
class GaussianColumns {
public:
    static constexpr int kWidth = 4;
    GaussianColumns(const double* y, int n) : e_(n) {
        const Eigen::Map<const Eigen::VectorXd> yv(y, n);
        // Summed in an order fixed by n alone: a vectorised mean's would
        // follow where y lies, an R vector or a trait's column of a matrix.
        double s4[4] = {0, 0, 0, 0};
        const int n4 = n - n % 4;
        for (int i = 0; i < n4; i += 4)
            for (int u = 0; u < 4; ++u) s4[u] += y[i + u];
        for (int i = n4; i < n; ++i) s4[0] += y[i];
        ybar_ = ((s4[0] + s4[1]) + (s4[2] + s4[3])) / static_cast<double>(n);
        e_ = yv.array() - ybar_;
        design_ = velto::LinearDesign{n, 1, nullptr, n, e_.data(), e_.squaredNorm()};
        esum_ = velto::residual_sum(design_);
    }
    GaussianColumns(const GaussianColumns&) = delete;
    GaussianColumns& operator=(const GaussianColumns&) = delete;
    // The fit from the column's one pass (column_sums.h), as GaussianKernel
    // fits it from the pass of its scan.
    velto::ColumnFit fit(const double* x, double* work, double*, double* out,
                         Eigen::Index stride) const {
        velto::ColumnSums s;
        pass_(x, e_.data(), design_.m, s);
        return fit(s, x, work, out, stride);
    }
    velto::ColumnFit fit(const velto::ColumnSums& s, const double* x, double* work, double* out,
                         Eigen::Index stride) const {
        return write(velto::linear_from_sums(design_, esum_, s, x, 0, work), out, stride);
    }
    velto::sums::SumsFn pass() const { return pass_; }

    double ybar() const { return ybar_; }
    double rss0() const { return design_.rss0; }
    const Eigen::VectorXd& residuals() const { return e_; }

private:
    velto::ColumnFit write(const velto::LinearFit& f, double* out, Eigen::Index stride) const {
        const double df = static_cast<double>(design_.m - 2);
        out[0] = f.aliased ? NA_REAL : ybar_ - f.slope * f.xbar;
        out[stride] = f.aliased ? NA_REAL : f.slope;
        out[2 * stride] = f.aliased ? NA_REAL : f.deviance;
        out[3 * stride] = f.aliased ? NA_REAL : f.deviance / df;
        return velto::ColumnFit{f.aliased ? 0 : 1, !f.aliased};
    }

    Eigen::VectorXd e_;
    double ybar_ = 0;
    velto::LinearDesign design_{};
    double esum_ = 0;
    velto::sums::SumsFn pass_ = velto::sums::chosen_pass().sums;
};

// One complete gaussian trait: each column looked through for missing
// values and summed in one pass (column_sums.h), its fit closed from those
// sums. The rows are UnadjustedKernel<GaussianColumns>'s.
class GaussianKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = true;

    GaussianKernel(const GaussianColumns& fit, const velto::ColumnBlock& x, int threads)
        : fit_(fit),
          n_(x.rows()),
          ld_(velto::padded_rows(x.rows())),
          convert_(!x.in_place()),
          pass_(fit.pass()),
          work_(ld_, threads),
          buffer_(convert_ ? ld_ : 0, convert_ ? threads : 0),
          sums_(threads) {}

    Eigen::Index batch() const { return std::max(1, 8192 / std::max(1, n_)); }
    double* buffer(int t, int) { return convert_ ? buffer_.col(t).data() : nullptr; }
    velto::ColumnScan scan(int t, const double* x, Eigen::Index n) {
        velto::ColumnSums& s = sums_[t].sums;
        pass_(x, fit_.residuals().data(), n, s);
        return velto::scan_sums<kConstant>(s, x, n);
    }
    void refuse(const velto::RowOut& r, double bad) const {
        for (int w = 0; w < GaussianColumns::kWidth; ++w) r[w] = NA_REAL;
        r[GaussianColumns::kWidth] = 0;
        r[GaussianColumns::kWidth + 1] = 0;
        r[GaussianColumns::kWidth + 2] = bad;
    }
    void fit(int t, const double* x, Eigen::Index, const velto::RowOut& r) {
        const velto::ColumnFit f = fit_.fit(sums_[t].sums, x, work_.col(t).data(), r.at, r.stride);
        r[GaussianColumns::kWidth] = f.solves;
        r[GaussianColumns::kWidth + 1] = f.converged;
        r[GaussianColumns::kWidth + 2] = 0;
    }
    void finish(int) const {}

private:
    // A thread's last column's sums, a cache line apart from the next
    // thread's.
    struct Sums {
        velto::ColumnSums sums;
        char apart[64];
    };
    const GaussianColumns& fit_;
    int n_;
    Eigen::Index ld_;
    bool convert_;
    velto::sums::SumsFn pass_;
    Eigen::MatrixXd work_, buffer_;
    std::vector<Sums> sums_;
};

// Several complete gaussian traits at once: per column its mean and
// centred sum of squares once, and the centred column's sums with every
// trait's centred y, formed for a batch of columns while it is in cache.
// Each trait's row is GaussianColumns' but for the order of those sums.
class GaussianTraitsKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = true;
    static constexpr int kBatch = 16;
    static constexpr int kWidth = GaussianColumns::kWidth + 3;  // per trait

    GaussianTraitsKernel(const double* y, int n, int traits, int threads)
        : n_(n),
          traits_(traits),
          e_(n, traits),
          ybar_(traits),
          rss0_(traits),
          batch_(n, threads),
          products_(traits, static_cast<Eigen::Index>(kBatch) * threads) {
        for (int t = 0; t < traits; ++t) {
            // As GaussianColumns forms them, its residuals a vector of
            // their own.
            const GaussianColumns one(y + static_cast<std::int64_t>(t) * n, n);
            ybar_[t] = one.ybar();
            rss0_[t] = one.rss0();
            e_.col(t) = one.residuals();
        }
    }

    Eigen::Index batch() const { return kBatch; }
    double* buffer(int t, int) { return batch_.next(t); }
    void refuse(const velto::RowOut& row, double bad) const {
        for (int trait = 0; trait < traits_; ++trait) {
            const velto::RowOut r = of_trait(row, trait);
            for (int w = 0; w < GaussianColumns::kWidth; ++w) r[w] = NA_REAL;
            r[GaussianColumns::kWidth] = 0;
            r[GaussianColumns::kWidth + 1] = 0;
            r[GaussianColumns::kWidth + 2] = bad;
        }
    }
    void fit(int t, const double* x, Eigen::Index, const velto::RowOut& row) {
        batch_.add(t, x, row);
    }
    void finish(int t) {
        const int count = batch_.take(t);
        if (!count) return;
        // Centred first, so that a column far from 0 loses no digits.
        double xbar[kBatch], css[kBatch];
        for (int c = 0; c < count; ++c) {
            double* x = batch_.column(t, c);
            velto::centred_sums(x, n_, xbar[c], css[c]);
            for (int i = 0; i < n_; ++i) x[i] -= xbar[c];
        }
        // Summed here rather than by Eigen's product, which may split its
        // sums over threads of its own where the loop runs on one.
        Eigen::Map<Eigen::MatrixXd> P(products_.col(static_cast<Eigen::Index>(kBatch) * t).data(),
                                      traits_, kBatch);
        for (int c = 0; c < count; ++c)
            for (int trait = 0; trait < traits_; ++trait)
                P(trait, c) = velto::fixed_dot(e_.col(trait).data(), batch_.column(t, c), n_);
        const double df = static_cast<double>(n_ - 2);
        for (int c = 0; c < count; ++c) {
            for (int trait = 0; trait < traits_; ++trait) {
                const velto::RowOut r = of_trait(batch_.row(t, c), trait);
                const double sxe = P(trait, c);
                const double slope = sxe / css[c];
                const double drop = std::min(sxe * slope, rss0_[trait]);
                const double deviance = rss0_[trait] - drop;
                r[0] = ybar_[trait] - slope * xbar[c];
                r[1] = slope;
                r[2] = deviance;
                r[3] = deviance / df;
                r[GaussianColumns::kWidth] = 1;
                r[GaussianColumns::kWidth + 1] = 1;
                r[GaussianColumns::kWidth + 2] = 0;
            }
        }
    }

private:
    static velto::RowOut of_trait(const velto::RowOut& row, int trait) {
        return velto::RowOut{row.at + static_cast<Eigen::Index>(trait) * kWidth * row.stride,
                             row.stride};
    }
    int n_, traits_;
    Eigen::MatrixXd e_;
    std::vector<double> ybar_, rss0_;
    velto::ColumnBatch<kBatch> batch_;
    Eigen::MatrixXd products_;
};

int family_width(const std::string& family) {
    if (family == "binomial") return velto::LogisticColumns::kWidth;
    if (family == "poisson") return velto::PoissonColumns::kWidth;
    if (family == "gamma") return velto::GammaColumns::kWidth;
    if (family == "gaussian") return GaussianColumns::kWidth;
    throw std::invalid_argument("family \"" + family + "\" has no column screening");
}

}  // namespace

SEXP velto::screen_columns(SEXP source, SEXP ys, SEXP families, SEXP tols,
                           SEXP maxiterss, SEXP parallels, SEXP colss) {
    if (TYPEOF(ys) != REALSXP) throw std::invalid_argument("y must be a double vector");
    if (!Rf_isString(families) || Rf_length(families) != 1)
        throw std::invalid_argument("family must be a single name");
    const std::string family = CHAR(STRING_ELT(families, 0));
    const int maxiters = Rcpp::as<int>(maxiterss);
    const bool parallel = Rcpp::as<bool>(parallels);
    const int width = family_width(family);

    // Where x lies and how it is stored, checked and opened.
    const velto::ColumnBlock x(source, colss);
    const int n = x.rows(), k = x.size();
    // Several traits: y a matrix, a trait per column, and a tol per trait.
    const int traits = Rf_isMatrix(ys) ? Rf_ncols(ys) : 1;
    const R_xlen_t length = Rf_isMatrix(ys) ? Rf_nrows(ys) : Rf_xlength(ys);
    if (length != n)
        throw std::invalid_argument("y has " + std::to_string(length) +
                                    " elements but " + std::to_string(n) +
                                    " rows of x are screened");
    const std::vector<double> tol = Rcpp::as<std::vector<double>>(tols);
    if (tol.size() != 1 && tol.size() != static_cast<std::size_t>(traits))
        throw std::invalid_argument("tol must hold one value or one per trait");
    if (traits != 1 && x.sparse())
        throw std::invalid_argument("a sparse x is screened one trait at a time");

    // The result is allocated before the column loop's buffers, and under
    // unwind protection for the block. Several traits' rows follow each
    // other, trait by trait.
    const int rows_out = k * traits;
    Rcpp::NumericMatrix rows;
    Rcpp::IntegerVector solves, missing;
    Rcpp::LogicalVector converged;
    Rcpp::List result;
    velto::r_alloc([&] {
        rows = Rcpp::NumericMatrix(rows_out, width);
        solves = Rcpp::IntegerVector(rows_out);
        missing = Rcpp::IntegerVector(rows_out);
        converged = Rcpp::LogicalVector(rows_out);
        result = Rcpp::List::create(
            Rcpp::Named("rows") = rows, Rcpp::Named("solves") = solves,
            Rcpp::Named("converged") = converged, Rcpp::Named("missing") = missing);
        return R_NilValue;
    });
    if (k == 0) return result;

    // From here on nothing calls R. A trait's missing values (NaN) leave
    // it its other rows: `at` lists them and its y is compacted onto them.
    Eigen::MatrixXd y = Eigen::Map<const Eigen::MatrixXd>(REAL(ys), n, traits);
    std::vector<std::vector<int>> at(traits);
    std::vector<int> rows_of(traits, n);
    for (int t = 0; t < traits; ++t) {
        double* yt = y.data() + static_cast<std::int64_t>(t) * n;
        int kept = 0;
        for (int i = 0; i < n; ++i)
            if (!std::isnan(yt[i])) ++kept;
        if (kept == n) continue;
        if (traits == 1 || x.sparse())
            throw std::invalid_argument("y has missing values");
        at[t].reserve(kept);
        for (int i = 0; i < n; ++i)
            if (!std::isnan(yt[i])) {
                yt[at[t].size()] = yt[i];
                at[t].push_back(i);
            }
        rows_of[t] = kept;
    }
    auto tol_of = [&](int t) { return tol.size() == 1 ? tol[0] : tol[t]; };
    auto y_of = [&](int t) { return y.data() + static_cast<std::int64_t>(t) * n; };
    // A thread is worth its start-up for some ten thousand elements.
    const int threads = parallel ? velto::team_size(k, std::max(1, (1 << 14) / n)) : 1;
    // The loop's rows: per trait the family's values, then solves,
    // converged and the refusal.
    const int per = width + 3;
    Eigen::MatrixXd out(k, static_cast<Eigen::Index>(per) * traits);
    if (x.sparse()) {
        velto::screen_sparse(family, y.data(), tol[0], maxiters, x, threads, out.data());
    } else if (family == "binomial") {
        screen<velto::LogisticColumns>([&](int t) {
            return std::make_unique<const velto::LogisticColumns>(y_of(t), rows_of[t], tol_of(t),
                                                                  maxiters);
        }, traits, at, x, threads, out.data());
    } else if (family == "poisson") {
        screen<velto::PoissonColumns>([&](int t) {
            return std::make_unique<const velto::PoissonColumns>(y_of(t), rows_of[t], rows_of[t],
                                                                 tol_of(t), maxiters);
        }, traits, at, x, threads, out.data());
    } else if (family == "gamma") {
        screen<velto::GammaColumns>([&](int t) {
            return std::make_unique<const velto::GammaColumns>(y_of(t), rows_of[t], tol_of(t),
                                                               maxiters);
        }, traits, at, x, threads, out.data());
    } else if (traits > 1 && std::all_of(at.begin(), at.end(),
                                         [](const std::vector<int>& a) { return a.empty(); })) {
        GaussianTraitsKernel kernel(y.data(), n, traits, threads);
        velto::column_loop(x, kernel, velto::MissingPolicy::refuse, threads, out.data());
    } else if (traits == 1) {
        const GaussianColumns fit(y.data(), n);
        GaussianKernel kernel(fit, x, threads);
        velto::column_loop(x, kernel, velto::MissingPolicy::refuse, threads, out.data());
    } else {
        screen<GaussianColumns>([&](int t) {
            return std::make_unique<const GaussianColumns>(y_of(t), rows_of[t]);
        }, traits, at, x, threads, out.data());
    }
    for (int t = 0; t < traits; ++t) {
        for (int w = 0; w < width; ++w)
            for (int c = 0; c < k; ++c)
                rows(t * k + c, w) = out(c, t * per + w);
        for (int c = 0; c < k; ++c) {
            solves[t * k + c] = static_cast<int>(out(c, t * per + width));
            converged[t * k + c] = out(c, t * per + width + 1) != 0;
            missing[t * k + c] = static_cast<int>(out(c, t * per + width + 2));
        }
    }
    x.check_reads();
    return result;
}
