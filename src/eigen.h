// Eigen's dense modules, for the files that compute with Eigen but read no
// R object (engines and kernels); the entry layer has them through entry.h.
#ifndef VELTO_EIGEN_H
#define VELTO_EIGEN_H

// GCC 12 warns of ignored attributes on Eigen's packet types wherever Eigen's
// templates are instantiated; the warning is about Eigen, not this code, so
// Eigen's headers are included between these two.
#if defined(__GNUC__) && !defined(__clang__)
#define VELTO_EIGEN_QUIET                               \
    _Pragma("GCC diagnostic push")                      \
    _Pragma("GCC diagnostic ignored \"-Wignored-attributes\"")
#define VELTO_EIGEN_LOUD _Pragma("GCC diagnostic pop")
#else
#define VELTO_EIGEN_QUIET
#define VELTO_EIGEN_LOUD
#endif

VELTO_EIGEN_QUIET
#include <Eigen/Dense>
VELTO_EIGEN_LOUD

#endif
