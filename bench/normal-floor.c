#include <Rinternals.h>
#include <stdint.h>

/* The floor of one solve's normal equations: a bare loop that reads the
 * n x p design once, a vector of rows at a time, and does with each vector
 * of column i the i + 1 multiply-adds that row i of the triangle of X'WX
 * needs of it (rounded up to whole groups of twelve), into twelve
 * independent sums that stay in registers. Its time is the larger of
 * reading X and doing n p (p + 1) / 2 multiply-adds at the vector unit's
 * peak, the least any kernel can take. The rows are split among the OpenMP
 * team in blocks, one region per call. Two instruction sets: AVX2 with
 * fused multiply-adds, and the x86-64 baseline (SSE2, a multiply and an
 * add), as the kernel's two paths use them. */

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>

__attribute__((target("avx2,fma")))
static double floor_avx2(const double *x, R_xlen_t ld, R_xlen_t r0, R_xlen_t r1,
                         int p) {
    __m256d s[12];
    const __m256d c = _mm256_set1_pd(1.0 + 1e-9);
    for (int k = 0; k < 12; ++k) s[k] = _mm256_setzero_pd();
    for (int i = 0; i < p; ++i) {
        const double *col = x + (R_xlen_t)i * ld;
        const int groups = (i + 12) / 12;
        for (R_xlen_t r = r0; r + 4 <= r1; r += 4) {
            const __m256d v = _mm256_loadu_pd(col + r);
            for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 12
                for (int k = 0; k < 12; ++k) s[k] = _mm256_fmadd_pd(v, c, s[k]);
            }
        }
    }
    __m256d t = s[0];
    for (int k = 1; k < 12; ++k) t = _mm256_add_pd(t, s[k]);
    double out[4];
    _mm256_storeu_pd(out, t);
    return out[0] + out[1] + out[2] + out[3];
}

static double floor_sse2(const double *x, R_xlen_t ld, R_xlen_t r0, R_xlen_t r1,
                         int p) {
    __m128d s[12];
    const __m128d c = _mm_set1_pd(1.0 + 1e-9);
    for (int k = 0; k < 12; ++k) s[k] = _mm_setzero_pd();
    for (int i = 0; i < p; ++i) {
        const double *col = x + (R_xlen_t)i * ld;
        const int groups = (i + 12) / 12;
        for (R_xlen_t r = r0; r + 2 <= r1; r += 2) {
            const __m128d v = _mm_loadu_pd(col + r);
            for (int g = 0; g < groups; ++g) {
#pragma GCC unroll 12
                for (int k = 0; k < 12; ++k)
                    s[k] = _mm_add_pd(s[k], _mm_mul_pd(v, c));
            }
        }
    }
    __m128d t = s[0];
    for (int k = 1; k < 12; ++k) t = _mm_add_pd(t, s[k]);
    double out[2];
    _mm_storeu_pd(out, t);
    return out[0] + out[1];
}
#endif

/* x: the design; isa: 1 for AVX2/FMA, 0 for the baseline; reps: calls in a
 * row (one region each). Returns the sum, so that nothing is dropped. */
SEXP velto_bench_normal_floor(SEXP xs, SEXP isa_s, SEXP reps_s) {
    const double *x = REAL(xs);
    const R_xlen_t n = Rf_nrows(xs);
    const int p = Rf_ncols(xs), avx2 = Rf_asInteger(isa_s), reps = Rf_asInteger(reps_s);
    const R_xlen_t block = 4096;
    const R_xlen_t blocks = (n + block - 1) / block;
    double total = 0.0;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    for (int k = 0; k < reps; ++k) {
#ifdef _OPENMP
#pragma omp parallel for schedule(static) reduction(+ : total)
#endif
        for (R_xlen_t b = 0; b < blocks; ++b) {
            const R_xlen_t r0 = b * block, r1 = r0 + block < n ? r0 + block : n;
            total += avx2 ? floor_avx2(x, n, r0, r1, p) : floor_sse2(x, n, r0, r1, p);
        }
    }
#else
    (void)avx2; (void)reps; (void)blocks; (void)x; (void)p;
    Rf_error("the floor is written for x86-64");
#endif
    return Rf_ScalarReal(total);
}
