// The final QR of a glm fit: the Householder QR of sqrt(w) X on the rows
// used, with the limited column pivoting of LINPACK's dqrdc2 (which glm.fit
// runs) and its layout, computed in blocks of reflectors (compact WY) so
// that most of the work is done a cache-sized slab of rows at a time.
#ifndef VELTO_FINAL_QR_H
#define VELTO_FINAL_QR_H

#include "eigen.h"

#include <functional>

namespace velto {
namespace qr {

typedef Eigen::Map<const Eigen::MatrixXd> Design;
typedef Eigen::Map<const Eigen::VectorXd> Column;
typedef Eigen::Map<Eigen::VectorXd> Output;

// Factors sqrt(w) X[good, pivot] into qr, qraux and effects = Q' sqrt(w) z,
// as dqrdc2 and dqrsl would: pivot (1-based) gives the columns' starting
// order and is rewritten with glm's limited pivoting, a column whose
// remaining norm falls below tol times its original norm going to the end;
// rank counts the others. Each column's arithmetic is fixed by n and p, so
// no result depends on the number of threads (AVX2/FMA and the portable
// path may differ in the last bits).
void final_qr(const Design& x, const Column& w, const Column& z,
              const int* good, int* pivot, double tol,
              Eigen::Map<Eigen::MatrixXd> qr, Output qraux, Output effects,
              int& rank, const std::function<void()>& poll);

}  // namespace qr
}  // namespace velto

#endif
