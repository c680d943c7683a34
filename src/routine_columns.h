// The column kernels of the six routines' three screenings (logis_new,
// poiss_new, gammas_new): one column's fit of y ~ 1 + x[, j] as each of
// them computes it, callable on its own so that other column loops (the
// screening of a block of columns where x lies, screen_columns.cpp) give
// the same numbers bit for bit. Defined in the routines' *_screen.cpp and
// pinned with them by tests/testthat/test-golden.R. Nothing here reads R.
#ifndef VELTO_ROUTINE_COLUMNS_H
#define VELTO_ROUTINE_COLUMNS_H

#include "eigen.h"

#include <vector>

namespace velto {

// A family's object holds what every column shares (built once per call
// from y); fit() screens the n doubles at x, using eta and mu (n each) as
// work space, writes the result row to out[0], out[stride], ... and returns
// the number of solves (the first included) and whether the tolerance was
// met. fit() is const and may run on many threads at once. The other column
// kernels (the gaussian column, the sparse ones) return a ColumnFit too.
struct ColumnFit {
    int solves;
    bool converged;
};

class LogisticColumns {
public:
    static constexpr int kWidth = 3;
    struct Shared {
        const double* y;
        const unsigned char* success;  // y > 0.5, NaN counted as 0
        int n;
        double m;  // 0.25 * n, the first step's sum of weights
        double tol;
        int maxiters;
    };
    LogisticColumns(const double* y, int n, double tol, int maxiters);
    LogisticColumns(const LogisticColumns&) = delete;
    LogisticColumns& operator=(const LogisticColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<unsigned char> success_;
    Shared s_;
};

// The intercept-only fit at mu = ybar and the response's own logarithmic
// terms; ybar is the mean of all ylen elements of y.
class PoissonColumns {
public:
    static constexpr int kWidth = 3;
    struct Shared {
        const double* y;
        const double* ylogy;  // y log y where y > 1e-16, else 0
        int n;
        double ybar;
        double log_ybar;
        double inv_ybar;
        double Sw0;  // n * ybar, the starting step's sum of weights
        double tol;
        int maxiters;
    };
    PoissonColumns(const double* y, Eigen::Index ylen, int n, double tol,
                   int maxiters);
    PoissonColumns(const PoissonColumns&) = delete;
    PoissonColumns& operator=(const PoissonColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<double> ylogy_;
    Shared s_;
};

// The threaded Gamma screening's column (a fresh logarithm per observation
// in the deviance, the cross-product inverse formed with the column); the
// serial variant differs from it in the last bits. maxiters counts the
// passes after the least-squares start.
class GammaColumns {
public:
    static constexpr int kWidth = 4;
    struct Shared {
        const double* y;
        const double* logy;
        int n;
        double df;  // n - 2, the dispersion's denominator
        double tol;
        int maxiters;
    };
    GammaColumns(const double* y, int n, double tol, int maxiters);
    GammaColumns(const GammaColumns&) = delete;
    GammaColumns& operator=(const GammaColumns&) = delete;
    ColumnFit fit(const double* x, double* eta, double* mu, double* out,
                  Eigen::Index stride) const;

private:
    std::vector<double> logy_;
    Shared s_;
};

}  // namespace velto

#endif
