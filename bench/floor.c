#include <math.h>
#include <Rinternals.h>

/* The screening's arithmetic floor: one exp and one log per observation per
 * update. The coefficient changes every round so nothing can be hoisted, and
 * the sum is returned so nothing can be dropped. */
static double floor_rounds(const double *x, int n, int rounds) {
    double s = 0.0;
    for (int r = 0; r < rounds; ++r) {
        const double b = 0.1 + 1e-6 * r;
        for (int i = 0; i < n; ++i) s += log(exp(x[i] * b) + 1.0);
    }
    return s;
}

void velto_bench_floor(const double *x, const int *n, const int *rounds,
                       double *out) {
    *out = floor_rounds(x, *n, *rounds);
}

/* The same arithmetic over the columns of x, split among the OpenMP team
 * as the threaded screenings split them (OpenMP's static schedule): the
 * parallel efficiency this machine allows such a loop. */
SEXP velto_bench_floor_columns(SEXP xs, SEXP rounds_s) {
    const double *x = REAL(xs);
    const int n = Rf_nrows(xs), p = Rf_ncols(xs), rounds = Rf_asInteger(rounds_s);
    double total = 0.0;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) reduction(+ : total)
#endif
    for (int j = 0; j < p; ++j) {
        total += floor_rounds(x + (R_xlen_t)j * n, n, rounds);
    }
    return Rf_ScalarReal(total);
}
