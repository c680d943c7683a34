// The adjusted screening's column fits under the Poisson variance, every link.
#include "adjusted_kernels.h"

void velto::adjusted::run_poisson(velto::family::Link link, const Job& job) {
    run_link<velto::family::variances::Poisson>(link, job);
}
