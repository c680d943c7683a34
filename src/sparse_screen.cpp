// The unadjusted screening of a sparse x: each column's two-parameter fit
// iterated as the dense column fits are (the same first step, updates and
// stopping rule), but at a cost of O(nnz_j) per iteration. On the rows where
// x_j is zero the linear predictor is the intercept, so their contributions
// to every sum are those of one fitted mean times the count of such rows and
// the sums of y (and its logarithmic terms) over them: totals over all rows,
// formed once, less the column's stored rows.
#include "sparse_screen.h"

#include "column_loop.h"
#include "routine_columns.h"
#include "threads.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

typedef velto::SparseEntries Entries;

// The logistic column: as the dense fit, with (kOffset, kSign) picking mu or
// 1 - mu and kStart the first step's working response.
constexpr double kOffset[2] = {1.0, 0.0};
constexpr double kSign[2] = {-1.0, 1.0};
constexpr double kStart[2] = {-2.0, 2.0};

class SparseLogistic {
public:
    static constexpr int kWidth = 3;
    SparseLogistic(const double* y, int n, double tol, int maxiters)
        : y_(y), success_(n), n_(n), tol_(tol), maxiters_(maxiters) {
        for (int i = 0; i < n; ++i) {
            success_[i] = y[i] > 0.5;
            ysum_ += y[i];
            successes_ += success_[i];
            start_ += kStart[success_[i]];
        }
    }

    velto::ColumnFit fit(const Entries& e, double* eta, double* mu, double* out,
                         Eigen::Index stride) const {
        const int m = e.count;
        const double zeros = static_cast<double>(n_ - m);
        double Sx = 0.0, Sxx = 0.0, Ssx = 0.0, ystored = 0.0, sstored = 0.0;
        for (int k = 0; k < m; ++k) {
            const int i = e.at[k];
            const double x = e.v[k];
            Sx += x;
            Sxx += x * x;
            Ssx += kStart[success_[i]] * x;
            ystored += y_[i];
            sstored += success_[i];
        }
        Zero z{zeros, ysum_ - ystored, successes_ - sstored};
        Sx *= 0.25;
        Sxx *= 0.25;
        Ssx *= 0.25;
        const double Ss = 0.25 * start_;
        double D = 0.25 * n_ * Sxx - Sx * Sx;
        double b0 = (Sxx * Ss - Sx * Ssx) / D;
        double b1 = (0.25 * n_ * Ssx - Sx * Ss) / D;

        double L_prev = evaluate(e, z, b0, b1, eta, mu);
        double dev = 2 * L_prev;
        velto::ColumnFit fit{1, false};
        if (maxiters_ > 1) {
            int updates = 1;
            for (;;) {
                double Sw = 0.0, Swx = 0.0, Swxx = 0.0, Swz = 0.0, Swxz = 0.0;
                for (int k = 0; k < m; ++k) {
                    const double x = e.v[k];
                    double w = (1.0 - mu[k]) * mu[k];
                    if (1e-8 > w) w = 1e-8;
                    const double zk = (y_[e.at[k]] - mu[k]) / w + eta[k];
                    const double xw = x * w;
                    Sw += w;
                    Swx += xw;
                    Swxx += x * xw;
                    Swz += w * zk;
                    Swxz += zk * xw;
                }
                double w0 = (1.0 - z.mu) * z.mu;
                if (1e-8 > w0) w0 = 1e-8;
                Sw += z.rows * w0;
                Swz += w0 * ((z.y - z.rows * z.mu) / w0 + z.rows * z.eta);
                D = Sw * Swxx - Swx * Swx;
                b0 = (Swxx * Swz - Swx * Swxz) / D;
                b1 = (Sw * Swxz - Swx * Swz) / D;
                const double L_new = evaluate(e, z, b0, b1, eta, mu);
                if (tol_ >= std::abs(L_prev - L_new)) {
                    fit = velto::ColumnFit{updates + 1, true};
                    break;
                }
                if (++updates == maxiters_) {
                    dev = 2 * L_new;
                    fit.solves = updates;
                    break;
                }
                L_prev = L_new;
                dev = 2 * L_prev;
            }
        }
        out[0] = b0;
        out[stride] = b1;
        out[2 * stride] = dev;
        return fit;
    }

private:
    // The rows where the column is zero: their count, sum of y and
    // successes, and the linear predictor and mean they share.
    struct Zero {
        double rows, y, successes;
        double eta = 0, mu = 0;
    };

