// The adjusted screening's column fits under the binomial variance, every link.
#include "adjusted_kernels.h"

void velto::adjusted::run_binomial(velto::family::Link link, const Job& job) {
    run_link<velto::family::variances::Binomial>(link, job);
}
