#include <math.h>

/* The screening's arithmetic floor: one exp and one log per observation per
 * update. The coefficient changes every round so nothing can be hoisted, and
 * the sum is returned so nothing can be dropped. */
void velto_bench_floor(const double *x, const int *n, const int *rounds,
                       double *out) {
    double s = 0.0;
    for (int r = 0; r < *rounds; ++r) {
        const double b = 0.1 + 1e-6 * r;
        for (int i = 0; i < *n; ++i) s += log(exp(x[i] * b) + 1.0);
    }
    *out = s;
}
