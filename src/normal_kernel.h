// The normal equations of a weighted least-squares step, A = X' W X and
// b = X' W z, for a dense column-major design read in place, at the speed of
// the machine's vector unit.
//
// Rows are cut into chunks, fixed by n and p alone; each chunk gets its own
// partial A and b, and the partials are summed in chunk order, so no result
// depends on the number of threads. Within a chunk the rows are taken a slab
// at a time (kept in cache) and A is built in blocks of MI x MJ entries whose
// sums stay in registers (a register-blocked micro-kernel). The micro-kernels
// exist twice, in portable C++ and compiled for AVX2/FMA
// (normal_kernel_avx2.cpp); the second is taken when the CPU has both
// features, unless VELTO_KERNEL=portable is set. The two round differently
// (fused multiply-adds, four lanes instead of two), so their results, and
// those of different CPUs, may differ in the last bits; on one machine and
// path they are identical for every thread count.
#ifndef VELTO_NORMAL_KERNEL_H
#define VELTO_NORMAL_KERNEL_H

#include "eigen.h"

#include <cstddef>
#include <vector>

// The AVX2 micro-kernels are compiled where the compiler takes x86 target
// attributes and can ask the CPU for its features.
#if (defined(__GNUC__) || defined(__clang__)) && \
    (defined(__x86_64__) || defined(__i386__))
#define VELTO_AVX2_KERNELS 1
#endif

namespace velto {
namespace normal {

// Rows a slab holds; a multiple of every path's lane count. The weighted
// columns of a slab lie kWeightedStride apart: a whole number of pages
// would put them all in one set of the first-level cache.
constexpr Eigen::Index kSlabRows = 512;
constexpr Eigen::Index kWeightedStride = kSlabRows + 8;
// Columns of [b | A] one task forms, and of x it reads at a time: 64 columns
// of a slab, 256 KB, stay in a core's second-level cache.
constexpr int kBlockCols = 64;
// A chunk has at least this many rows; there are at most kMaxChunks chunks,
// and their partial A's hold at most kPartialBudget doubles together.
constexpr Eigen::Index kMinChunkRows = 512;
constexpr Eigen::Index kMaxChunks = 128;
constexpr Eigen::Index kPartialBudget = Eigen::Index(1) << 21;
// Multiply-adds a thread should have before a second one joins, and
// between two calls of the caller's hook (about 0.1 s on one core at AVX2
// speed: a piece must hold enough tasks to keep every thread busy).
constexpr double kThreadWork = 1 << 20;
constexpr double kPieceWork = 2147483648.0;

// The largest micro-kernel block: MI columns of X against MJ weighted ones.
constexpr int kMaxMI = 3;
constexpr int kMaxMJ = 4;

// out[a + b * ld] += sum over rows r of x[a][r] * wx[r + b * ldw], for
// a < MI, b < MJ. x holds MI column pointers.
typedef void (*BlockFn)(const double* const* x, const double* wx,
                        Eigen::Index ldw, Eigen::Index rows, double* out,
                        Eigen::Index ld);

// to[r] = w[r] * v[r] for r < rows.
typedef void (*WeighFn)(const double* w, const double* v, Eigen::Index rows,
                        double* to);

// out[r] = sum over j < p of x[r + j * ldx] * beta[j] for r < rows, the
// columns added in order (0 where p is 0): a row's value is the same in any
// block of rows.
typedef void (*ProductFn)(const double* x, Eigen::Index ldx, Eigen::Index rows, int p,
                          const double* beta, double* out);

// Rows of out a product keeps in the first-level cache while the columns of
// x pass over them.
constexpr Eigen::Index kProductRows = 1024;

struct Kernels {
    BlockFn block[kMaxMI][kMaxMJ];  // [MI - 1][MJ - 1]
    WeighFn weigh;
    ProductFn product;
    const char* name;
};

const Kernels& portable_kernels();
// False where the AVX2 kernels were not compiled or the CPU lacks AVX2 or FMA.
bool avx2_available();
const Kernels& avx2_kernels();

// The path a new Equations takes: "avx2" when available, unless the
// environment sets VELTO_KERNEL=portable.
const Kernels& chosen_kernels();

}  // namespace normal

// Forms A and b for an n x p design, step after step. The work space (the
// chunks' partials and each thread's slab buffers) is allocated once, at
// construction; form() allocates nothing, so an object made once per fit
// serves every IRLS step.
//
// form() takes the chunks a piece at a time, a fixed amount of work per
// piece set by n and p, one parallel region per piece, and calls the
// caller's hook on the calling thread after each piece but the last: an
// engine checks for interrupts there (the hook may throw; the object stays
// usable). accumulate() and reduce() are the same steps for a caller that
// drives the pieces itself.
class NormalKernel {
public:
    NormalKernel(Eigen::Index n, int p);
    NormalKernel(const NormalKernel&) = delete;
    NormalKernel& operator=(const NormalKernel&) = delete;

