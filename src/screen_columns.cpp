// The screening of chosen columns of x where x lies (R's memory or a
// backing file), with each family's column fit as its registered screening
// runs it. velto_screen() calls it block by block.
#include "velto.h"

#include "column_block.h"
#include "column_loop.h"
#include "gaussian_kernel.h"
#include "sparse_screen.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

// The unadjusted column fits as a kernel of the column loop. A column's row
// is the family's width of values (intercept, slope, deviance and, where
// the dispersion is estimated, the dispersion), then its solves, whether it
// converged, and the value that refused it (see column_loop.h). A constant
// column has no slope to fit and is refused with 0.
template <typename Columns>
class UnadjustedKernel {
public:
    static constexpr bool kSparse = false;
    static constexpr bool kConstant = true;
    static constexpr int kWidth = Columns::kWidth + 3;

    UnadjustedKernel(const Columns& family, const velto::ColumnBlock& x, int threads)
        : family_(family),
          n_(x.rows()),
          ld_(velto::padded_rows(x.rows())),
          convert_(!x.in_place()),
          eta_(ld_, threads),
          mu_(ld_, threads),
          buffer_(convert_ ? ld_ : 0, convert_ ? threads : 0) {}

    // A grab of columns is worth a few thousand elements.
    Eigen::Index batch() const { return std::max(1, 8192 / std::max(1, n_)); }
    double* buffer(int t, int) { return convert_ ? buffer_.data() + t * ld_ : nullptr; }
    void refuse(const velto::RowOut& row, double bad) const {
        for (int w = 0; w < Columns::kWidth; ++w) row[w] = NA_REAL;
        row[Columns::kWidth] = 0;
        row[Columns::kWidth + 1] = 0;
        row[Columns::kWidth + 2] = bad;
    }
    void fit(int t, const double* x, Eigen::Index, const velto::RowOut& row) {
        const velto::ColumnFit f =
            family_.fit(x, eta_.data() + t * ld_, mu_.data() + t * ld_, row.at, row.stride);
        row[Columns::kWidth] = f.solves;
        row[Columns::kWidth + 1] = f.converged;
        row[Columns::kWidth + 2] = 0;
    }
    void finish(int) const {}

private:
    const Columns& family_;
    int n_;
    Eigen::Index ld_;
    bool convert_;
    Eigen::MatrixXd eta_, mu_, buffer_;
};

template <typename Columns>
void screen(const Columns& family, const velto::ColumnBlock& x, int threads, double* rows) {
    UnadjustedKernel<Columns> kernel(family, x, threads);
    velto::column_loop(x, kernel, velto::MissingPolicy::refuse, threads, rows);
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
    // The loop's rows: the family's values, then solves, converged, refusal.
    Eigen::MatrixXd out(k, width + 3);
    if (x.sparse()) {
        velto::screen_sparse(family, y.data(), tol, maxiters, x, threads, out.data());
    } else if (family == "binomial") {
        const velto::LogisticColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out.data());
    } else if (family == "poisson") {
        const velto::PoissonColumns f(y.data(), n, n, tol, maxiters);
        screen(f, x, threads, out.data());
    } else if (family == "gamma") {
        const velto::GammaColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out.data());
    } else {
        const GaussianColumns f(y.data(), n);
        screen(f, x, threads, out.data());
    }
    std::copy(out.data(), out.data() + static_cast<std::int64_t>(k) * width, rows.begin());
    for (int c = 0; c < k; ++c) {
        solves[c] = static_cast<int>(out(c, width));
        converged[c] = out(c, width + 1) != 0;
        missing[c] = static_cast<int>(out(c, width + 2));
    }
    x.check_reads();
    return result;
}
