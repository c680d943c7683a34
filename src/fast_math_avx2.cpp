// exp and log over arrays for CPUs with AVX2 and FMA, four values at a time,
// by the portable path's reductions and polynomials (fast_math.cpp). Only
// the functions marked with the target attribute use those instructions.
#include "fast_math.h"
#include "normal_kernel.h"

#ifdef VELTO_AVX2_KERNELS

#include <immintrin.h>

#include <cfloat>
#include <limits>

namespace velto {
namespace fastmath {
namespace {

using namespace constants;

// Each helper that handles the vectors needs the mark as well as its callers. The rest of the file
// is built for the base CPU, so avx2_functions itself can run on a machine without AVX2.
#define VELTO_AVX2 __attribute__((target("avx2,fma")))

// 2^n for four integers n within the normal exponents.
VELTO_AVX2 inline __m256d power2(__m128i n) {
    // Adds the exponent bias and shifts it into the exponent field: n = 3 gives 1026 there, which
    // is 8.0. Outside -1022 to 1023 the bits would no longer mean 2^n.
    const __m256i b = _mm256_add_epi64(_mm256_cvtepi32_epi64(n), _mm256_set1_epi64x(1023));
    return _mm256_castsi256_pd(_mm256_slli_epi64(b, 52));
}

VELTO_AVX2 inline __m256d exp4(__m256d x) {
    // The masks are taken from x itself, before the clamp: max_pd returns its second operand for a
    // NaN, so a NaN lane runs on as kExpMin and is put back at the end.
    const __m256d unordered = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    const __m256d over = _mm256_cmp_pd(x, _mm256_set1_pd(kExpMax), _CMP_GT_OQ);
    const __m256d under = _mm256_cmp_pd(x, _mm256_set1_pd(kExpMin), _CMP_LT_OQ);
    const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(kExpMin)),
                                     _mm256_set1_pd(kExpMax));
    // For x = 1, n is round(1.4427) = 1 and r is 1 - 0.6931 = 0.3069.
    const __m256d n = _mm256_round_pd(_mm256_mul_pd(xc, _mm256_set1_pd(kLog2e)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // log(2) is subtracted in two parts, the high one first; the low one then brings in the digits
    // that a single double cannot hold.
    __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2Hi), xc);
    r = _mm256_fnmadd_pd(n, _mm256_set1_pd(kLn2Lo), r);
    __m256d p = _mm256_set1_pd(kExpPoly[0]);
    for (int j = 1; j < 12; ++j) p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(kExpPoly[j]));
    const __m256d one = _mm256_set1_pd(1.0);
    // The last two steps of Horner's scheme add the coefficients 1 / 1! and 1 / 0!, which the
    // table leaves out.
    p = _mm256_fmadd_pd(p, r, one);
    p = _mm256_fmadd_pd(p, r, one);
    // n reaches from -1075 to 1024, beyond what power2 can form, so the scaling is split in two:
    // 1024 into 512 and 512, -1075 into -538 and -537. The first product stays normal, and only
    // the second can round into the subnormals.
    const __m128i ni = _mm256_cvtpd_epi32(n), n1 = _mm_srai_epi32(ni, 1);
    __m256d y = _mm256_mul_pd(_mm256_mul_pd(p, power2(n1)), power2(_mm_sub_epi32(ni, n1)));
    y = _mm256_blendv_pd(y, _mm256_set1_pd(std::numeric_limits<double>::infinity()), over);
    y = _mm256_blendv_pd(y, _mm256_setzero_pd(), under);
    return _mm256_blendv_pd(y, x, unordered);
}

