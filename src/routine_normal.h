// The normal equations of the logistic and Poisson fits of the six routines
// (logistic_cpp, poisson_cpp): the kernel of their every step, threaded and
// blocked so that no result depends on the number of threads. Its order of
// arithmetic is part of what tests/testthat/test-golden.R pins. The glm
// engine has its own kernel (normal_kernel.h). Nothing here reads R.
#ifndef VELTO_ROUTINE_NORMAL_H
#define VELTO_ROUTINE_NORMAL_H

#include "eigen.h"
#include "threads.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <new>
#include <utility>

namespace velto {

// Width of the panels a wide information matrix is built in.
constexpr int kPanel = 16;

// The normal equations of a full fit's step, A = Xt diag(w) X into the
// lower triangle of A (the only part the factorisations read) and b = Xt v,
// with Xt the transpose of the design X (a stored copy or just the
// expression; X itself may be a map of R's memory); and the linear
// predictor X beta. The work space is allocated
// once per call and overwritten by every step.
//
// diag(w) X is never held whole: it is formed a slab of rows at a time and
// used while the slab is in cache. A narrow design is cut into row blocks,
// formed side by side, each block's triangle and right-hand side built slab
// by slab from the thread's own slab, and summed in block order. A wide
// design is taken slab by slab, each slab's panels of columns of A formed
// side by side. The cuts depend on n and p alone and each row of X beta is
// computed alike in any block, so no result depends on the number of threads.
//
// With a poll set, the work is cut into rounds of about kPollWork, each its
// own parallel region, and poll() runs on the calling thread between them
// (it may throw). The rounds are fixed by n and p and every sum is added in
// the same order as without them, so the results do not change.
class NormalEquations {
public:
    NormalEquations(Eigen::Index n, int p1)
        : n_(n),
          p1_(p1),
          blocks_(static_cast<int>(std::max<Eigen::Index>(
              1, std::min<Eigen::Index>(kBlocks, n / kBlockRows)))),
          threads_(team_size(blocks_)),
          narrow_(p1 <= 4 * kPanel) {
        const Eigen::Index slab = std::min<Eigen::Index>(n, kSlabRows);
        if (narrow_) {
            WX_.resize(slab, static_cast<Eigen::Index>(p1) * threads_);
            parts_.resize(p1, static_cast<Eigen::Index>(p1) * blocks_);
            rhs_parts_.resize(p1, blocks_);
        } else {
            WX_.resize(slab, p1);
        }
    }

    void set_poll(std::function<void()> poll) { poll_ = std::move(poll); }

    template <typename Design, typename Transposed>
    void form(const Design& X, const Transposed& Xt,
              const Eigen::VectorXd& w, const Eigen::VectorXd& v,
              Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        // Without observations both are zero; Eigen's triangular product
        // would take the address of an empty operand's first element.
        if (n_ == 0) {
            A.setZero();
            b.setZero();
        } else if (narrow_) {
            narrow(X, Xt, w, v, A, b);
        } else {
            wide(X, Xt, w, v, A, b);
        }
    }

    template <typename Design>
    void predict(const Design& X, const Eigen::VectorXd& beta,
                 Eigen::VectorXd& eta) const {
        for_each_block([&](int, Eigen::Index begin, Eigen::Index end) {
            eta.segment(begin, end - begin).noalias() =
                X.middleRows(begin, end - begin) * beta;
        });
    }

private:
    Eigen::Index block_start(int k) const { return n_ * k / blocks_; }

    // Runs body(k, first row, end row) for every row block on the team. No
    // exception may leave the region, so a failure is rethrown after it.
    template <typename Body>
    void for_each_block(Body body) const {
        bool failed = false;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads_) if (threads_ > 1)
#endif
        for (int k = 0; k < blocks_; ++k) {
            try {
                body(k, block_start(k), block_start(k + 1));
            } catch (...) {
                flag(failed);
            }
        }
        if (failed) throw std::bad_alloc();
    }

    // Slabs a round takes: of each block (narrow) or of the whole (wide).
    Eigen::Index round_slabs(Eigen::Index slab_work) const {
        if (!poll_) return std::numeric_limits<Eigen::Index>::max() / (2 * kSlabRows);
        return std::max<Eigen::Index>(1, kPollWork / std::max<Eigen::Index>(1, slab_work));
    }

