// The portable column pass, and the choice of a path.
#include "column_sums.h"

#include "normal_kernel.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velto {
namespace sums {
namespace {

void sums_portable(const double* x, const double* e, Eigen::Index m, ColumnSums& s) {
    const double a = m > 0 ? x[0] : 0.0;
    Lanes l = {};
    // Starting every lane at a, a value of the column, keeps lanes that receive no rows from
    // widening the range; an empty column gives 0 to 0.
    std::fill(l.lo, l.lo + 8, a);
    std::fill(l.hi, l.hi + 8, a);
    // With m = 19 the loop covers rows 0 to 15, and close_pass adds rows 16 to 18 to lane 0.
    const Eigen::Index m8 = m - m % 8;
    for (Eigen::Index i = 0; i < m8; i += 8)
        for (int u = 0; u < 8; ++u) {
            const double v = x[i + u], d = v - a;
            l.sum[u] += d;
            l.squares[u] += d * d;
            l.cross[u] += d * e[i + u];
            l.lo[u] = v < l.lo[u] ? v : l.lo[u];
            l.hi[u] = v > l.hi[u] ? v : l.hi[u];
        }
    close_pass(x, e, m8, m, a, l, s);
}

}  // namespace

const Pass& portable_pass() {
    static const Pass p{sums_portable, "portable"};
    return p;
}

const Pass& chosen_pass() {
    const char* force = std::getenv("VELTO_KERNEL");
    // Any other value, or none, leaves the choice to avx2_pass(), which checks the CPU itself.
    if (force != nullptr && std::strcmp(force, "portable") == 0) return portable_pass();
    return avx2_pass();
}

}  // namespace sums
}  // namespace velto