VELTO_AVX2 inline __m256d log4(__m256d x) {
    const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
    // -0.0 is not less than zero, so it is not invalid; like 0.0 it falls under null and gives
    // minus infinity.
    const __m256d invalid = _mm256_cmp_pd(x, zero, _CMP_NGE_UQ);  // NaN or negative
    const __m256d null = _mm256_cmp_pd(x, zero, _CMP_EQ_OQ);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d infinite = _mm256_cmp_pd(x, inf, _CMP_EQ_OQ);
    const __m256d tiny = _mm256_cmp_pd(x, _mm256_set1_pd(DBL_MIN), _CMP_LT_OQ);
    // Subnormals have no implicit leading bit, so they are scaled by 2^54 to normal numbers first,
    // and e gets -54 back below. Zero and negative lanes are scaled too, but the blends at the end
    // replace them.
    const __m256d xs = _mm256_blendv_pd(x, _mm256_mul_pd(x, _mm256_set1_pd(18014398509481984.0)),
                                        tiny);
    const __m256i b = _mm256_castpd_si256(xs);
    // The biased exponent as a double: its bits under 2^52's.
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    // An integer below 2^52 placed in the low bits of 2^52 reads as 2^52 plus that integer, so one
    // subtraction removes both 2^52 and the bias. For x = 8 the field is 1026 and e becomes 3.
    __m256d e = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(b, 52), magic)),
        _mm256_set1_pd(4503599627370496.0 + 1023.0));
    e = _mm256_add_pd(e, _mm256_and_pd(tiny, _mm256_set1_pd(-54.0)));
    // Keeps the fraction bits and sets the exponent to that of 1, so m lies in [1, 2).
    __m256d m = _mm256_castsi256_pd(_mm256_or_si256(
        _mm256_and_si256(b, _mm256_set1_epi64x((1LL << 52) - 1)),
        _mm256_set1_epi64x(1023LL << 52)));
    // Halving m above sqrt(2) keeps f small: x = 3.5 has m = 1.75 and e = 1, and becomes m =
    // 0.875, e = 2, f = -0.125. An x just below 1 ends with e = 0, so no multiple of log(2) has to
    // cancel.
    const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(kSqrt2), _CMP_GT_OQ);
    m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), high);
    e = _mm256_add_pd(e, _mm256_and_pd(high, one));
    const __m256d f = _mm256_sub_pd(m, one);
    const __m256d s = _mm256_div_pd(f, _mm256_add_pd(_mm256_set1_pd(2.0), f));
    const __m256d z = _mm256_mul_pd(s, s), w = _mm256_mul_pd(z, z);
    // The polynomial in z is split into two chains in w = z^2, t1 with the odd entries of kLogPoly
    // and t2 with the even ones, which can run side by side.
    const __m256d t1 = _mm256_mul_pd(
        w, _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, _mm256_set1_pd(kLogPoly[5]),
                                              _mm256_set1_pd(kLogPoly[3])),
                           _mm256_set1_pd(kLogPoly[1])));
    const __m256d t2 = _mm256_mul_pd(
        z, _mm256_fmadd_pd(
               w, _mm256_fmadd_pd(w, _mm256_fmadd_pd(w, _mm256_set1_pd(kLogPoly[6]),
                                                     _mm256_set1_pd(kLogPoly[4])),
                                  _mm256_set1_pd(kLogPoly[2])),
               _mm256_set1_pd(kLogPoly[0])));
    const __m256d R = _mm256_add_pd(t2, t1);
    const __m256d hfsq = _mm256_mul_pd(_mm256_set1_pd(0.5), _mm256_mul_pd(f, f));
    // The small terms, among them e times the low part of log(2), are gathered first, and the
    // large e * kLn2Hi comes in last, so that their low digits are not lost early.
    const __m256d inner = _mm256_fmadd_pd(s, _mm256_add_pd(hfsq, R),
                                          _mm256_mul_pd(e, _mm256_set1_pd(kLn2Lo)));
    __m256d y = _mm256_sub_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Hi)),
                              _mm256_sub_pd(_mm256_sub_pd(hfsq, inner), f));
    // For an infinite, zero or invalid x the steps above give a meaningless number, which these
    // blends replace.
    y = _mm256_blendv_pd(y, x, infinite);
    y = _mm256_blendv_pd(y, _mm256_sub_pd(zero, inf), null);
    return _mm256_blendv_pd(y, _mm256_set1_pd(std::numeric_limits<double>::quiet_NaN()),
                            invalid);
}

VELTO_AVX2 inline __m256d inverse_logit4(__m256d x) {
    __m256d t = exp4(x);
    // This also replaces the infinity exp4 returns for large x, which would make t / (1 + t) NaN.
    // The comparisons are false for NaN, so such a lane keeps its NaN.
    t = _mm256_blendv_pd(t, _mm256_set1_pd(DBL_EPSILON),
                         _mm256_cmp_pd(x, _mm256_set1_pd(-30.0), _CMP_LT_OQ));
    t = _mm256_blendv_pd(t, _mm256_set1_pd(1 / DBL_EPSILON),
                         _mm256_cmp_pd(x, _mm256_set1_pd(30.0), _CMP_GT_OQ));
    return _mm256_div_pd(t, _mm256_add_pd(_mm256_set1_pd(1.0), t));
}

// Whole groups of four, then the last values through a padded group, so
// that every value goes through the same instructions. Two groups at a
// time: their polynomials' chains of dependent multiply-adds interleave.
template <__m256d (*F)(__m256d)>
VELTO_AVX2 void apply(const double* x, std::ptrdiff_t n, double* to) {
    std::ptrdiff_t i = 0;
    for (; i + 8 <= n; i += 8) {
        // Both groups are loaded before either is stored, so to may be the same array as x.
        const __m256d a = F(_mm256_loadu_pd(x + i)), b = F(_mm256_loadu_pd(x + i + 4));
        _mm256_storeu_pd(to + i, a);
        _mm256_storeu_pd(to + i + 4, b);
    }
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(to + i, F(_mm256_loadu_pd(x + i)));
    if (i < n) {
        // The unused lanes hold 1.0, an ordinary argument for each F, and their results are
        // dropped. With n = 14, eight values go in the first loop, four in the second and two
        // through here.
        double in[4] = {1.0, 1.0, 1.0, 1.0}, out[4];
        for (std::ptrdiff_t j = i; j < n; ++j) in[j - i] = x[j];
        _mm256_storeu_pd(out, F(_mm256_loadu_pd(in)));
        for (std::ptrdiff_t j = i; j < n; ++j) to[j] = out[j - i];
    }
}