    double evaluate(const Entries& e, Zero& z, double b0, double b1, double* eta,
                    double* mu) const {
        double L = 0.0;
        for (int k = 0; k < e.count; ++k) {
            eta[k] = e.v[k] * b1 + b0;
            mu[k] = 1.0 / (std::exp(-eta[k]) + 1.0);
            const unsigned char c = success_[e.at[k]];
            L -= std::log((kOffset[c] + kSign[c] * mu[k]) + 1e-16);
        }
        z.eta = b0;
        z.mu = 1.0 / (std::exp(-b0) + 1.0);
        L -= z.successes * std::log(z.mu + 1e-16) +
             (z.rows - z.successes) * std::log((1.0 - z.mu) + 1e-16);
        return L;
    }

    const double* y_;
    std::vector<unsigned char> success_;
    int n_;
    double tol_;
    int maxiters_;
    double ysum_ = 0, successes_ = 0, start_ = 0;
};

class SparsePoisson {
public:
    static constexpr int kWidth = 3;
    SparsePoisson(const double* y, int n, double tol, int maxiters)
        : y_(y), ylogy_(n), n_(n), tol_(tol), maxiters_(maxiters) {
        for (int i = 0; i < n; ++i) {
            ylogy_[i] = y[i] > 1e-16 ? y[i] * std::log(y[i]) : 0.0;
            ysum_ += y[i];
            ylogy_sum_ += ylogy_[i];
            if (y[i] > 1e-16) ypos_sum_ += y[i];
        }
        ybar_ = ysum_ / n;
        log_ybar_ = std::log(ybar_);
        inv_ybar_ = 1.0 / ybar_;
        for (int i = 0; i < n; ++i)
            S3_ += ((y[i] - ybar_) * inv_ybar_ + log_ybar_) * ybar_;
    }

    velto::ColumnFit fit(const Entries& e, double* eta, double* mu, double* out,
                         Eigen::Index stride) const {
        const int m = e.count;
        double S1 = 0.0, S2 = 0.0, S4 = 0.0, ys = 0.0, yl = 0.0, yp = 0.0;
        for (int k = 0; k < m; ++k) {
            const int i = e.at[k];
            const double x = e.v[k];
            const double zk = (y_[i] - ybar_) * inv_ybar_ + log_ybar_;
            const double xw = x * ybar_;
            S1 += xw;
            S2 += x * xw;
            S4 += zk * xw;
            ys += y_[i];
            yl += ylogy_[i];
            if (y_[i] > 1e-16) yp += y_[i];
        }
        Zero z{static_cast<double>(n_ - m), ysum_ - ys, ylogy_sum_ - yl, ypos_sum_ - yp};
        const double Sw0 = n_ * ybar_;
        double R = 1.0 / (S2 * Sw0 - S1 * S1);
        double b0 = (S2 * S3_ - S1 * S4) * R;
        double b1 = (S4 * Sw0 - S1 * S3_) * R;

        double L_prev = evaluate(e, z, b0, b1, eta, mu);
        double dev = 2 * L_prev;
        velto::ColumnFit fit{1, false};
        if (maxiters_ > 1 && n_ > 0) {
            int updates = 1;
            for (;;) {
                double Sw = 0.0, Swx = 0.0, Swxx = 0.0, Swz = 0.0, Swxz = 0.0;
                for (int k = 0; k < m; ++k) {
                    const double x = e.v[k];
                    double w = mu[k];
                    if (1e-8 > w) w = 1e-8;
                    const double zk = (y_[e.at[k]] - mu[k]) * (1.0 / w) + eta[k];
                    const double xw = w * x;
                    Sw += w;
                    Swx += xw;
                    Swxx += x * xw;
                    Swz += w * zk;
                    Swxz += zk * xw;
                }
                double w0 = z.mu;
                if (1e-8 > w0) w0 = 1e-8;
                Sw += z.rows * w0;
                Swz += w0 * ((z.y - z.rows * z.mu) * (1.0 / w0) + z.rows * z.eta);
                R = 1.0 / (Sw * Swxx - Swx * Swx);
                b0 = (Swxx * Swz - Swx * Swxz) * R;
                b1 = (Sw * Swxz - Swx * Swz) * R;
                const double L_new = evaluate(e, z, b0, b1, eta, mu);
                if (tol_ >= std::abs(L_prev - L_new)) {
                    fit = velto::ColumnFit{updates + 1, true};
                    break;
                }
                if (++updates == maxiters_) {
                    dev = 2 * L_new;
                    fit.solves = updates;
                    break;
                }
                L_prev = L_new;
                dev = 2 * L_prev;
            }
        }
        out[0] = b0;
        out[stride] = b1;
        out[2 * stride] = dev;
        return fit;
    }

private:
    // The rows where the column is zero: their count, their sums of y, of
    // y log y and of the y above 1e-16, and the shared predictor and mean.
    struct Zero {
        double rows, y, ylogy, ypos;
        double eta = 0, mu = 0;
    };

