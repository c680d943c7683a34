// glm.fit's iteratively reweighted least squares, step for step, on velto's
// normal equations: the families and links stats defines are evaluated by
// the family module (family.h), any other family through its own R
// functions (glm_entry.cpp).
#include "glm_engine.h"
#include "glm_iteration.h"
#include "normal_kernel.h"

#include <cmath>
#include <memory>
#include <stdexcept>

namespace velto {
namespace glm {

namespace {

// Element-wise work is cut into chunks fixed by n, so that a sum over the
// rows (the deviance) is added up in the same order on any team.
constexpr Eigen::Index kChunk = 4096;

Eigen::Index chunk_count(Eigen::Index n) { return (n + kChunk - 1) / kChunk; }

template <typename Body>
void for_chunks(Eigen::Index n, Body body) {
    const Eigen::Index chunks = chunk_count(n);
    const int threads = team_size(chunks, 4);
    (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
    for (Eigen::Index k = 0; k < chunks; ++k)
        body(k, k * kChunk, std::min(n, (k + 1) * kChunk));
}

// A family and link of stats, its functions compiled in (family.h).
template <class Model>
class NativeFamily : public Family {
public:
    NativeFamily(const Column& y, const Column& prior)
        : y_(y), prior_(prior), sums_(chunk_count(y.size())),
          valid_(chunk_count(y.size())) {}

    void evaluate(const Eigen::VectorXd& eta, Eigen::VectorXd& mu,
                  bool with_deviance, double& deviance, bool& valid) override {
        for_chunks(eta.size(), [&](Eigen::Index k, Eigen::Index begin,
                                   Eigen::Index end) {
            long double sum = 0;
            bool ok = true;
            for (Eigen::Index i = begin; i < end; ++i) {
                mu[i] = Model::linkinv(eta[i]);
                if (with_deviance) sum += Model::dev_resid(y_[i], mu[i], prior_[i]);
                ok = ok && Model::valid_eta(eta[i]) && Model::valid_mu(mu[i]);
            }
            sums_[k] = sum;
            valid_[k] = ok;
        });
        long double total = 0;
        valid = true;
        for (std::size_t k = 0; k < sums_.size(); ++k) {
            total += sums_[k];
            valid = valid && valid_[k];
        }
        if (with_deviance) deviance = static_cast<double>(total);
    }

    void working(const Eigen::VectorXd& eta, const Eigen::VectorXd& mu,
                 Eigen::VectorXd& me, Eigen::VectorXd& var) override {
        for_chunks(eta.size(), [&](Eigen::Index, Eigen::Index begin,
                                   Eigen::Index end) {
            for (Eigen::Index i = begin; i < end; ++i) {
                me[i] = Model::mu_eta(eta[i]);
                var[i] = Model::variance(mu[i]);
            }
        });
    }

    bool observed(const Eigen::VectorXd& eta, const Eigen::VectorXd& mu,
                  Eigen::VectorXd& factor) override {
        if (Model::canonical) return false;
        for_chunks(eta.size(), [&](Eigen::Index, Eigen::Index begin,
                                   Eigen::Index end) {
            for (Eigen::Index i = begin; i < end; ++i)
                factor[i] = Model::observed_factor(eta[i], mu[i]);
        });
        return true;
    }

private:
    const Column& y_;
    const Column& prior_;
    std::vector<long double> sums_;
    std::vector<char> valid_;
};

// X beta over row blocks fixed by n, on the normal-equations kernel's path;
// a row's sum is the same in any block, so eta does not depend on the team.
class Predictor {
public:
    Predictor(Eigen::Index n, Eigen::Index p)
        : n_(n),
          blocks_(static_cast<int>(std::max<Eigen::Index>(
              1, std::min<Eigen::Index>(kBlocks, n / kBlockRows)))),
          threads_(std::min(blocks_, team_size(n * p, 1 << 16))),
          product_(normal::chosen_kernels().product) {}

    void predict(const Design& x, const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
        const int p = static_cast<int>(x.cols());
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads_) if (threads_ > 1)
#endif
        for (int k = 0; k < blocks_; ++k) {
            const Eigen::Index begin = n_ * k / blocks_, end = n_ * (k + 1) / blocks_;
            product_(x.data() + begin, x.rows(), end - begin, p, beta.data(),
                     eta.data() + begin);
        }
    }

private:
    Eigen::Index n_;
    int blocks_;
    int threads_;
    normal::ProductFn product_;
};

// X' v over row blocks fixed by n, added up in block order.
class Crossprod {
public:
    Crossprod(Eigen::Index n, Eigen::Index p)
        : n_(n),
          blocks_(static_cast<int>(std::max<Eigen::Index>(
              1, std::min<Eigen::Index>(kBlocks, n / kBlockRows)))),
          parts_(p, blocks_) {}

