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

// Four lanes per sum (rows r mod 4), fused multiply-adds; the rows past the
// last multiple of four are taken by masked loads, whose empty lanes read as
// zero. The lanes are added pairwise at the end of the slab, four sums at a
// time. MI * MJ sums, MJ weighted columns and one column of x fill the
// sixteen vector registers.
template <int MI, int MJ>
VELTO_AVX2 void block_avx2(const double* const* x, const double* wx,
                           Eigen::Index ldw, Eigen::Index rows, double* out,
                           Eigen::Index ld) {
    __m256d s[MI][4];
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a)
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) s[a][b] = _mm256_setzero_pd();
    Eigen::Index r = 0;
    for (; r + 4 <= rows; r += 4) {
        __m256d wv[MJ];
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) wv[b] = _mm256_loadu_pd(wx + b * ldw + r);
#pragma GCC unroll 4
        for (int a = 0; a < MI; ++a) {
            const __m256d xv = _mm256_loadu_pd(x[a] + r);
#pragma GCC unroll 4
            for (int b = 0; b < MJ; ++b) s[a][b] = _mm256_fmadd_pd(xv, wv[b], s[a][b]);
        }
    }
    if (r < rows) {
        const long long left = rows - r;
        const __m256i mask = _mm256_setr_epi64x(left > 0 ? -1 : 0, left > 1 ? -1 : 0,
                                                left > 2 ? -1 : 0, 0);
        __m256d wv[MJ];
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) wv[b] = _mm256_maskload_pd(wx + b * ldw + r, mask);
#pragma GCC unroll 4
        for (int a = 0; a < MI; ++a) {
            const __m256d xv = _mm256_maskload_pd(x[a] + r, mask);
#pragma GCC unroll 4
            for (int b = 0; b < MJ; ++b) s[a][b] = _mm256_fmadd_pd(xv, wv[b], s[a][b]);
        }
    }
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a) {
        // [s0 + s1 lanes 0+1, ..., lanes 2+3] folded into the four totals.
        const __m256d h01 = _mm256_hadd_pd(s[a][0], s[a][1]);
        const __m256d h23 = _mm256_hadd_pd(s[a][2], s[a][3]);
        const __m256d t = _mm256_add_pd(_mm256_permute2f128_pd(h01, h23, 0x20),
                                        _mm256_permute2f128_pd(h01, h23, 0x31));
        double sums[4];
        _mm256_storeu_pd(sums, t);
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) out[a + b * ld] += sums[b];
    }
}

VELTO_AVX2 void weigh_avx2(const double* w, const double* v, Eigen::Index rows,
                           double* to) {
    Eigen::Index r = 0;
    for (; r + 4 <= rows; r += 4)
        _mm256_storeu_pd(to + r, _mm256_mul_pd(_mm256_loadu_pd(w + r),
                                               _mm256_loadu_pd(v + r)));
    for (; r < rows; ++r) to[r] = w[r] * v[r];
}

// Fills the table for every block shape up to MI x MJ.
template <int MI, int MJ>
struct Fill {
    static void run(Kernels& k) {
        k.block[MI - 1][MJ - 1] = block_avx2<MI, MJ>;
        Fill<MI, MJ - 1>::run(k);
    }
};
template <int MI>
struct Fill<MI, 0> {
    static void run(Kernels& k) { Fill<MI - 1, kMaxMJ>::run(k); }
};
template <>
struct Fill<0, kMaxMJ> {
    static void run(Kernels&) {}
};

Kernels make_avx2() {
    Kernels k;
    Fill<kMaxMI, kMaxMJ>::run(k);
    k.weigh = weigh_avx2;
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
