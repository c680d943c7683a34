// What every velto-owned parallel region shares: the team it runs on, the
// layout of the per-thread work space allocated before it, the record of a
// failure inside it (which no exception may leave), and the cuts of work
// fixed by the problem's size alone, so that no result depends on the
// number of threads.
#ifndef VELTO_THREADS_H
#define VELTO_THREADS_H

#include <algorithm>
#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#else
inline int omp_get_max_threads() { return 1; }
inline int omp_get_thread_num() { return 0; }
#endif

namespace velto {

// True in a process forked from the one that loaded velto (set by the fork
// handler registered at load, init.cpp). OpenMP's threads do not survive a
// fork, and a child's next team would wait for them forever, so a forked
// child runs every region on its own thread: the workers of mclapply or a
// multicore plan give the parallelism there, not the threads.
bool in_forked_child();

// The team for a velto-owned parallel region over `items` units of work of
// which each thread should get at least `grain`: capped by the runtime's
// settings, one thread for small work and in a forked child. It depends on
// its arguments and the runtime's settings only, so every call site agrees.
// (The screenings' regions keep the runtime's default team.)
inline int team_size(std::ptrdiff_t items, std::ptrdiff_t grain = 1) {
#ifdef _OPENMP
    if (in_forked_child()) return 1;
    const std::ptrdiff_t cap = std::min(omp_get_max_threads(), omp_get_thread_limit());
    const std::ptrdiff_t share = items / std::max<std::ptrdiff_t>(1, grain);
    return static_cast<int>(std::max<std::ptrdiff_t>(1, std::min(cap, share)));
#else
    (void)items;
    (void)grain;
    return 1;
#endif
}

// Per-thread work vectors live in one matrix allocated on the calling thread,
// so an allocation failure throws there instead of inside a parallel region.
// Each thread's column is padded to whole cache lines.
inline std::ptrdiff_t padded_rows(int n) {
    return (static_cast<std::ptrdiff_t>(n) + 7) / 8 * 8;
}

// Records a failure inside a parallel region, which no exception may leave;
// only an allocation inside a product can fail there.
inline void flag(bool& failed) {
#ifdef _OPENMP
#pragma omp atomic write
#endif
    failed = true;
}

// A design is cut into row blocks: at most kBlocks, of at least kBlockRows
// rows, fixed by n alone. It is weighted a slab of kSlabRows rows at a time,
// small enough to stay in cache between being written and read.
constexpr int kBlocks = 64;
constexpr int kBlockRows = 2048;
constexpr int kSlabRows = 1024;
// The work (multiply-adds) between two looks for an interrupt or an expired
// time limit in a long product: tens of milliseconds on one core.
constexpr std::ptrdiff_t kPollWork = std::ptrdiff_t(1) << 26;

}  // namespace velto

#endif
