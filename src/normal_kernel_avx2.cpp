// The normal-equations micro-kernels for CPUs with AVX2 and FMA. Only the
// functions marked with the target attribute use those instructions, so the
// file builds with the package's ordinary flags and nothing in it runs
// unless the CPU reports both features.
#include "normal_kernel.h"

#ifdef VELTO_AVX2_KERNELS

#include <immintrin.h>

#include <algorithm>
#include <cmath>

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

// Four columns at a time over a block of rows: each row's sum takes them in
// order, the first by a product, the others by fused multiply-adds.
VELTO_AVX2 void product_avx2(const double* x, Eigen::Index ldx, Eigen::Index rows, int p,
                             const double* beta, double* out) {
    if (p == 0) {
        for (Eigen::Index r = 0; r < rows; ++r) out[r] = 0;
        return;
    }
    for (Eigen::Index r0 = 0; r0 < rows; r0 += kProductRows) {
        const Eigen::Index len = std::min(kProductRows, rows - r0), full = len & ~Eigen::Index(3);
        double* o = out + r0;
        const double* x0 = x + r0;
        {
            const __m256d b0 = _mm256_set1_pd(beta[0]);
            Eigen::Index r = 0;
            for (; r < full; r += 4)
                _mm256_storeu_pd(o + r, _mm256_mul_pd(_mm256_loadu_pd(x0 + r), b0));
            for (; r < len; ++r) o[r] = x0[r] * beta[0];
        }
        int j = 1;
        for (; j + 4 <= p; j += 4) {
            const double* c0 = x0 + j * ldx;
            const double *c1 = c0 + ldx, *c2 = c1 + ldx, *c3 = c2 + ldx;
            const __m256d b0 = _mm256_set1_pd(beta[j]), b1 = _mm256_set1_pd(beta[j + 1]),
                          b2 = _mm256_set1_pd(beta[j + 2]), b3 = _mm256_set1_pd(beta[j + 3]);
            Eigen::Index r = 0;
            for (; r < full; r += 4) {
                __m256d v = _mm256_loadu_pd(o + r);
                v = _mm256_fmadd_pd(_mm256_loadu_pd(c0 + r), b0, v);
                v = _mm256_fmadd_pd(_mm256_loadu_pd(c1 + r), b1, v);
                v = _mm256_fmadd_pd(_mm256_loadu_pd(c2 + r), b2, v);
                v = _mm256_fmadd_pd(_mm256_loadu_pd(c3 + r), b3, v);
                _mm256_storeu_pd(o + r, v);
            }
            for (; r < len; ++r) {
                double v = o[r];
                v = std::fma(c0[r], beta[j], v);
                v = std::fma(c1[r], beta[j + 1], v);
                v = std::fma(c2[r], beta[j + 2], v);
                o[r] = std::fma(c3[r], beta[j + 3], v);
            }
        }
        for (; j < p; ++j) {
            const double* c0 = x0 + j * ldx;
            const __m256d b0 = _mm256_set1_pd(beta[j]);
            Eigen::Index r = 0;
            for (; r < full; r += 4)
                _mm256_storeu_pd(o + r, _mm256_fmadd_pd(_mm256_loadu_pd(c0 + r), b0,
                                                        _mm256_loadu_pd(o + r)));
            for (; r < len; ++r) o[r] = std::fma(c0[r], beta[j], o[r]);
        }
    }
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
    k.product = product_avx2;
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
