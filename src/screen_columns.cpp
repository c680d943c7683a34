// The screening of chosen columns of x where x lies (R's memory or a mapped
// backing file), with each family's column fit as its registered screening
// runs it. velto_screen() calls it block by block.
#include "velto.h"

#include "columns.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

// Threads for `items` units of work, each thread getting at least `grain`.
int team_size(Eigen::Index items, Eigen::Index grain = 1) {
    const Eigen::Index most = std::max<Eigen::Index>(1, items / std::max<Eigen::Index>(1, grain));
    return static_cast<int>(std::min<Eigen::Index>(omp_get_max_threads(), most));
}

SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

std::int64_t whole(SEXP list, const char* name) {
    SEXP v = element(list, name);
    if (!Rf_isReal(v) && !Rf_isInteger(v))
        throw std::invalid_argument(std::string("source$") + name + " must be a number");
    const double d = Rf_asReal(v);
    if (!(d >= 0) || d > 9e15)
        throw std::invalid_argument(std::string("source$") + name +
                                    " must be a non-negative whole number");
    return static_cast<std::int64_t>(d);
}

velto::Storage storage(const std::string& type) {
    static const struct {
        const char* name;
        velto::Storage type;
    } table[] = {{"double", velto::Storage::Double}, {"float", velto::Storage::Float},
                 {"integer", velto::Storage::Int},
                 {"short", velto::Storage::Short},   {"ushort", velto::Storage::UShort},
                 {"char", velto::Storage::Char},     {"uchar", velto::Storage::UChar},
                 {"code", velto::Storage::Code}};
    for (const auto& t : table)
        if (type == t.name) return t.type;
    throw std::invalid_argument("x is stored as \"" + type +
                                "\", a type the screening cannot read");
}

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

