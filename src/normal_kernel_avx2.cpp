// The normal-equations micro-kernels for CPUs with AVX2 and FMA. Only the
// functions marked with the target attribute use those instructions, so the
// file builds with the package's ordinary flags and nothing in it runs
// unless the CPU reports both features.
#include "normal_kernel.h"

#ifdef VELTO_AVX2_KERNELS

#include <immintrin.h>

namespace velto {
namespace normal {
namespace {

#define VELTO_AVX2 __attribute__((target("avx2,fma")))

// Four lanes per sum (rows r mod 4), fused multiply-adds, the lanes added
// pairwise at the end of the slab and the rows past the last multiple of
// four added after them. MI * MJ sums, MJ weighted columns and one column of
// x fill the sixteen vector registers.
template <int MI, int MJ>
VELTO_AVX2 void block_avx2(const double* const* x, const double* wx,
                           Eigen::Index ldw, Eigen::Index rows, double* out,
                           Eigen::Index ld) {
    __m256d s[MI][MJ];
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a)
#pragma GCC unroll 3
        for (int b = 0; b < MJ; ++b) s[a][b] = _mm256_setzero_pd();
    Eigen::Index r = 0;
    for (; r + 4 <= rows; r += 4) {
        __m256d wv[MJ];
#pragma GCC unroll 3
        for (int b = 0; b < MJ; ++b) wv[b] = _mm256_loadu_pd(wx + b * ldw + r);
#pragma GCC unroll 4
        for (int a = 0; a < MI; ++a) {
            const __m256d xv = _mm256_loadu_pd(x[a] + r);
#pragma GCC unroll 3
            for (int b = 0; b < MJ; ++b) s[a][b] = _mm256_fmadd_pd(xv, wv[b], s[a][b]);
        }
    }
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a) {
#pragma GCC unroll 3
        for (int b = 0; b < MJ; ++b) {
            const __m128d half = _mm_add_pd(_mm256_castpd256_pd128(s[a][b]),
                                            _mm256_extractf128_pd(s[a][b], 1));
            double t = _mm_cvtsd_f64(_mm_add_sd(half, _mm_unpackhi_pd(half, half)));
            for (Eigen::Index k = r; k < rows; ++k) t += x[a][k] * wx[b * ldw + k];
            out[a + b * ld] += t;
        }
    }
}

template <int MI>
void fill_row(Kernels& k) {
    k.block[MI - 1][0] = block_avx2<MI, 1>;
    k.block[MI - 1][1] = block_avx2<MI, 2>;
    k.block[MI - 1][2] = block_avx2<MI, 3>;
}

Kernels make_avx2() {
    Kernels k;
    fill_row<1>(k);
    fill_row<2>(k);
    fill_row<3>(k);
    fill_row<4>(k);
    k.name = "avx2";
    return k;
}

}  // namespace

bool avx2_available() {
    static const bool ok = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return ok;
}

const Kernels& avx2_kernels() {
    static const Kernels k = make_avx2();
    return k;
}

}  // namespace normal
}  // namespace velto

#endif
