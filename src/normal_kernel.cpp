// The normal-equations kernel: chunks, tasks and threads, the portable
// micro-kernels and the choice of path.
#include "normal_kernel.h"

#include "threads.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace velto {
namespace normal {
namespace {

// Two lanes per sum (rows r even and odd), added at the end of the slab,
// then the last row if the slab has an odd number. GCC and Clang give the
// lanes as a vector of two, which every 64-bit target they build for holds
// in one register; elsewhere they are plain scalars.
#if defined(__GNUC__) || defined(__clang__)
typedef double Pair __attribute__((vector_size(16)));

inline Pair load_pair(const double* from) {
    Pair v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <int MI, int MJ>
void block_portable(const double* const* x, const double* wx, Eigen::Index ldw,
                    Eigen::Index rows, double* out, Eigen::Index ld) {
    Pair s[MI][MJ];
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a)
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) s[a][b] = Pair{0.0, 0.0};
    Eigen::Index r = 0;
    for (; r + 2 <= rows; r += 2) {
        Pair wv[MJ];
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) wv[b] = load_pair(wx + b * ldw + r);
#pragma GCC unroll 4
        for (int a = 0; a < MI; ++a) {
            const Pair xv = load_pair(x[a] + r);
#pragma GCC unroll 4
            for (int b = 0; b < MJ; ++b) s[a][b] += xv * wv[b];
        }
    }
#pragma GCC unroll 4
    for (int a = 0; a < MI; ++a) {
#pragma GCC unroll 4
        for (int b = 0; b < MJ; ++b) {
            double t = s[a][b][0] + s[a][b][1];
            if (r < rows) t += x[a][r] * wx[b * ldw + r];
            out[a + b * ld] += t;
        }
    }
}
#else
template <int MI, int MJ>
void block_portable(const double* const* x, const double* wx, Eigen::Index ldw,
                    Eigen::Index rows, double* out, Eigen::Index ld) {
    double s[MI][MJ][2] = {};
    Eigen::Index r = 0;
    for (; r + 2 <= rows; r += 2) {
        for (int a = 0; a < MI; ++a) {
            for (int b = 0; b < MJ; ++b) {
                s[a][b][0] += x[a][r] * wx[b * ldw + r];
                s[a][b][1] += x[a][r + 1] * wx[b * ldw + r + 1];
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
#endif

void weigh_portable(const double* w, const double* v, Eigen::Index rows,
                    double* to) {
    for (Eigen::Index r = 0; r < rows; ++r) to[r] = w[r] * v[r];
}

void product_portable(const double* x, Eigen::Index ldx, Eigen::Index rows, int p,
                      const double* beta, double* out) {
    if (p == 0) {
        std::fill(out, out + rows, 0.0);
        return;
    }
    for (Eigen::Index r0 = 0; r0 < rows; r0 += kProductRows) {
        const Eigen::Index len = std::min(kProductRows, rows - r0);
        double* o = out + r0;
        const double* x0 = x + r0;
        for (Eigen::Index r = 0; r < len; ++r) o[r] = x0[r] * beta[0];
        for (int j = 1; j < p; ++j) {
            const double* xj = x0 + j * ldx;
            const double bj = beta[j];
            for (Eigen::Index r = 0; r < len; ++r) o[r] += xj[r] * bj;
        }
    }
}

// Fills the table for every block shape up to MI x MJ.
template <int MI, int MJ>
struct Fill {
    static void run(Kernels& k) {
        k.block[MI - 1][MJ - 1] = block_portable<MI, MJ>;
        Fill<MI, MJ - 1>::run(k);
    }
};
template <int MI>
struct Fill<MI, 0> {
    static void run(Kernels& k) { Fill<MI - 1, kMaxMJ>::run(k); }
};
template <>
struct Fill<0, kMaxMJ> {
    static void run(Kernels&) {}
};

Kernels make_portable() {
    Kernels k;
    Fill<kMaxMI, kMaxMJ>::run(k);
    k.weigh = weigh_portable;
    k.product = product_portable;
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
        1, normal::kPartialBudget / std::max<Eigen::Index>(1, pp + p));
    chunks_ = std::max<Eigen::Index>(
        1, std::min({n / normal::kMinChunkRows, normal::kMaxChunks, affordable}));
    groups_ = (p + 1 + normal::kBlockCols - 1) / normal::kBlockCols;
    const double chunk_work = triangle_work(n / chunks_ + 1, p);
    piece_ = std::max<Eigen::Index>(1, std::min<Eigen::Index>(
        chunks_, static_cast<Eigen::Index>(normal::kPieceWork / chunk_work)));
    const double work = std::min(triangle_work(n, p), 1e15);
    const Eigen::Index tasks = piece_ * std::max(1, groups_);
    threads_ = static_cast<int>(std::min<Eigen::Index>(
        tasks, team_size(static_cast<Eigen::Index>(work),
                         static_cast<Eigen::Index>(normal::kThreadWork))));
    partials_.resize(static_cast<std::size_t>(chunks_ * (pp + p)));
    buffers_.resize(static_cast<std::size_t>(threads_) * normal::kBlockCols *
                    normal::kWeightedStride);
}

namespace {

// Asks for the cache lines of a block of x ahead of its use, a few lines
// at each step of the work before it: the columns of a slab lie apart in
// memory, too many streams for the hardware's prefetcher to follow, and a
// whole block asked for at once would overrun the cache's queue of misses.
class Prefetcher {
public:
    // Columns [c0, c1), rows [r0, r0 + len), over about `steps` calls of
    // step().
    void aim(const double* x, Eigen::Index ldx, int c0, int c1,
             Eigen::Index r0, Eigen::Index len, Eigen::Index steps) {
        x_ = x + r0;
        ldx_ = ldx;
        col_ = c0;
        end_ = len > 0 ? c1 : c0;
        len_ = len;
        line_ = 0;
        const Eigen::Index lines = (c1 - c0) * ((len + 7) / 8);
        per_step_ = lines / std::max<Eigen::Index>(1, steps) + 1;
    }

    void step() {
#if defined(__GNUC__) || defined(__clang__)
        for (Eigen::Index k = 0; k < per_step_ && col_ < end_; ++k) {
            __builtin_prefetch(x_ + col_ * ldx_ + line_ * 8, 0, 2);
            if (++line_ * 8 >= len_) {
                line_ = 0;
                ++col_;
            }
        }
#endif
    }

private:
    const double* x_ = nullptr;
    Eigen::Index ldx_ = 0, len_ = 0, line_ = 0, per_step_ = 0;
    int col_ = 0, end_ = 0;
};

}  // namespace

// Column jj of chunk c's partial [b | A] is weighted column jj of the slab:
// w z for jj = 0, w x_(jj - 1) after it. Task (c, g) forms the columns
// [jj0, jj1) = [g, g + 1) * kBlockCols of that partial, from the rows i the
// triangle needs (i >= jj - 1). A slab's weighted block stays in cache for
// the whole task; the rows of A are taken a block of kBlockCols columns of
// x at a time, each reused by every panel of kMaxMJ weighted columns, and
// the next block is fetched while this one is in use. Entries above the
// diagonal that the blocks cover are formed too and never read.
void NormalKernel::task(const double* x, Eigen::Index ldx, const double* w,
                        const double* z, bool weighted, Eigen::Index c, int g,
                        double* buffer) {
    using normal::kBlockCols;
    using normal::kMaxMI;
    using normal::kMaxMJ;
    using normal::kSlabRows;
    using normal::kWeightedStride;
    const Eigen::Index p = p_;
    const int jj0 = g * kBlockCols, jj1 = std::min(p_ + 1, jj0 + kBlockCols);
    const int first_row = std::max(0, jj0 - 1);
    double* E = partials_.data() + c * p * (p + 1);
    for (int jj = jj0; jj < jj1; ++jj)
        std::fill(E + first_row + jj * p, E + p + jj * p, 0.0);
    const double* cols[kMaxMI];
    Prefetcher ahead;
    const Eigen::Index end = chunk_start(c + 1);
    for (Eigen::Index s0 = chunk_start(c); s0 < end; s0 += kSlabRows) {
        const Eigen::Index rows = std::min(kSlabRows, end - s0);
        // The slab after this one: in this chunk, or the next chunk's first,
        // which this thread is likely to take next.
        const Eigen::Index following = c + 1 < chunks_ ? chunk_start(c + 2) : end;
        const Eigen::Index next = std::min(kSlabRows, following - s0 - rows);
        for (int jj = jj0; jj < jj1; ++jj) {
            double* to = buffer + (jj - jj0) * kWeightedStride;
            if (jj == 0 && weighted)
                std::copy(z + s0, z + s0 + rows, to);
            else
                kernels_->weigh(w + s0, jj == 0 ? z + s0 : x + (jj - 1) * ldx + s0,
                                rows, to);
        }
        for (int i0 = first_row; i0 < p_; i0 += kBlockCols) {
            const int i1 = std::min(p_, i0 + kBlockCols);
            // The next block of x, or the first of the next slab.
            const Eigen::Index steps =
                ((jj1 - jj0 + kMaxMJ - 1) / kMaxMJ) * ((i1 - i0 + kMaxMI - 1) / kMaxMI);
            if (i1 < p_)
                ahead.aim(x, ldx, i1, std::min(p_, i1 + kBlockCols), s0, rows, steps);
            else
                ahead.aim(x, ldx, first_row, std::min(p_, first_row + kBlockCols),
                          s0 + rows, next, steps);
            for (int pj = jj0; pj < jj1; pj += kMaxMJ) {
                const int mj = std::min(kMaxMJ, jj1 - pj);
                for (int i = std::max(i0, pj - 1); i < i1; i += kMaxMI) {
                    const int mi = std::min(kMaxMI, i1 - i);
                    for (int a = 0; a < mi; ++a) cols[a] = x + (i + a) * ldx + s0;
                    ahead.step();
                    kernels_->block[mi - 1][mj - 1](
                        cols, buffer + (pj - jj0) * kWeightedStride, kWeightedStride, rows,
                        E + i + pj * p, p);
                }
            }
        }
    }
}

void NormalKernel::accumulate(const double* x, Eigen::Index ldx,
                              const double* w, const double* z,
                              Eigen::Index c0, Eigen::Index c1, bool weighted) {
    const Eigen::Index k = c1 - c0;
    const Eigen::Index tasks = k * groups_;
    double* buffers = buffers_.data();
    const Eigen::Index stride = normal::kBlockCols * normal::kWeightedStride;
    // The blocks of the widest part of the triangle first, so that the small
    // ones fill in at the end; which thread takes a task changes no result.
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(threads_) if (threads_ > 1)
#endif
    for (Eigen::Index t = 0; t < tasks; ++t) {
        const int g = static_cast<int>(t / k);
        task(x, ldx, w, z, weighted, c0 + t % k, g, buffers + omp_get_thread_num() * stride);
    }
}

void NormalKernel::reduce(double* A, Eigen::Index lda, double* b) {
    const Eigen::Index p = p_, size = p * (p + 1);
    const double* E = partials_.data();
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads_) if (threads_ > 1)
#endif
    for (Eigen::Index j = -1; j < p; ++j) {
        const Eigen::Index from = std::max<Eigen::Index>(j, 0), col = (j + 1) * p;
        for (Eigen::Index i = from; i < p; ++i) {
            double s = E[col + i];
            for (Eigen::Index c = 1; c < chunks_; ++c) s += E[c * size + col + i];
            if (j < 0) {
                b[i] = s;
            } else {
                A[i + j * lda] = s;
                A[j + i * lda] = s;
            }
        }
    }
}

}  // namespace velto
