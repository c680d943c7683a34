// The portable exp and log over arrays, and the choice of path.
#include "fast_math.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velto {
namespace fastmath {
namespace {

// The C library's: a scalar loop of the AVX2 path's reductions is slower.
void exp_portable(const double* x, std::ptrdiff_t n, double* to) {
    for (std::ptrdiff_t i = 0; i < n; ++i) to[i] = std::exp(x[i]);
}

void log_portable(const double* x, std::ptrdiff_t n, double* to) {
    for (std::ptrdiff_t i = 0; i < n; ++i) to[i] = std::log(x[i]);
}

void inverse_logit_portable(const double* x, std::ptrdiff_t n, double* to) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        // The cut-offs keep the result strictly between 0 and 1: above 30, t is 2^52 and t / (1 +
        // t) is 1 - 2^-52. A NaN fails both comparisons and passes through exp.
        const double t = x[i] < -30 ? DBL_EPSILON : x[i] > 30 ? 1 / DBL_EPSILON : std::exp(x[i]);
        to[i] = t / (1 + t);
    }
}

void logit_weights_portable(const double* const* z, int k, const double* beta,
                            const double* y, const double* gap, std::ptrdiff_t n, double* w,
                            double* wr) {
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        double eta = 0.0;
        for (int j = 0; j < k; ++j) eta += z[j][i] * beta[j];
        double mu;
        inverse_logit_portable(&eta, 1, &mu);
        // Where the floor does not act, scale is 1, so w = v and wr = y - mu: eta = 0 and y = 1
        // give mu = 0.5, w = 0.25 and wr = 0.5.
        const double v = mu * (1 - mu), me = v < DBL_EPSILON ? DBL_EPSILON : v;
        const double scale = me / v;
        const bool skip = std::isnan(gap[i]);
        w[i] = skip ? 0.0 : me * scale;
        wr[i] = skip ? 0.0 : (y[i] - mu) * scale;
    }
}

}  // namespace

const Functions& portable_functions() {
    // Built on the first call and kept for the life of the process, so callers may hold the
    // reference.
    static const Functions f{exp_portable, log_portable, inverse_logit_portable, "portable",
                             logit_weights_portable};
    return f;
}

const Functions& chosen_functions() {
    // Read at each call. Any value other than exactly "portable" leaves the choice to the CPU test
    // in avx2_functions.
    const char* force = std::getenv("VELTO_KERNEL");
    if (force != nullptr && std::strcmp(force, "portable") == 0)
        return portable_functions();
    return avx2_functions();
}

}  // namespace fastmath
}  // namespace velto
