#include <Rinternals.h>

/* The score test's floor: read each column of x once and do k multiply-adds
 * per element (the product of a k x n factor with the column), as a bare
 * loop compiled with R's own flags. The sums are returned so nothing can be
 * dropped. */
SEXP velto_bench_kmadd(SEXP xs, SEXP fs) {
    const double *x = REAL(xs), *f = REAL(fs);
    const int n = Rf_nrows(xs), p = Rf_ncols(xs), k = Rf_nrows(fs);
    double acc[64] = {0};
    double total = 0.0;
    for (int j = 0; j < p; ++j) {
        const double *col = x + (R_xlen_t)j * n;
        for (int c = 0; c < k; ++c) acc[c] = 0.0;
        for (int i = 0; i < n; ++i) {
            const double xi = col[i];
            const double *fi = f + (R_xlen_t)i * k;
            for (int c = 0; c < k; ++c) acc[c] += fi[c] * xi;
        }
        for (int c = 0; c < k; ++c) total += acc[c];
    }
    return Rf_ScalarReal(total);
}
