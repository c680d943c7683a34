// The column pass for CPUs with AVX2 and FMA: eight rows at a time in two
// vectors of four, the lanes laid out as the portable pass's eight sums.
// Only the function marked with the target attribute uses those
// instructions, so the file builds with the package's ordinary flags.
#include "column_sums.h"

#include "normal_kernel.h"

#ifdef VELTO_AVX2_KERNELS

#include <immintrin.h>

namespace velto {
namespace sums {
namespace {

#define VELTO_AVX2 __attribute__((target("avx2,fma")))

VELTO_AVX2 void sums_avx2(const double* x, const double* e, Eigen::Index m, ColumnSums& s) {
    const double a = m > 0 ? x[0] : 0.0;
    const __m256d av = _mm256_set1_pd(a);
    __m256d s1a = _mm256_setzero_pd(), s1b = s1a, s2a = s1a, s2b = s1a, sea = s1a, seb = s1a;
    __m256d loa = av, lob = av, hia = av, hib = av;
    Eigen::Index i = 0;
    for (; i + 8 <= m; i += 8) {
        const __m256d x0 = _mm256_loadu_pd(x + i), x1 = _mm256_loadu_pd(x + i + 4);
        const __m256d d0 = _mm256_sub_pd(x0, av), d1 = _mm256_sub_pd(x1, av);
        s1a = _mm256_add_pd(s1a, d0);
        s1b = _mm256_add_pd(s1b, d1);
        s2a = _mm256_fmadd_pd(d0, d0, s2a);
        s2b = _mm256_fmadd_pd(d1, d1, s2b);
        sea = _mm256_fmadd_pd(d0, _mm256_loadu_pd(e + i), sea);
        seb = _mm256_fmadd_pd(d1, _mm256_loadu_pd(e + i + 4), seb);
        loa = _mm256_min_pd(loa, x0);
        lob = _mm256_min_pd(lob, x1);
        hia = _mm256_max_pd(hia, x0);
        hib = _mm256_max_pd(hib, x1);
    }
    Lanes l;
    _mm256_storeu_pd(l.sum, s1a);
    _mm256_storeu_pd(l.sum + 4, s1b);
    _mm256_storeu_pd(l.squares, s2a);
    _mm256_storeu_pd(l.squares + 4, s2b);
    _mm256_storeu_pd(l.cross, sea);
    _mm256_storeu_pd(l.cross + 4, seb);
    _mm256_storeu_pd(l.lo, loa);
    _mm256_storeu_pd(l.lo + 4, lob);
    _mm256_storeu_pd(l.hi, hia);
    _mm256_storeu_pd(l.hi + 4, hib);
    close_pass(x, e, i, m, a, l, s);
}

}  // namespace

const Pass& avx2_pass() {
    static const Pass p{sums_avx2, "avx2"};
    return normal::avx2_available() ? p : portable_pass();
}

}  // namespace sums
}  // namespace velto

#else

namespace velto {
namespace sums {
const Pass& avx2_pass() { return portable_pass(); }
}  // namespace sums
}  // namespace velto

#endif
