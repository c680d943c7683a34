// The normal-equations kernel: chunks, tasks and threads, the portable
// micro-kernels and the choice of path.
#include "normal_kernel.h"

#include <cstdlib>
#include <cstring>

namespace velto {
namespace normal {
namespace {

// Two lanes per sum (rows r even and odd, added at the end of the slab), so
// that a compiler without the AVX2 path can still pack the block into the
// baseline's two-wide vectors.
template <int MI, int MJ>
void block_portable(const double* const* x, const double* wx, Eigen::Index ldw,
                    Eigen::Index rows, double* out, Eigen::Index ld) {
    double s[MI][MJ][2] = {};
    Eigen::Index r = 0;
    for (; r + 2 <= rows; r += 2) {
        double w0[MJ], w1[MJ];
        for (int b = 0; b < MJ; ++b) {
            w0[b] = wx[b * ldw + r];
            w1[b] = wx[b * ldw + r + 1];
        }
        for (int a = 0; a < MI; ++a) {
            const double x0 = x[a][r], x1 = x[a][r + 1];
            for (int b = 0; b < MJ; ++b) {
                s[a][b][0] += x0 * w0[b];
                s[a][b][1] += x1 * w1[b];
            }
        }
    }
    for (int a = 0; a < MI; ++a) {
        for (int b = 0; b < MJ; ++b) {
            double t = s[a][b][0] + s[a][b][1];
            if (r < rows) t += x[a][r] * wx[b * ldw + r];
            out[a + b * ld] += t;
        }
    }
}

template <int MI>
void fill_row(Kernels& k) {
    k.block[MI - 1][0] = block_portable<MI, 1>;
    k.block[MI - 1][1] = block_portable<MI, 2>;
    k.block[MI - 1][2] = block_portable<MI, 3>;
}

Kernels make_portable() {
    Kernels k;
    fill_row<1>(k);
    fill_row<2>(k);
    fill_row<3>(k);
    fill_row<4>(k);
    k.name = "portable";
    return k;
}

}  // namespace

const Kernels& portable_kernels() {
    static const Kernels k = make_portable();
    return k;
}

const Kernels& chosen_kernels() {
    const char* force = std::getenv("VELTO_KERNEL");
    if (force != nullptr && std::strcmp(force, "portable") == 0)
        return portable_kernels();
    return avx2_available() ? avx2_kernels() : portable_kernels();
}

#ifndef VELTO_AVX2_KERNELS
bool avx2_available() { return false; }
const Kernels& avx2_kernels() { return portable_kernels(); }
#endif

}  // namespace normal

namespace {

// Both counts as doubles: n p^2 overflows no integer type here.
double triangle_work(Eigen::Index rows, int p) {
    return static_cast<double>(rows) * p * (p + 1) / 2;
}

}  // namespace

NormalKernel::NormalKernel(Eigen::Index n, int p)
    : n_(n), p_(p), kernels_(&normal::chosen_kernels()) {
    const Eigen::Index pp = static_cast<Eigen::Index>(p) * p;
    const Eigen::Index affordable = std::max<Eigen::Index>(
        1, normal::kPartialBudget / std::max<Eigen::Index>(1, pp));
    chunks_ = std::max<Eigen::Index>(
        1, std::min({n / normal::kMinChunkRows, normal::kMaxChunks, affordable}));
    groups_ = (p + normal::kBlockCols - 1) / normal::kBlockCols;
    const double chunk_work = triangle_work(n / chunks_ + 1, p);
    piece_ = std::max<Eigen::Index>(1, std::min<Eigen::Index>(
        chunks_, static_cast<Eigen::Index>(normal::kPieceWork / chunk_work)));
    const double work = std::min(triangle_work(n, p), 1e15);
    const Eigen::Index tasks = piece_ * std::max(1, groups_);
    threads_ = static_cast<int>(std::min<Eigen::Index>(
        tasks, team_size(static_cast<Eigen::Index>(work),
                         static_cast<Eigen::Index>(normal::kThreadWork))));
    partials_.resize(static_cast<std::size_t>(chunks_ * (pp + p)));
    buffers_.resize(static_cast<std::size_t>(threads_) * (normal::kMaxMJ + 1) * normal::kSlabRows);
}

// Task (c, g) forms rows [i0, i1) of chunk c's partial A (columns up to i1)
// and the same entries of its b. Entries above the diagonal that the blocks
// cover are formed too and never read.
void NormalKernel::task(const double* x, Eigen::Index ldx, const double* w,
                        const double* z, Eigen::Index c, int g,
                        double* buffer) {
    const Eigen::Index p = p_, pp = p * p;
    const int i0 = g * normal::kBlockCols, i1 = std::min(p_, i0 + normal::kBlockCols);
    double* A = partials_.data() + c * pp;
    double* b = partials_.data() + chunks_ * pp + c * p;
    double* wx = buffer;
    double* wz = buffer + normal::kMaxMJ * normal::kSlabRows;
    for (int j = 0; j < i1; ++j)
        std::fill(A + i0 + j * p, A + i1 + j * p, 0.0);
    std::fill(b + i0, b + i1, 0.0);
    const double* cols[normal::kMaxMI];
    const Eigen::Index end = chunk_start(c + 1);
    for (Eigen::Index s0 = chunk_start(c); s0 < end; s0 += normal::kSlabRows) {
        const Eigen::Index rows = std::min(normal::kSlabRows, end - s0);
        for (Eigen::Index r = 0; r < rows; ++r) wz[r] = w[s0 + r] * z[s0 + r];
        for (int i = i0; i < i1; i += normal::kMaxMI) {
            const int mi = std::min(normal::kMaxMI, i1 - i);
            for (int a = 0; a < mi; ++a) cols[a] = x + (i + a) * ldx + s0;
            kernels_->block[mi - 1][0](cols, wz, normal::kSlabRows, rows, b + i, 1);
        }
        for (int j0 = 0; j0 < i1; j0 += normal::kMaxMJ) {
            const int mj = std::min(normal::kMaxMJ, i1 - j0);
            for (int k = 0; k < mj; ++k) {
                const double* xj = x + (j0 + k) * ldx + s0;
                double* to = wx + k * normal::kSlabRows;
                for (Eigen::Index r = 0; r < rows; ++r) to[r] = w[s0 + r] * xj[r];
            }
            for (int i = std::max(i0, j0); i < i1; i += normal::kMaxMI) {
                const int mi = std::min(normal::kMaxMI, i1 - i);
                for (int a = 0; a < mi; ++a) cols[a] = x + (i + a) * ldx + s0;
                kernels_->block[mi - 1][mj - 1](cols, wx, normal::kSlabRows, rows,
                                                A + i + j0 * p, p);
            }
        }
    }
}

void NormalKernel::accumulate(const double* x, Eigen::Index ldx,
                              const double* w, const double* z,
                              Eigen::Index c0, Eigen::Index c1) {
    const Eigen::Index k = c1 - c0;
    const Eigen::Index tasks = k * groups_;
    double* buffers = buffers_.data();
    const Eigen::Index stride = (normal::kMaxMJ + 1) * normal::kSlabRows;
    // The widest blocks of columns first, so that the small ones fill in
    // at the end; which thread takes a task changes no result.
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(threads_) if (threads_ > 1)
#endif
    for (Eigen::Index t = 0; t < tasks; ++t) {
        const int g = groups_ - 1 - static_cast<int>(t / k);
        task(x, ldx, w, z, c0 + t % k, g, buffers + omp_get_thread_num() * stride);
    }
}

void NormalKernel::reduce(double* A, Eigen::Index lda, double* b) {
    const Eigen::Index p = p_, pp = p * p;
    const double* P = partials_.data();
    const double* B = P + chunks_ * pp;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads_) if (threads_ > 1)
#endif
    for (Eigen::Index j = 0; j < p; ++j) {
        for (Eigen::Index i = j; i < p; ++i) {
            double s = P[i + j * p];
            for (Eigen::Index c = 1; c < chunks_; ++c) s += P[c * pp + i + j * p];
            A[i + j * lda] = s;
            A[j + i * lda] = s;
        }
    }
    for (Eigen::Index i = 0; i < p; ++i) {
        double s = B[i];
        for (Eigen::Index c = 1; c < chunks_; ++c) s += B[c * p + i];
        b[i] = s;
    }
}

}  // namespace velto