VELTO_AVX2 void exp_avx2(const double* x, std::ptrdiff_t n, double* to) {
    apply<exp4>(x, n, to);
}

VELTO_AVX2 void log_avx2(const double* x, std::ptrdiff_t n, double* to) {
    apply<log4>(x, n, to);
}

VELTO_AVX2 void inverse_logit_avx2(const double* x, std::ptrdiff_t n, double* to) {
    apply<inverse_logit4>(x, n, to);
}

// Four rows' working weights from their linear predictors; gap NaN zeroes
// a lane.
VELTO_AVX2 inline void logit_weights4(__m256d eta, __m256d y, __m256d gap, double* w,
                                      double* wr) {
    const __m256d mu = inverse_logit4(eta);
    const __m256d v = _mm256_mul_pd(mu, _mm256_sub_pd(_mm256_set1_pd(1.0), mu));
    // max(eps, v) is v where v is NaN, as std::max(v, eps) is.
    const __m256d me = _mm256_max_pd(_mm256_set1_pd(DBL_EPSILON), v);
    const __m256d scale = _mm256_div_pd(me, v);
    // The mask is all ones where gap is a number and all zeros where it is NaN; the bitwise and
    // then gives 0.0 even if the weight itself is NaN.
    const __m256d keep = _mm256_cmp_pd(gap, gap, _CMP_ORD_Q);
    _mm256_storeu_pd(w, _mm256_and_pd(keep, _mm256_mul_pd(me, scale)));
    _mm256_storeu_pd(wr, _mm256_and_pd(keep, _mm256_mul_pd(_mm256_sub_pd(y, mu), scale)));
}

VELTO_AVX2 void logit_weights_avx2(const double* const* z, int k, const double* beta,
                                   const double* y, const double* gap, std::ptrdiff_t n,
                                   double* w, double* wr) {
    std::ptrdiff_t i = 0;
    for (; i + 4 <= n; i += 4) {
        __m256d eta = _mm256_setzero_pd();
        for (int j = 0; j < k; ++j)
            eta = _mm256_fmadd_pd(_mm256_loadu_pd(z[j] + i), _mm256_set1_pd(beta[j]), eta);
        logit_weights4(eta, _mm256_loadu_pd(y + i), _mm256_loadu_pd(gap + i), w + i, wr + i);
    }
    if (i < n) {
        // The last rows through a padded group: the same instructions.
        double eta[4] = {0, 0, 0, 0}, yv[4] = {0, 0, 0, 0}, gv[4] = {0, 0, 0, 0}, wv[4], rv[4];
        for (std::ptrdiff_t r = i; r < n; ++r) {
            // The sum uses the same fused multiply-adds in the same order as the full groups. A
            // plain scalar sum could round differently, and a row's weights would then depend on
            // its place in the array.
            __m256d e = _mm256_setzero_pd();
            for (int j = 0; j < k; ++j)
                e = _mm256_fmadd_pd(_mm256_set1_pd(z[j][r]), _mm256_set1_pd(beta[j]), e);
            eta[r - i] = _mm256_cvtsd_f64(e);
            yv[r - i] = y[r];
            gv[r - i] = gap[r];
        }
        logit_weights4(_mm256_loadu_pd(eta), _mm256_loadu_pd(yv), _mm256_loadu_pd(gv), wv, rv);
        for (std::ptrdiff_t r = i; r < n; ++r) {
            w[r] = wv[r - i];
            wr[r] = rv[r - i];
        }
    }
}

}  // namespace

const Functions& avx2_functions() {
    static const Functions f{exp_avx2, log_avx2, inverse_logit_avx2, "avx2",
                             logit_weights_avx2};
    // The table only holds pointers, so building it needs no AVX2; it is handed out only when the
    // CPU can run the functions.
    return normal::avx2_available() ? f : portable_functions();
}

}  // namespace fastmath
}  // namespace velto

#else

namespace velto {
namespace fastmath {
// Lets chosen_functions call this in every build; without the AVX2 kernels it leads to the
// portable path.
const Functions& avx2_functions() { return portable_functions(); }
}  // namespace fastmath
}  // namespace velto

#endif
