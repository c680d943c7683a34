// Columns of x read out to R: their values (a velto_bed's genotypes as a
// matrix), and the counts that decide a genotype column's counted allele and
// its filters, on the screening's threads.
#include "entry.h"

#include "column_block.h"
#include "column_read.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

SEXP velto::column_values(SEXP source, SEXP cols) {
    const velto::ColumnBlock x(source, cols);
    const int n = x.rows(), k = x.size();
    Rcpp::NumericMatrix values;
    velto::r_alloc([&] {
        values = Rcpp::NumericMatrix(n, k);
        return R_NilValue;
    });
    const Eigen::Index ld = velto::padded_rows(n);
    const int threads = velto::team_size(k, std::max(1, (1 << 14) / std::max(1, n)));
    Eigen::MatrixXd buffer(ld, threads);
    double* out = values.begin();
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
    for (int c = 0; c < k; ++c) {
        const double* xj = x.column(c, buffer.data() + omp_get_thread_num() * ld);
        std::copy(xj, xj + n, out + static_cast<std::int64_t>(c) * n);
    }
    x.check_reads();
    return values;
}

// Per column, over all rows read and over those flagged in `fitted`: the
// non-missing values and their sum (k x 4: called, sum, fitted called,
// fitted sum).
SEXP velto::column_counts(SEXP source, SEXP cols, SEXP fitteds) {
    const velto::ColumnBlock x(source, cols);
    const int n = x.rows(), k = x.size();
    if (TYPEOF(fitteds) != LGLSXP || Rf_xlength(fitteds) != n)
        throw std::invalid_argument("fitted must be one logical per row read");
    const int* fitted = LOGICAL(fitteds);
    Rcpp::NumericMatrix counts;
    velto::r_alloc([&] {
        counts = Rcpp::NumericMatrix(k, 4);
        return R_NilValue;
    });
    const Eigen::Index ld = velto::padded_rows(n);
    const int threads = velto::team_size(k, std::max(1, (1 << 14) / std::max(1, n)));
    Eigen::MatrixXd buffer(ld, threads);
    double* out = counts.begin();
#ifdef _OPENMP
    const int chunk = std::max(1, 8192 / std::max(1, n));
#pragma omp parallel for schedule(dynamic, chunk) num_threads(threads) if (threads > 1)
#endif
    for (int c = 0; c < k; ++c) {
        const double* xj = x.column(c, buffer.data() + omp_get_thread_num() * ld);
        double called = 0, sum = 0, fcalled = 0, fsum = 0;
        for (int i = 0; i < n; ++i) {
            if (std::isnan(xj[i])) continue;
            called += 1;
            sum += xj[i];
            if (fitted[i] == TRUE) {
                fcalled += 1;
                fsum += xj[i];
            }
        }
        out[c] = called;
        out[c + k] = sum;
        out[c + 2 * static_cast<std::int64_t>(k)] = fcalled;
        out[c + 3 * static_cast<std::int64_t>(k)] = fsum;
    }
    x.check_reads();
    return counts;
}