    template <typename Design, typename Transposed>
    void narrow(const Design& X, const Transposed& Xt,
                const Eigen::VectorXd& w, const Eigen::VectorXd& v,
                Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        const Eigen::Index slabs = round_slabs(static_cast<Eigen::Index>(blocks_) *
                                               kSlabRows * p1 * p1);
        const Eigen::Index longest = (n_ + blocks_ - 1) / blocks_;
        for (Eigen::Index first = 0; first < longest; first += slabs * kSlabRows) {
            if (first > 0) poll_();
            for_each_block([&](int k, Eigen::Index begin, Eigen::Index end) {
                auto part = parts_.middleCols(static_cast<Eigen::Index>(k) * p1, p1);
                auto rhs = rhs_parts_.col(k);
                auto slab = WX_.middleCols(
                    static_cast<Eigen::Index>(omp_get_thread_num()) * p1, p1);
                if (first == 0) {
                    part.setZero();
                    rhs.setZero();
                }
                const Eigen::Index last = std::min(end, begin + first + slabs * kSlabRows);
                for (Eigen::Index r0 = begin + first; r0 < last; r0 += kSlabRows) {
                    const Eigen::Index rows = std::min<Eigen::Index>(kSlabRows, end - r0);
                    slab.topRows(rows).noalias() =
                        w.segment(r0, rows).asDiagonal() * X.middleRows(r0, rows);
                    part.triangularView<Eigen::Lower>() +=
                        Xt.middleCols(r0, rows) * slab.topRows(rows);
                    rhs.noalias() += Xt.middleCols(r0, rows) * v.segment(r0, rows);
                }
            });
        }
        A.triangularView<Eigen::Lower>() = parts_.leftCols(p1);
        b = rhs_parts_.col(0);
        for (int k = 1; k < blocks_; ++k) {
            A.triangularView<Eigen::Lower>() +=
                parts_.middleCols(static_cast<Eigen::Index>(k) * p1, p1);
            b += rhs_parts_.col(k);
        }
    }

    // The slabs are taken one after the other by the whole team; each is
    // weighted by columns, then its panels and its share of b are added.
    template <typename Design, typename Transposed>
    void wide(const Design& X, const Transposed& Xt,
              const Eigen::VectorXd& w, const Eigen::VectorXd& v,
              Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        A.setZero();
        b.setZero();
        const Eigen::Index span =
            round_slabs(static_cast<Eigen::Index>(kSlabRows) * p1 * (p1 + 1) / 2) *
            kSlabRows;
        for (Eigen::Index first = 0; first < n_; first += span) {
            if (first > 0) poll_();
            wide_rows(X, Xt, w, v, first, std::min(n_, first + span), A, b);
        }
    }

    template <typename Design, typename Transposed>
    void wide_rows(const Design& X, const Transposed& Xt,
                   const Eigen::VectorXd& w, const Eigen::VectorXd& v,
                   Eigen::Index first, Eigen::Index last,
                   Eigen::MatrixXd& A, Eigen::VectorXd& b) {
        const int p1 = p1_;
        const int panels = (p1 + kPanel - 1) / kPanel;
        bool failed = false;
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size(panels + 1))
#endif
        for (Eigen::Index r0 = first; r0 < last; r0 += kSlabRows) {
            const Eigen::Index rows = std::min<Eigen::Index>(kSlabRows, last - r0);
#ifdef _OPENMP
#pragma omp for schedule(static)
#endif
            for (int j = 0; j < p1; ++j)
                WX_.col(j).head(rows) =
                    w.segment(r0, rows).cwiseProduct(X.col(j).segment(r0, rows));
            // Task k < panels adds panel k of A, task panels adds to b.
#ifdef _OPENMP
#pragma omp for schedule(dynamic)
#endif
            for (int k = 0; k <= panels; ++k) {
                try {
                    if (k == panels) {
                        b.noalias() += Xt.middleCols(r0, rows) * v.segment(r0, rows);
                    } else {
                        const int j0 = k * kPanel, nj = std::min(kPanel, p1 - j0);
                        A.block(j0, j0, p1 - j0, nj).noalias() +=
                            Xt.middleCols(r0, rows).bottomRows(p1 - j0) *
                            WX_.topRows(rows).middleCols(j0, nj);
                    }
                } catch (...) {
                    flag(failed);
                }
            }
        }
        if (failed) throw std::bad_alloc();
    }

    Eigen::Index n_;
    int p1_;
    int blocks_;   // row blocks, fixed by n
    int threads_;  // the team that works on the blocks
    bool narrow_;
    Eigen::MatrixXd WX_;         // a weighted slab: narrow, one per thread; wide, shared
    Eigen::MatrixXd parts_;      // narrow: the blocks' triangles side by side
    Eigen::MatrixXd rhs_parts_;  // narrow: the blocks' right-hand sides
    std::function<void()> poll_;
};

}  // namespace velto

#endif
