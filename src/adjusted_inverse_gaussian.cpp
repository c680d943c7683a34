// The adjusted screening's column fits under the inverse Gaussian variance, every link.
#include "adjusted_kernels.h"

void velto::adjusted::run_inverse_gaussian(velto::family::Link link, const Job& job) {
    run_link<velto::family::variances::InverseGaussian>(link, job);
}