// Screens columns cols[c] - shift of x, c = 0..k-1, into out. The columns
// are handed out a few at a time to whichever thread is free; each column's
// result is computed on one thread in a fixed order, so neither the team nor
// the schedule changes it.
template <typename Columns>
void screen(const Columns& family, const velto::ColumnSource& x, const int* cols,
            std::int64_t shift, int k, bool check, int threads, const Output& out) {
    const int n = x.rows();
    const Eigen::Index ld = velto::padded_rows(n);
    const bool convert = !x.in_place();
    Eigen::MatrixXd eta(ld, threads), mu(ld, threads);
    Eigen::MatrixXd buffer(convert ? ld : 0, convert ? threads : 0);
    const int chunk = std::max(1, 8192 / std::max(1, n));
    (void)chunk;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (threads > 1)
#endif
    for (int c = 0; c < k; ++c) {
        const int t = omp_get_thread_num();
        const double* xj =
            x.column(cols[c] - shift, convert ? buffer.data() + t * ld : nullptr);
        const int bad = check ? first_bad(xj, n) : 0;
        if (bad != 0) {
            out.missing[c] = bad;
            for (int w = 0; w < Columns::kWidth; ++w) out.rows[c + w * static_cast<std::int64_t>(k)] = NA_REAL;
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
    if (TYPEOF(source) != VECSXP) throw std::invalid_argument("source must be a list");
    if (TYPEOF(ys) != REALSXP) throw std::invalid_argument("y must be a double vector");
    if (TYPEOF(colss) != INTSXP) throw std::invalid_argument("cols must be an integer vector");
    if (!Rf_isString(families) || Rf_length(families) != 1)
        throw std::invalid_argument("family must be a single name");
    const std::string family = CHAR(STRING_ELT(families, 0));
    const double tol = Rcpp::as<double>(tols);
    const int maxiters = Rcpp::as<int>(maxiterss);
    const bool parallel = Rcpp::as<bool>(parallels);
    const int width = family_width(family);

    // Where x lies and how it is stored.
    SEXP data = element(source, "data");
    SEXP file = element(source, "file");
    SEXP rowss = element(source, "rows");
    SEXP code = element(source, "code");
    const std::int64_t ld = whole(source, "ld"), ncol = whole(source, "ncol"),
                       nrow = whole(source, "nrow");
    if (nrow > ld || nrow > INT_MAX)
        throw std::invalid_argument("source$nrow must be at most source$ld and INT_MAX");
    velto::Storage type;
    if (!Rf_isNull(data)) {
        if (TYPEOF(data) == REALSXP) type = velto::Storage::Double;
        else if (TYPEOF(data) == INTSXP || TYPEOF(data) == LGLSXP) type = velto::Storage::Int;
        else throw std::invalid_argument("x must be a double, integer or logical matrix");
        if (static_cast<double>(Rf_xlength(data)) < static_cast<double>(ld) * ncol)
            throw std::invalid_argument("x holds fewer elements than its dimensions");
    } else {
        SEXP t = element(source, "type");
        if (!Rf_isString(t) || Rf_length(t) != 1 || !Rf_isString(file) || Rf_length(file) != 1)
            throw std::invalid_argument("source needs data, or a file and a type");
        type = storage(CHAR(STRING_ELT(t, 0)));
    }
    if (type == velto::Storage::Code && (TYPEOF(code) != REALSXP || Rf_length(code) != 256))
        throw std::invalid_argument("a code256 matrix needs a code table of 256 doubles");
    if (!Rf_isNull(rowss) && TYPEOF(rowss) != INTSXP)
        throw std::invalid_argument("source$rows must be an integer vector");
    const int n = Rf_isNull(rowss) ? static_cast<int>(nrow) : Rf_length(rowss);
    if (Rf_xlength(ys) != n)
        throw std::invalid_argument("y has " + std::to_string(Rf_xlength(ys)) +
                                    " elements but " + std::to_string(n) +
                                    " rows of x are screened");
    const int k = Rf_length(colss);
    const int* cols = INTEGER(colss);
    std::int64_t first = ncol + 1, last = 0;
    for (int c = 0; c < k; ++c) {
        if (cols[c] < 1 || cols[c] > ncol)
            throw std::out_of_range("column " + std::to_string(cols[c]) +
                                    " is outside x's " + std::to_string(ncol) + " columns");
        first = std::min<std::int64_t>(first, cols[c]);
        last = std::max<std::int64_t>(last, cols[c]);
    }
    const int* rows0 = nullptr;
    SEXP check = element(source, "checked");
    const bool scan = !(Rf_isLogical(check) && Rf_length(check) == 1 && LOGICAL(check)[0] == 1);

    // The result is allocated before any native buffer exists, so that an
    // allocation error in R leaves nothing behind.
    Rcpp::NumericMatrix rows(k, width);
    Rcpp::IntegerVector solves(k), missing(k);
    Rcpp::LogicalVector converged(k);
    Rcpp::IntegerVector zero_rows;
    if (!Rf_isNull(rowss)) {
        zero_rows = Rcpp::IntegerVector(n);
        const int* r1 = INTEGER(rowss);
        for (int i = 0; i < n; ++i) {
            if (r1[i] < 1 || r1[i] > nrow)
                throw std::out_of_range("row " + std::to_string(r1[i]) +
                                        " is outside x's " + std::to_string(nrow) + " rows");
            zero_rows[i] = r1[i] - 1;
        }
        rows0 = zero_rows.begin();
    }
    Rcpp::List result = Rcpp::List::create(
        Rcpp::Named("rows") = rows, Rcpp::Named("solves") = solves,
        Rcpp::Named("converged") = converged, Rcpp::Named("missing") = missing);
    if (k == 0) return result;

    // From here on nothing calls R.
    const Eigen::VectorXd y = Eigen::Map<const Eigen::VectorXd>(REAL(ys), n);
    const std::int64_t size = static_cast<std::int64_t>(velto::storage_size(type));
    std::unique_ptr<velto::MappedFile> map;
    const void* base;
    std::int64_t shift;
    if (!Rf_isNull(data)) {
        base = TYPEOF(data) == REALSXP ? static_cast<const void*>(REAL(data))
                                       : static_cast<const void*>(INTEGER(data));
        shift = 1;
    } else {
        // Only the span of the block's columns is mapped.
        const std::int64_t offset = whole(source, "offset");
        map = std::make_unique<velto::MappedFile>(
            CHAR(STRING_ELT(file, 0)), offset + (first - 1) * ld * size,
            ((last - first) * ld + nrow) * size);
        base = map->data();
        shift = first;
    }
    const velto::ColumnSource x(base, type, ld, rows0, n,
                                type == velto::Storage::Code ? REAL(code) : nullptr);
    const int threads = parallel ? team_size(k) : 1;
    const Output out{rows.begin(), solves.begin(), converged.begin(), missing.begin()};
    if (family == "binomial") {
        const velto::LogisticColumns f(y.data(), n, tol, maxiters);
        screen(f, x, cols, shift, k, scan, threads, out);
    } else if (family == "poisson") {
        const velto::PoissonColumns f(y.data(), n, n, tol, maxiters);
        screen(f, x, cols, shift, k, scan, threads, out);
    } else {
        const velto::GammaColumns f(y.data(), n, tol, maxiters);
        screen(f, x, cols, shift, k, scan, threads, out);
    }
    return result;
}
