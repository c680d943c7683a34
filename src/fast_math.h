// exp, log and the inverse logit over arrays, for the inverse links and
// deviances of the per-column fits, at the speed of the machine's vector
// unit. On CPUs with AVX2 and FMA (fast_math_avx2.cpp, taken unless
// VELTO_KERNEL=portable is set) four values at a time by the classic
// reductions (exp: x = n log 2 + r, |r| <= log(2) / 2, the Taylor
// polynomial of degree 13; log: x = 2^e (1 + f), 1 + f in [sqrt(1/2),
// sqrt(2)), a minimax series in s = f / (2 + f)), within one ulp of the C
// library's, with its inf, NaN, zero and subnormal arguments and results;
// elsewhere the C library's own. The paths may thus differ in the last
// bit; each value depends on its argument alone, never on the thread or
// the array around it.
#ifndef VELTO_FAST_MATH_H
#define VELTO_FAST_MATH_H

#include <cstddef>

namespace velto {
namespace fastmath {

// to[i] = f(x[i]) for i < n; to may be x.
typedef void (*ArrayFn)(const double* x, std::ptrdiff_t n, double* to);

struct Functions {
    ArrayFn exp;
    ArrayFn log;
    // The logit link's inverse as R's binomial() forms it: t / (1 + t),
    // t = exp(x) but DBL_EPSILON below x = -30 and its inverse above 30.
    ArrayFn inverse_logit;
    const char* name;
    // The logit link's working weights at the linear predictors of n rows,
    // eta = sum over j < k of z[j][i] beta[j], as the column fits form them
    // (mu its inverse logit, mu.eta = max(mu (1 - mu), DBL_EPSILON), V = mu
    // (1 - mu)): w = mu.eta^2 / V and wr = (y - mu) mu.eta / V, through one
    // division, both 0 where gap is NaN.
    void (*logit_weights)(const double* const* z, int k, const double* beta,
                          const double* y, const double* gap, std::ptrdiff_t n, double* w,
                          double* wr);
};

const Functions& portable_functions();
// The portable ones where the AVX2 variants were not compiled or the CPU
// lacks AVX2 or FMA.
const Functions& avx2_functions();
// As the normal-equations kernel chooses its path.
const Functions& chosen_functions();

// The reductions' constants, shared by both paths.
namespace constants {
constexpr double kLog2e = 1.4426950408889634074;
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // trailing zeros: n * hi is exact
constexpr double kLn2Lo = 1.90821492927058770002e-10;
// Beyond these exp is infinite or 0.
constexpr double kExpMax = 709.782712893383973096;
constexpr double kExpMin = -745.13321910194110842;
// 1 / j! for j = 13 down to 2.
constexpr double kExpPoly[12] = {
    1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
    1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
    1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        1.0 / 2.0};
// log(1 + f) = f - f^2/2 + s (f^2/2 + R(s^2)), R a minimax polynomial.
constexpr double kLogPoly[7] = {
    6.666666666666735130e-01, 3.999999999940941908e-01, 2.857142874366239149e-01,
    2.222219843214978396e-01, 1.818357216161805012e-01, 1.531383769920937332e-01,
    1.479819860511658591e-01};
constexpr double kSqrt2 = 1.41421356237309504880;
}  // namespace constants

}  // namespace fastmath
}  // namespace velto

#endif