    void form(const Design& x, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        const int threads = std::min(blocks_, team_size(x.rows() * x.cols(), 1 << 16));
        (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
        for (int k = 0; k < blocks_; ++k) {
            const Eigen::Index begin = n_ * k / blocks_, end = n_ * (k + 1) / blocks_;
            parts_.col(k).noalias() = x.middleRows(begin, end - begin).transpose() *
                                      v.segment(begin, end - begin);
        }
        out = parts_.col(0);
        for (int k = 1; k < blocks_; ++k) out += parts_.col(k);
    }

private:
    Eigen::Index n_;
    int blocks_;
    Eigen::MatrixXd parts_;
};

}  // namespace

std::unique_ptr<Family> native_family(Link link, Variance variance,
                                      const Column& y, const Column& prior) {
    std::unique_ptr<Family> family;
    family::with_family(link, variance, [&](auto model) {
        family.reset(new NativeFamily<decltype(model)>(y, prior));
    });
    return family;
}

namespace {

// The in-memory matrix as the iteration's design: the normal equations on
// velto's kernel, products over row blocks fixed by n, and a column's
// residual measured column by column as a QR would see it.
class DenseDesign {
public:
    explicit DenseDesign(const Design& x)
        : x_(x), normal_(x.rows(), static_cast<int>(x.cols())),
          predictor_(x.rows(), x.cols()), crossprod_(x.rows(), x.cols()) {}

    Eigen::Index rows() const { return x_.rows(); }
    Eigen::Index cols() const { return x_.cols(); }

    void predict(const Eigen::VectorXd& beta, Eigen::VectorXd& eta) const {
        predictor_.predict(x_, beta, eta);
    }
    void crossprod(const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        crossprod_.form(x_, v, out);
    }
    template <class Poll>
    void form(const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
              Eigen::VectorXd& b, Poll poll) {
        const Eigen::Index n = x_.rows(), p = x_.cols();
        if (n == 0 || p == 0) {
            A.setZero();
            b.setZero();
            return;
        }
        normal_.form_weighted(x_.data(), n, w.data(), v.data(), A.data(), p,
                              b.data(), poll);
        // Every entry of X reaches a diagonal sum, where a NaN or an
        // infinity stays non-finite whatever its weight: a finite diagonal
        // clears X without a pass of its own.
        if (!finite_ && A.diagonal().allFinite()) finite_ = true;
        check_finite();
    }

    // Refuses an X with a NaN or an infinite entry, as glm.fit's QR does.
    void check_finite() {
        if (!finite_ && !x_.allFinite()) throw std::invalid_argument("NA/NaN/Inf in 'x'");
        finite_ = true;
    }

    void column_residual(int j, const int* kept, int rank, const Eigen::VectorXd& c,
                         Eigen::VectorXd& resid) const {
        resid = x_.col(j);
        for (int k = 0; k < rank; ++k) resid -= c[k] * x_.col(kept[k]);
    }
    void kept_crossprod(const int* kept, int rank, const Eigen::VectorXd& w,
                        const Eigen::VectorXd& resid, Eigen::VectorXd& g) const {
        for (int k = 0; k < rank; ++k) g[k] = x_.col(kept[k]).dot(w.cwiseProduct(resid));
    }
    void subtract(const int* kept, int rank, const Eigen::VectorXd& g,
                  Eigen::VectorXd& resid) const {
        for (int k = 0; k < rank; ++k) resid -= g[k] * x_.col(kept[k]);
    }

    // Its work space is allocated at the first such step.
    bool least_squares(const int* kept, int rank, const Eigen::VectorXd& w,
                       const Eigen::Ref<const Eigen::VectorXd>& target,
                       Eigen::VectorXd& coef) {
        const Eigen::Index n = x_.rows();
        if (root_.size() != n) {
            root_.resize(n);
            wx_.resize(n, x_.cols());
            rhs_.resize(n);
        }
        root_ = w.cwiseSqrt();
        for (int r = 0; r < rank; ++r) wx_.col(r) = root_.cwiseProduct(x_.col(kept[r]));
        rhs_ = root_.cwiseProduct(target);
        SerialEigen serial;
        qr_.compute(wx_.leftCols(rank));
        coef.head(rank) = qr_.solve(rhs_);
        return true;
    }

private:
    const Design& x_;
    NormalKernel normal_;
    Predictor predictor_;
    Crossprod crossprod_;
    Eigen::MatrixXd wx_;
    Eigen::VectorXd root_, rhs_;
    Eigen::HouseholderQR<Eigen::MatrixXd> qr_;
    bool finite_ = false;
};

}  // namespace

void irls(const Design& x, const Column& y, const Column& prior,
          const Column& offset,
          const double* start_values, Family& family, const Control& control,
          Result& res) {
    DenseDesign design(x);
    // X is checked by the first formation of the normal equations, or here
    // after a fit that stopped before one, so that a fit of a non-finite X
    // ends in its error whatever the iteration made of it.
    run_irls(design, y, prior, offset, start_values, family, control, res);
    design.check_finite();
}

}  // namespace glm
}  // namespace velto