    double evaluate(const Entries& e, Zero& z, double b0, double b1, double* eta,
                    double* mu) const {
        double L = 0.0;
        for (int k = 0; k < e.count; ++k) {
            eta[k] = e.v[k] * b1 + b0;
            mu[k] = std::exp(eta[k]);
            const int i = e.at[k];
            // log(mu) is eta, to rounding: the dense fit's logarithm, saved.
            if (y_[i] > 1e-16) L += ylogy_[i] - eta[k] * y_[i];
            L -= y_[i] - mu[k];
        }
        z.eta = b0;
        z.mu = std::exp(b0);
        L += z.ylogy - b0 * z.ypos;
        L -= z.y - z.rows * z.mu;
        return L;
    }

    const double* y_;
    std::vector<double> ylogy_;
    int n_;
    double tol_;
    int maxiters_;
    double ysum_ = 0, ylogy_sum_ = 0, ypos_sum_ = 0;
    double ybar_ = 0, log_ybar_ = 0, inv_ybar_ = 0, S3_ = 0;
};

// The Gamma column (log link) as the threaded dense screening fits it. Its
// Pearson sum over the zero rows is taken about the mean of y, so that it
// loses no precision to the difference of large squares.
class SparseGamma {
public:
    static constexpr int kWidth = 4;
    SparseGamma(const double* y, int n, double tol, int maxiters)
        : y_(y), logy_(n), n_(n), tol_(tol), maxiters_(maxiters) {
        for (int i = 0; i < n; ++i) {
            logy_[i] = std::log(y[i]);
            ysum_ += y[i];
            logy_sum_ += logy_[i];
        }
        center_ = ysum_ / n;
        for (int i = 0; i < n; ++i) {
            const double d = y[i] - center_;
            dev_sum_ += d;
            sq_sum_ += d * d;
        }
    }

