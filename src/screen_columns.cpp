// The screening of chosen columns of x where x lies (R's memory or a
// backing file), with each family's column fit as its registered screening
// runs it. velto_screen() calls it block by block.
#include "velto.h"

#include "column_block.h"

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
// (1-based), negative for an infinite value.
int first_bad(const double* x, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(x[i])) return std::isnan(x[i]) ? i + 1 : -(i + 1);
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
        const int bad = first_bad(xj, n);
        if (bad != 0) {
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

int family_width(const std::string& family) {
    if (family == "binomial") return velto::LogisticColumns::kWidth;
    if (family == "poisson") return velto::PoissonColumns::kWidth;
    if (family == "gamma") return velto::GammaColumns::kWidth;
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
    if (family == "binomial") {
        const velto::LogisticColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out);
    } else if (family == "poisson") {
        const velto::PoissonColumns f(y.data(), n, n, tol, maxiters);
        screen(f, x, threads, out);
    } else {
        const velto::GammaColumns f(y.data(), n, tol, maxiters);
        screen(f, x, threads, out);
    }
    x.check_reads();
    return result;
}