    Eigen::Index rows() const { return n_; }
    int cols() const { return p_; }
    Eigen::Index chunks() const { return chunks_; }
    // Chunks per piece of form().
    Eigen::Index piece() const { return piece_; }
    const char* path() const { return kernels_->name; }

    // x: n x p, column-major, leading dimension ldx >= n; w and z: n each.
    // A (p x p, leading dimension lda) gets both triangles; b gets p values.
    // NaN and infinite inputs propagate into the entries they touch, as in
    // crossprod (a zero weight times an infinite x or z is NaN).
    template <typename Hook>
    void form(const double* x, Eigen::Index ldx, const double* w,
              const double* z, double* A, Eigen::Index lda, double* b,
              Hook hook) {
        for (Eigen::Index c0 = 0; c0 < chunks_; c0 += piece_) {
            if (c0 > 0) hook();
            accumulate(x, ldx, w, z, c0, std::min(chunks_, c0 + piece_));
        }
        reduce(A, lda, b);
    }

    void form(const double* x, Eigen::Index ldx, const double* w,
              const double* z, double* A, Eigen::Index lda, double* b) {
        form(x, ldx, w, z, A, lda, b, [] {});
    }

    // As form(), with b = X' v for a v the caller has weighted already: a
    // Newton step's right-hand side is weighted otherwise than its A.
    template <typename Hook>
    void form_weighted(const double* x, Eigen::Index ldx, const double* w,
                       const double* v, double* A, Eigen::Index lda, double* b,
                       Hook hook) {
        for (Eigen::Index c0 = 0; c0 < chunks_; c0 += piece_) {
            if (c0 > 0) hook();
            accumulate(x, ldx, w, v, c0, std::min(chunks_, c0 + piece_), true);
        }
        reduce(A, lda, b);
    }

    // Forms the partials of chunks [c0, c1); b's column from z weighted by
    // w, or from z itself if weighted.
    void accumulate(const double* x, Eigen::Index ldx, const double* w,
                    const double* z, Eigen::Index c0, Eigen::Index c1,
                    bool weighted = false);
    // Sums every chunk's partial in chunk order into A (both triangles) and b.
    void reduce(double* A, Eigen::Index lda, double* b);

private:
    Eigen::Index chunk_start(Eigen::Index c) const { return n_ * c / chunks_; }
    void task(const double* x, Eigen::Index ldx, const double* w,
              const double* z, bool weighted, Eigen::Index c, int g,
              double* buffer);

    Eigen::Index n_;
    int p_;
    Eigen::Index chunks_;  // row chunks, fixed by n and p
    int groups_;           // blocks of kBlockCols columns of [b | A]; a task is (chunk, block)
    Eigen::Index piece_;
    int threads_;
    const normal::Kernels* kernels_;
    // Chunk c's partial [b | A], a p x (p + 1) matrix at c * p * (p + 1)
    // (the lower triangle of A used).
    std::vector<double> partials_;
    // Each thread's slab buffer: a block of kBlockCols weighted columns.
    std::vector<double> buffers_;
};

}  // namespace velto

#endif