    velto::ColumnFit fit(const Entries& e, double* eta, double* mu, double* out,
                         Eigen::Index stride) const {
        const int m = e.count;
        double s1 = 0.0, s2 = 0.0, S1 = 0.0, ys = 0.0, ls = 0.0, ds = 0.0, qs = 0.0;
        for (int k = 0; k < m; ++k) {
            const int i = e.at[k];
            const double x = e.v[k];
            s1 += x;
            s2 += x * x;
            S1 += logy_[i] * x;
            ys += y_[i];
            ls += logy_[i];
            const double d = y_[i] - center_;
            ds += d;
            qs += d * d;
        }
        Zero z{static_cast<double>(n_ - m), ysum_ - ys, logy_sum_ - ls, dev_sum_ - ds,
               sq_sum_ - qs};
        const double nd = static_cast<double>(n_);
        const double inv = 1.0 / (nd * s2 - s1 * s1);
        const double c11 = s2 * inv, c12 = (-s1) * inv, c22 = nd * inv;
        const double S0 = logy_sum_;
        double b0 = c11 * S0 + c12 * S1;
        double b1 = S0 * c12 + S1 * c22;
        double dev = evaluate(e, z, b0, b1, eta, mu);

        velto::ColumnFit fit{1, false};
        if (maxiters_ >= 1) {
            long long passes = 1;
            for (;;) {
                double Sz = 0.0, Sxz = 0.0;
                for (int k = 0; k < m; ++k) {
                    const double r = 1.0 / mu[k];
                    const double zk = (y_[e.at[k]] - mu[k]) * r + eta[k];
                    Sz += zk;
                    Sxz += zk * e.v[k];
                }
                Sz += (z.y - z.rows * z.mu) * (1.0 / z.mu) + z.rows * z.eta;
                b0 = c11 * Sz + c12 * Sxz;
                b1 = Sz * c12 + Sxz * c22;
                const double devold = dev;
                dev = evaluate(e, z, b0, b1, eta, mu);
                if (tol_ > std::abs(dev - devold) / (std::abs(dev) + 0.1)) {
                    fit = velto::ColumnFit{static_cast<int>(passes) + 1, true};
                    break;
                }
                if (++passes > maxiters_) {
                    fit.solves = maxiters_ + 1;
                    break;
                }
            }
        }

        double pearson = 0.0;
        for (int k = 0; k < m; ++k) {
            const double r = (y_[e.at[k]] - mu[k]) * (1.0 / mu[k]);
            pearson += r * r;
        }
        // The sum over the zero rows of (y - mu0)^2, about the mean of y.
        const double shift = center_ - z.mu;
        const double r0 = 1.0 / z.mu;
        pearson += (z.sq + 2 * shift * z.dev + z.rows * shift * shift) * (r0 * r0);
        out[0] = b0;
        out[stride] = b1;
        out[2 * stride] = dev;
        out[3 * stride] = pearson / (n_ - 2.0);
        return fit;
    }

private:
    // The rows where the column is zero: their count, their sums of y, of
    // log y, of y less the mean of y and of its square, and the shared
    // predictor and mean.
    struct Zero {
        double rows, y, logy, dev, sq;
        double eta = 0, mu = 0;
    };

    double evaluate(const Entries& e, Zero& z, double b0, double b1, double* eta,
                    double* mu) const {
        double dev = 0.0;
        for (int k = 0; k < e.count; ++k) {
            eta[k] = e.v[k] * b1 + b0;
            mu[k] = std::exp(eta[k]);
            const double r = 1.0 / mu[k];
            const double yi = y_[e.at[k]];
            dev += 2 * ((yi - mu[k]) * r - std::log(yi * r));
        }
        z.eta = b0;
        z.mu = std::exp(b0);
        const double r0 = 1.0 / z.mu;
        dev += 2 * ((z.y - z.rows * z.mu) * r0 - (z.logy + z.rows * std::log(r0)));
        return dev;
    }

    const double* y_;
    std::vector<double> logy_;
    int n_;
    double tol_;
    int maxiters_;
    double ysum_ = 0, logy_sum_ = 0, center_ = 0, dev_sum_ = 0, sq_sum_ = 0;
};

// The gaussian column: least squares in closed form, about the column's
// mean as the dense kernel forms it, the zero rows' share in one term.
class SparseGaussian {
public:
    static constexpr int kWidth = 4;
    SparseGaussian(const double* y, int n) : e_(n), n_(n) {
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += y[i];
        ybar_ = sum / n;
        for (int i = 0; i < n; ++i) {
            e_[i] = y[i] - ybar_;
            esum_ += e_[i];
            rss0_ += e_[i] * e_[i];
        }
    }

