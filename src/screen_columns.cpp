// The screening of chosen columns of x where x lies (R's memory or a
// backing file), with each family's column fit as its registered screening
// runs it. velto_screen() calls it block by block.
#include "entry.h"

#include "column_block.h"
#include "routine_columns.h"
#include "screen_columns.h"
#include "threads.h"
#include "gaussian_kernel.h"
#include "sparse_screen.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// What the column loop writes, in the R result allocated before it.
struct Output {
    double* rows;     // k x width, column-major
    int* solves;      // per column
    int* converged;   // per column, R logical
    int* missing;     // per column: 0, the row of the first NA, or minus an Inf's
};

// The first non-finite element of x[0..n-1]: 0 if none, else its row
// (1-based), negative for an infinite value. `constant` tells whether the
// column is aliased with the intercept: its deviation from its mean at most
// 1e-9 of its norm, the tolerance at which covariates are checked. Such a
// column has no slope to fit, and no kernel is given it.
int first_bad(const double* x, int n, bool& constant) {
    double lo = n ? x[0] : 0.0, hi = lo;
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(x[i])) return std::isnan(x[i]) ? i + 1 : -(i + 1);
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    const double size = std::max(std::abs(lo), std::abs(hi));
    // The range bounds the deviation from the mean: only a column of small
    // range needs the second pass.
    constant = hi - lo <= 2e-9 * std::sqrt(static_cast<double>(n)) * size;
    if (constant && hi > lo) {
        double sum = 0, sq = 0, dev = 0;
        for (int i = 0; i < n; ++i) sum += x[i];
        const double mean = sum / n;
        for (int i = 0; i < n; ++i) {
            sq += x[i] * x[i];
            dev += (x[i] - mean) * (x[i] - mean);
        }
        constant = dev <= 1e-18 * sq;
    }
    return 0;
}

// Screens the block's columns into out. The columns are handed out a few at
// a time to whichever thread is free; each column's result is computed on
// one thread in a fixed order, so neither the team nor the schedule changes
// it.
template <typename Columns>
void screen(const Columns& family, const velto::ColumnBlock& x, int threads,
            const Output& out) {
    const int n = x.rows(), k = x.size();
    const Eigen::Index ld = velto::padded_rows(n);
    const bool convert = !x.in_place();
    Eigen::MatrixXd eta(ld, threads), mu(ld, threads);
    Eigen::MatrixXd buffer(convert ? ld : 0, convert ? threads : 0);
#ifdef _OPENMP
    // A grab of columns is worth a few thousand elements.
    const int chunk = std::max(1, 8192 / std::max(1, n));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (threads > 1)
#endif
    for (int c = 0; c < k; ++c) {
        const int t = omp_get_thread_num();
        const double* xj = x.column(c, convert ? buffer.data() + t * ld : nullptr);
        bool constant = false;
        const int bad = first_bad(xj, n, constant);
        if (bad != 0 || constant) {
            out.missing[c] = bad;
            for (int w = 0; w < Columns::kWidth; ++w)
                out.rows[c + static_cast<std::int64_t>(w) * k] = NA_REAL;
            out.solves[c] = 0;
            out.converged[c] = 0;
            continue;
        }
        const velto::ColumnFit f =
            family.fit(xj, eta.data() + t * ld, mu.data() + t * ld, out.rows + c, k);
        out.solves[c] = f.solves;
        out.converged[c] = f.converged;
        out.missing[c] = 0;
    }
}

// The gaussian column: y ~ 1 + x by least squares, in closed form. Its row
// is intercept, slope, deviance and dispersion, as Gamma's; one solve.
class GaussianColumns {
public:
    static constexpr int kWidth = 4;
    GaussianColumns(const double* y, int n) : e_(n) {
        const Eigen::Map<const Eigen::VectorXd> yv(y, n);
        ybar_ = yv.mean();
        e_ = yv.array() - ybar_;
        design_ = velto::LinearDesign{n, 1, nullptr, n, e_.data(), e_.squaredNorm()};
    }
    GaussianColumns(const GaussianColumns&) = delete;
    GaussianColumns& operator=(const GaussianColumns&) = delete;
    velto::ColumnFit fit(const double* x, double* work, double*, double* out,
                         Eigen::Index stride) const {
        const velto::LinearFit f = velto::linear_column(design_, x, work);
        const double df = static_cast<double>(design_.m - 2);
        out[0] = f.aliased ? NA_REAL : ybar_ - f.slope * f.xbar;
        out[stride] = f.aliased ? NA_REAL : f.slope;
        out[2 * stride] = f.aliased ? NA_REAL : f.deviance;
        out[3 * stride] = f.aliased ? NA_REAL : f.deviance / df;
        return velto::ColumnFit{f.aliased ? 0 : 1, !f.aliased};
    }

private:
    Eigen::VectorXd e_;
    double ybar_ = 0;
    velto::LinearDesign design_{};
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
    const double tol = Rcpp::as<double>(tols);
    const int maxiters = Rcpp::as<int>(maxiterss);
    const bool parallel = Rcpp::as<bool>(parallels);
    const int width = family_width(family);

    // Where x lies and how it is stored, checked and opened.
    const velto::ColumnBlock x(source, colss);
    const int n = x.rows(), k = x.size();
    if (Rf_xlength(ys) != n)
        throw std::invalid_argument("y has " + std::to_string(Rf_xlength(ys)) +
                                    " elements but " + std::to_string(n) +
                                    " rows of x are screened");

    // The result is allocated before the column loop's buffers, and under
    // unwind protection for the block.
    Rcpp::NumericMatrix rows;
    Rcpp::IntegerVector solves, missing;
    Rcpp::LogicalVector converged;
    Rcpp::List result;
    velto::r_alloc([&] {
        rows = Rcpp::NumericMatrix(k, width);
        solves = Rcpp::IntegerVector(k);
        missing = Rcpp::IntegerVector(k);
        converged = Rcpp::LogicalVector(k);
        result = Rcpp::List::create(
            Rcpp::Named("rows") = rows, Rcpp::Named("solves") = solves,
            Rcpp::Named("converged") = converged, Rcpp::Named("missing") = missing);
        return R_NilValue;
    });
    if (k == 0) return result;

    // From here on nothing calls R.
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(REAL(ys), n);
    // A thread is worth its start-up for some ten thousand elements.
    const int threads = parallel ? velto::team_size(k, std::max(1, (1 << 14) / n)) : 1;
    const Output out{rows.begin(), solves.begin(), converged.begin(), missing.begin()};
    if (x.sparse()) {
        velto::screen_sparse(family, y.data(), tol, maxiters, x, threads,
                             velto::SparseOutput{out.rows, out.solves, out.converged,
                                                 out.missing});
    } else if (family == "binomial") {
        const velto::LogisticColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out);
    } else if (family == "poisson") {
        const velto::PoissonColumns f(y.data(), n, n, tol, maxiters);
        screen(f, x, threads, out);
    } else if (family == "gamma") {
        const velto::GammaColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out);
    } else {
        const GaussianColumns f(y.data(), n);
        screen(f, x, threads, out);
    }
    x.check_reads();
    return result;
}
