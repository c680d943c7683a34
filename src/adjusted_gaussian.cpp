// The adjusted screening's column fits under the gaussian variance, every link.
#include "adjusted_kernels.h"

void velto::adjusted::run_gaussian(velto::family::Link link, const Job& job) {
    run_link<velto::family::variances::Gaussian>(link, job);
}