    velto::ColumnFit fit(const Entries& e, double*, double*, double* out,
                         Eigen::Index stride) const {
        const int m = e.count;
        const double zeros = static_cast<double>(n_ - m);
        double sum = 0, estored = 0;
        for (int k = 0; k < m; ++k) {
            sum += e.v[k];
            estored += e_[e.at[k]];
        }
        const double xbar = sum / n_;
        double css = zeros * xbar * xbar, sxe = -xbar * (esum_ - estored);
        for (int k = 0; k < m; ++k) {
            const double c = e.v[k] - xbar;
            css += c * c;
            sxe += c * e_[e.at[k]];
        }
        const double xx = css + static_cast<double>(n_) * xbar * xbar;
        if (!(css > 1e-18 * xx)) {
            for (int w = 0; w < kWidth; ++w) out[w * stride] = NA_REAL;
            return velto::ColumnFit{0, false};
        }
        const double slope = sxe / css;
        const double deviance = rss0_ - std::min(sxe * slope, rss0_);
        out[0] = ybar_ - slope * xbar;
        out[stride] = slope;
        out[2 * stride] = deviance;
        out[3 * stride] = deviance / (n_ - 2.0);
        return velto::ColumnFit{1, true};
    }

private:
    std::vector<double> e_;  // y less its mean
    int n_;
    double ybar_ = 0, esum_ = 0, rss0_ = 0;
};

// A sparse column fit as a kernel of the column loop, its row laid out as
// the dense unadjusted kernel's (screen_columns.cpp): the family's values,
// solves, converged and the value that refused the column.
template <typename Family>
class SparseKernel {
public:
    static constexpr bool kSparse = true;
    static constexpr bool kConstant = true;

    SparseKernel(const Family& family, const velto::ColumnBlock& x, int threads)
        : family_(family),
          ld_(velto::padded_rows(x.rows())),
          work_(ld_, 3 * static_cast<Eigen::Index>(threads)),
          at_(static_cast<std::size_t>(ld_) * threads) {}

    Eigen::Index batch() const { return 16; }
    int* at(int t) { return at_.data() + t * ld_; }
    double* values(int t) { return work_.data() + 3 * t * ld_; }
    void refuse(const velto::RowOut& row, double bad) const {
        for (int w = 0; w < Family::kWidth; ++w) row[w] = NA_REAL;
        row[Family::kWidth] = 0;
        row[Family::kWidth + 1] = 0;
        row[Family::kWidth + 2] = bad;
    }
    void fit(int t, const Entries& e, const velto::RowOut& row) {
        double* base = values(t);
        const velto::ColumnFit f = family_.fit(e, base + ld_, base + 2 * ld_, row.at, row.stride);
        row[Family::kWidth] = f.solves;
        row[Family::kWidth + 1] = f.converged;
        row[Family::kWidth + 2] = 0;
    }
    void finish(int) const {}

private:
    const Family& family_;
    Eigen::Index ld_;
    Eigen::MatrixXd work_;  // per thread: the values read, eta and mu
    std::vector<int> at_;
};

template <typename Family>
void screen(const Family& family, const velto::ColumnBlock& x, int threads, double* rows) {
    SparseKernel<Family> kernel(family, x, threads);
    velto::column_loop(x, kernel, velto::MissingPolicy::refuse, threads, rows);
}

}  // namespace

void velto::screen_sparse(const std::string& family, const double* y, double tol,
                          int maxiters, const velto::ColumnBlock& x, int threads,
                          double* rows) {
    const int n = x.rows();
    if (family == "binomial") {
        screen(SparseLogistic(y, n, tol, maxiters), x, threads, rows);
    } else if (family == "poisson") {
        screen(SparsePoisson(y, n, tol, maxiters), x, threads, rows);
    } else if (family == "gamma") {
        screen(SparseGamma(y, n, tol, maxiters), x, threads, rows);
    } else {
        screen(SparseGaussian(y, n), x, threads, rows);
    }
}
