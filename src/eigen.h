// Eigen's dense modules, for the files that compute with Eigen but read no
// R object (engines and kernels); the entry layer has them through entry.h.
#ifndef VELTO_EIGEN_H
#define VELTO_EIGEN_H

// GCC 12 warns of ignored attributes on Eigen's packet types wherever Eigen's
// templates are instantiated; the warning is about Eigen, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wignored-attributes"
#endif
#include <Eigen/Dense>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
