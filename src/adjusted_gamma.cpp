// The adjusted screening's column fits under the Gamma variance, every link.
#include "adjusted_kernels.h"

void velto::adjusted::run_gamma(velto::family::Link link, const Job& job) {
    run_link<velto::family::variances::Gamma>(link, job);
}
