// The final QR: dqrdc2's Householder QR with limited pivoting, reflectors
// gathered in blocks. A column is brought up to date with the block's
// reflectors only when its turn comes (left-looking inside the block), so its
// remaining norm, which decides glm's pivoting, is known exactly then; the
// columns after a full block take it at once (right-looking), a slab of rows
// at a time, in pieces of columns the threads share.
#include "final_qr.h"

#include "normal_kernel.h"
#include "threads.h"

#include <cmath>
#include <cstring>

#ifdef VELTO_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace velto {
namespace qr {
namespace {

typedef Eigen::Index Index;

// Rows of a slab: a block's reflectors and a piece's columns over one slab
// stay in the core's cache between the two products that read them.
constexpr Index kSlab = 1024;
// At most this many reflectors in a block (and in the kernels' groups).
constexpr int kMaxBlock = 32;
constexpr int kGroup = 4;

// out[i + j ldo] += sum_r y[i][r] a[j][r] for i < MB reflectors and j < NB
// columns over len rows; and a[j][r] -= sum_i y[i][r] c[i + j ldc] for all m
// reflectors of a block, i in order, for j < NB columns.
typedef void (*DotsFn)(const double* const*, const double* const*, Index, double*, Index);
typedef void (*UpdateFn)(const double* const*, int, double* const*, Index, const double*,
                         Index);

// Column tiles of the two kernels: three columns share each reflector's load
// in the sums, four share it in the update, whose row strip stays in
// registers across the block.
constexpr int kDotsCols = 3;
constexpr int kUpdateCols = 4;

struct Kernels {
    DotsFn dots[kGroup][kDotsCols];
    UpdateFn update[kUpdateCols];
};

template <int MB, int NB>
void dots_portable(const double* const* y, const double* const* a, Index len, double* out,
                   Index ldo) {
    double s[MB][NB] = {};
    for (Index r = 0; r < len; ++r)
        for (int i = 0; i < MB; ++i)
            for (int j = 0; j < NB; ++j) s[i][j] += y[i][r] * a[j][r];
    for (int i = 0; i < MB; ++i)
        for (int j = 0; j < NB; ++j) out[i + j * ldo] += s[i][j];
}

template <int NB>
void update_portable(const double* const* y, int m, double* const* a, Index len,
                     const double* c, Index ldc) {
    for (Index r = 0; r < len; ++r)
        for (int j = 0; j < NB; ++j) {
            double v = a[j][r];
            for (int i = 0; i < m; ++i) v -= y[i][r] * c[i + j * ldc];
            a[j][r] = v;
        }
}

#ifdef VELTO_AVX2_KERNELS
#define VELTO_AVX2 __attribute__((target("avx2,fma")))

VELTO_AVX2 inline __m256i tail_mask(Index left) {
    return _mm256_setr_epi64x(left > 0 ? -1 : 0, left > 1 ? -1 : 0, left > 2 ? -1 : 0, 0);
}

template <int MB, int NB>
VELTO_AVX2 void dots_avx2(const double* const* y, const double* const* a, Index len,
                          double* out, Index ldo) {
    __m256d s[MB][NB];
#pragma GCC unroll 4
    for (int i = 0; i < MB; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) s[i][j] = _mm256_setzero_pd();
    Index r = 0;
    for (; r + 4 <= len; r += 4) {
        __m256d av[NB];
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) av[j] = _mm256_loadu_pd(a[j] + r);
#pragma GCC unroll 4
        for (int i = 0; i < MB; ++i) {
            const __m256d yv = _mm256_loadu_pd(y[i] + r);
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j) s[i][j] = _mm256_fmadd_pd(yv, av[j], s[i][j]);
        }
    }
    if (r < len) {
        const __m256i mask = tail_mask(len - r);
        __m256d av[NB];
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) av[j] = _mm256_maskload_pd(a[j] + r, mask);
#pragma GCC unroll 4
        for (int i = 0; i < MB; ++i) {
            const __m256d yv = _mm256_maskload_pd(y[i] + r, mask);
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j) s[i][j] = _mm256_fmadd_pd(yv, av[j], s[i][j]);
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < MB; ++i)
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) {
            __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s[i][j]),
                                   _mm256_extractf128_pd(s[i][j], 1));
            h = _mm_add_sd(h, _mm_unpackhi_pd(h, h));
            out[i + j * ldo] += _mm_cvtsd_f64(h);
        }
}

// Eight rows of the NB columns in registers while every reflector of the
// block passes over them: each element takes the block's multiply-adds in
// reflector order, as the portable loop does, in one load and one store.
template <int NB>
VELTO_AVX2 void update_avx2(const double* const* y, int m, double* const* a, Index len,
                            const double* c, Index ldc) {
    Index r = 0;
    for (; r + 8 <= len; r += 8) {
        __m256d lo[NB], hi[NB];
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) {
            lo[j] = _mm256_loadu_pd(a[j] + r);
            hi[j] = _mm256_loadu_pd(a[j] + r + 4);
        }
        for (int i = 0; i < m; ++i) {
            const __m256d y0 = _mm256_loadu_pd(y[i] + r), y1 = _mm256_loadu_pd(y[i] + r + 4);
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j) {
                const __m256d cv = _mm256_broadcast_sd(c + i + j * ldc);
                lo[j] = _mm256_fnmadd_pd(y0, cv, lo[j]);
                hi[j] = _mm256_fnmadd_pd(y1, cv, hi[j]);
            }
        }
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) {
            _mm256_storeu_pd(a[j] + r, lo[j]);
            _mm256_storeu_pd(a[j] + r + 4, hi[j]);
        }
    }
    for (; r < len; r += 4) {
        const __m256i mask = len - r >= 4 ? _mm256_set1_epi64x(-1) : tail_mask(len - r);
        __m256d av[NB];
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) av[j] = _mm256_maskload_pd(a[j] + r, mask);
        for (int i = 0; i < m; ++i) {
            const __m256d yv = _mm256_maskload_pd(y[i] + r, mask);
#pragma GCC unroll 4
            for (int j = 0; j < NB; ++j)
                av[j] = _mm256_fnmadd_pd(yv, _mm256_broadcast_sd(c + i + j * ldc), av[j]);
        }
#pragma GCC unroll 4
        for (int j = 0; j < NB; ++j) _mm256_maskstore_pd(a[j] + r, mask, av[j]);
    }
}
#endif

template <int MB, int NB, bool Wide>
void fill_dots(Kernels& k) {
#ifdef VELTO_AVX2_KERNELS
    if (Wide) {
        k.dots[MB - 1][NB - 1] = dots_avx2<MB, NB>;
        return;
    }
#endif
    k.dots[MB - 1][NB - 1] = dots_portable<MB, NB>;
}

template <int NB, bool Wide>
void fill_update(Kernels& k) {
#ifdef VELTO_AVX2_KERNELS
    if (Wide) {
        k.update[NB - 1] = update_avx2<NB>;
        return;
    }
#endif
    k.update[NB - 1] = update_portable<NB>;
}

template <bool Wide>
Kernels make_kernels() {
    Kernels k;
    fill_dots<1, 1, Wide>(k); fill_dots<1, 2, Wide>(k); fill_dots<1, 3, Wide>(k);
    fill_dots<2, 1, Wide>(k); fill_dots<2, 2, Wide>(k); fill_dots<2, 3, Wide>(k);
    fill_dots<3, 1, Wide>(k); fill_dots<3, 2, Wide>(k); fill_dots<3, 3, Wide>(k);
    fill_dots<4, 1, Wide>(k); fill_dots<4, 2, Wide>(k); fill_dots<4, 3, Wide>(k);
    fill_update<1, Wide>(k); fill_update<2, Wide>(k);
    fill_update<3, Wide>(k); fill_update<4, Wide>(k);
    return k;
}

// The normal-equations kernel's choice (the CPU's features and
// VELTO_KERNEL=portable) holds for the QR too.
const Kernels& chosen_kernels() {
    static const Kernels portable = make_kernels<false>();
#ifdef VELTO_AVX2_KERNELS
    static const Kernels wide = make_kernels<true>();
    if (std::strcmp(normal::chosen_kernels().name, "avx2") == 0) return wide;
#endif
    return portable;
}


// Reflectors in a block, and in the groups a block is made of: the columns
// of a group take the block's earlier reflectors together, each column the
// group's own one at a time.
int block_width(Index p) {
    return static_cast<int>(
        std::min<Index>(kMaxBlock, std::max<Index>(kGroup, kGroup * ((p + 8) / 16))));
}

class Factor {
public:
    Factor(Eigen::Map<Eigen::MatrixXd>& qr, Output& qraux, Output& effects, int* pivot,
           double tol, const std::function<void()>& poll)
        : rows_(qr.rows()), p_(qr.cols()), a_(qr.data()), qraux_(qraux),
          effects_(effects), pivot_(pivot), tol_(tol), poll_(poll),
          k_(chosen_kernels()), b_(block_width(p_)), norm0_(p_), scale_(p_),
          reflected_(std::min(rows_, p_), 0), ytop_(b_ * b_), t_(b_ * b_),
          w_(b_ * (p_ + 1)), c_(b_ * b_), targets_(p_ + 1) {}

    int run();
    // Sets the columns' original norms once qr holds sqrt(w) X.
    void original_norms(Index j) {
        norm0_[j] = std::sqrt(sumsq(col(j), rows_));
        scale_[j] = norm0_[j] == 0 ? 1 : norm0_[j];
    }

private:
    double* col(Index j) const { return a_ + j * rows_; }
    double& ytop(Index r, Index c) { return ytop_[r + c * b_]; }
    double& t(Index r, Index c) { return t_[r + c * b_]; }

    double sumsq(const double* v, Index len) const {
        double s = 0;
        if (len > 0) k_.dots[0][0](&v, &v, len, &s, 1);
        return s;
    }
    double estimate(Index j, Index l);
    void apply(Index off, Index m, Index first, Index last, bool with_effects);
    void apply_piece(Index off, Index m, Index j0, Index j1);
    void close_group();
    void flush(Index first, bool with_effects);
    bool reflect(Index l);
    void rotate(Index l, Index s);
    void swap_columns(Index i, Index j);

    const Index rows_, p_;
    double* const a_;
    Output& qraux_;
    Output& effects_;
    int* const pivot_;
    const double tol_;
    const std::function<void()>& poll_;
    const Kernels& k_;
    const int b_;
    std::vector<double> norm0_, scale_;
    std::vector<char> reflected_;
    // The pending block: reflectors k0_ .. k0_ + m_ - 1, the top m x m of
    // their vectors (zeros above the diagonal, u's first element on it) and
    // their triangular factor T, Q = I - U T U'. Its last group starts at
    // reflector g0_, and its columns end before g1_; T's part above the
    // group is completed when the group closes.
    Index k0_ = 0, m_ = 0, g0_ = 0, g1_ = 0;
    bool group_open_ = false;
    std::vector<double> ytop_, t_, w_, c_;
    std::vector<double*> targets_;
    double work_ = 0;
};

// dqrdc2's running norm of column j before step l: its original norm,
// downdated by each earlier reflection's entry in its row, and recomputed
// where the downdate cancels. Rows above l are final, and a reflection
// leaves the norm of the rows below it unchanged, so the recomputed norm
// after step l' is that of rows l' + 1 .. l - 1 and of the column below l.
double Factor::estimate(Index j, Index l) {
    const double* v = col(j);
    double q = norm0_[j], below = -1;
    for (Index s = 0; s < l; ++s) {
        if (!reflected_[s] || q == 0) continue;
        const double ratio = std::fabs(v[s]) / q;
        const double tt = std::max(1.0 - ratio * ratio, 0.0);
        if (std::fabs(tt) < 1e-6) {
            if (below < 0) below = sumsq(v + l, rows_ - l);
            double ss = below;
            for (Index i = s + 1; i < l; ++i) ss += v[i] * v[i];
            q = std::sqrt(ss);
        } else {
            q *= std::sqrt(tt);
        }
    }
    return q;
}

// Applies Q' of the block's reflectors off .. off + m - 1 to the target
// columns j0 .. j1 - 1: W = U' A, W = T' W, A -= U W, over the reflectors'
// top rows and then a slab of rows at a time.
void Factor::apply_piece(Index off, Index m, Index j0, Index j1) {
    const Index k0 = k0_ + off, b = b_;
    const double* yt = ytop_.data() + off + off * b;
    const double* tt = t_.data() + off + off * b;
    double* w = w_.data();
    for (Index j = j0; j < j1; ++j) {
        const double* v = targets_[j] + k0;
        for (Index i = 0; i < m; ++i) {
            double s = 0;
            for (Index r = i; r < m; ++r) s += yt[r + i * b] * v[r];
            w[i + j * b] = s;
        }
    }
    const double* y[kGroup];
    for (Index s0 = k0 + m; s0 < rows_; s0 += kSlab) {
        const Index len = std::min(kSlab, rows_ - s0);
        for (Index j = j0; j < j1; j += kDotsCols) {
            const int nb = static_cast<int>(std::min<Index>(kDotsCols, j1 - j));
            const double* av[kDotsCols];
            for (int g = 0; g < nb; ++g) av[g] = targets_[j + g] + s0;
            for (Index i = 0; i < m; i += kGroup) {
                const int mb = static_cast<int>(std::min<Index>(kGroup, m - i));
                for (int g = 0; g < mb; ++g) y[g] = col(k0 + i + g) + s0;
                k_.dots[mb - 1][nb - 1](y, av, len, w + i + j * b, b);
            }
        }
    }
    for (Index j = j0; j < j1; ++j) {
        double* wj = w + j * b;
        for (Index i = m - 1; i >= 0; --i) {
            double s = 0;
            for (Index r = 0; r <= i; ++r) s += tt[r + i * b] * wj[r];
            wj[i] = s;
        }
        double* v = targets_[j] + k0;
        for (Index r = 0; r < m; ++r) {
            double s = 0;
            for (Index i = 0; i <= r; ++i) s += yt[r + i * b] * wj[i];
            v[r] -= s;
        }
    }
    const double* u[kMaxBlock];
    for (Index s0 = k0 + m; s0 < rows_; s0 += kSlab) {
        const Index len = std::min(kSlab, rows_ - s0);
        for (Index i = 0; i < m; ++i) u[i] = col(k0 + i) + s0;
        for (Index j = j0; j < j1; j += kUpdateCols) {
            const int nb = static_cast<int>(std::min<Index>(kUpdateCols, j1 - j));
            double* av[kUpdateCols];
            for (int g = 0; g < nb; ++g) av[g] = targets_[j + g] + s0;
            k_.update[nb - 1](u, static_cast<int>(m), av, len, w + j * b, b);
        }
    }
}

// The block's reflectors off .. off + m - 1 applied to columns first ..
// last - 1 (and the effects). Each column's update is its own arithmetic,
// whichever thread runs it; the pieces' width is fixed by p.
void Factor::apply(Index off, Index m, Index first, Index last, bool with_effects) {
    if (m == 0) return;
    Index nt = 0;
    for (Index j = first; j < last; ++j) targets_[nt++] = col(j);
    if (with_effects) targets_[nt++] = effects_.data();
    if (nt == 0) return;
    // A piece's columns share each slab of the reflectors, so the team
    // takes as few pieces as keep it busy.
    const double work =
        static_cast<double>(rows_ - k0_ - off) * static_cast<double>(m) * static_cast<double>(nt) * 4;
    const int team = static_cast<int>(std::min<Index>(
        team_size(static_cast<Index>(work), Index(1) << 20), (nt + 1) / 2));
    const Index piece = 2 * ((nt + 2 * team - 1) / (2 * team));
    const Index pieces = (nt + piece - 1) / piece;
#ifdef _OPENMP
#pragma omp parallel for schedule(dynamic) num_threads(team) if (team > 1)
#endif
    for (Index q = 0; q < pieces; ++q)
        apply_piece(off, m, q * piece, std::min(nt, (q + 1) * piece));
    work_ += work;
    if (poll_ && work_ > static_cast<double>(kPollWork)) {
        work_ = 0;
        poll_();
    }
}

// Completes T's columns of the last group: T12 = -T11 (U1' U2) T22, with
// U1 the block's reflectors before the group, U2 the group's.
void Factor::close_group() {
    if (!group_open_) return;
    group_open_ = false;
    const Index o = g0_ - k0_, mg = m_ - o, b = b_;
    if (o == 0 || mg == 0) return;
    double* c = c_.data();
    // Rows of the block's top, where ytop holds both; the rest in place.
    for (Index i = 0; i < mg; ++i)
        for (Index r = 0; r < o; ++r) {
            double s = 0;
            for (Index q = o + i; q < m_; ++q) s += ytop(q, r) * ytop(q, o + i);
            c[r + i * b] = s;
        }
    const Index s0 = k0_ + m_;
    if (s0 < rows_) {
        const double* y[kGroup];
        for (Index i = 0; i < mg; i += 2) {
            const int nb = static_cast<int>(std::min<Index>(2, mg - i));
            const double* av[2] = {col(g0_ + i) + s0, nb > 1 ? col(g0_ + i + 1) + s0 : nullptr};
            for (Index r = 0; r < o; r += kGroup) {
                const int mb = static_cast<int>(std::min<Index>(kGroup, o - r));
                for (int g = 0; g < mb; ++g) y[g] = col(k0_ + r + g) + s0;
                k_.dots[mb - 1][nb - 1](y, av, rows_ - s0, c + r + i * b, b);
            }
        }
    }
    // c = C T22, then T12 = -T11 c.
    for (Index r = 0; r < o; ++r)
        for (Index i = mg - 1; i >= 0; --i) {
            double s = 0;
            for (Index q = 0; q <= i; ++q) s += c[r + q * b] * t(o + q, o + i);
            c[r + i * b] = s;
        }
    for (Index i = 0; i < mg; ++i)
        for (Index r = 0; r < o; ++r) {
            double s = 0;
            for (Index q = r; q < o; ++q) s += t(r, q) * c[q + i * b];
            t(r, o + i) = -s;
        }
}

// Ends the pending block: the group's columns from first on take the
// group's reflectors, the columns after the group (and the effects) all.
void Factor::flush(Index first, bool with_effects) {
    close_group();
    const Index o = g0_ - k0_;
    if (first < g1_) apply(o, m_ - o, first, g1_, false);
    apply(0, m_, std::max(first, g1_), p_, with_effects);
    m_ = 0;
    k0_ = g0_ = g1_ = first;
}

// dqrdc2's step l on the (up to date) column l: the reflector that zeroes
// it below the diagonal, stored as LINPACK stores it. False where dqrdc2
// takes no step (the last row, or nothing below the diagonal).
bool Factor::reflect(Index l) {
    double* v = col(l);
    double nrm = std::sqrt(sumsq(v + l, rows_ - l));
    if (l == rows_ - 1 || nrm == 0) return false;
    if (v[l] != 0) nrm = std::copysign(nrm, v[l]);
    const double inv = 1.0 / nrm;
    for (Index r = l; r < rows_; ++r) v[r] *= inv;
    v[l] += 1.0;
    const double u1 = v[l];
    qraux_[l] = u1;
    v[l] = -nrm;
    const Index m = m_, o = g0_ - k0_;
    ytop(m, m) = u1;
    for (Index r = 0; r < m; ++r) ytop(r, m) = 0;
    for (Index r = m + 1; r < b_ && k0_ + r < rows_; ++r) ytop(r, m) = v[k0_ + r];
    // T's new column within the group: -tau T U' u, with tau = 1 / u1.
    t(m, m) = 1.0 / u1;
    if (m > o) {
        double dots[kMaxBlock];
        for (Index c = o; c < m; ++c) dots[c] = ytop(m, c) * u1;
        const Index s0 = l + 1, len = rows_ - s0;
        const double* y[kGroup];
        const double* av[1] = {v + s0};
        for (Index i = o; i < m; i += kGroup) {
            const int mb = static_cast<int>(std::min<Index>(kGroup, m - i));
            for (int g = 0; g < mb; ++g) y[g] = col(k0_ + i + g) + s0;
            if (len > 0) k_.dots[mb - 1][0](y, av, len, dots + i, 1);
        }
        for (Index r = o; r < m; ++r) {
            double s = 0;
            for (Index c = r; c < m; ++c) s += t(r, c) * dots[c];
            t(r, m) = -t(m, m) * s;
        }
    }
    ++m_;
    return true;
}

void Factor::swap_columns(Index i, Index j) {
    std::swap_ranges(col(i), col(i) + rows_, col(j));
    std::swap(pivot_[i], pivot_[j]);
    std::swap(norm0_[i], norm0_[j]);
    std::swap(scale_[i], scale_[j]);
}

// Columns l .. p - 1 turned left by s, by three reversals in place.
void Factor::rotate(Index l, Index s) {
    auto reverse = [this](Index i, Index j) {
        for (--j; i < j; ++i, --j) swap_columns(i, j);
    };
    reverse(l, l + s);
    reverse(l + s, p_);
    reverse(l, p_);
}

int Factor::run() {
    const Index steps = std::min(rows_, p_);
    Index limit = p_;
    for (Index l = 0; l < steps; ++l) {
        // Reflectors past the rank never reach the effects (dqrsl's k), so
        // they start a block of their own.
        if (l == limit && m_ > 0) flush(l, true);
        if (l == g1_) {
            // A new group: its columns take the block's reflectors so far.
            close_group();
            g0_ = l;
            g1_ = std::min(p_, l + kGroup);
            group_open_ = true;
            apply(0, m_, l, g1_, false);
        }
        apply(g0_ - k0_, l - g0_, l, l + 1, false);
        if (l < limit && estimate(l, l) < scale_[l] * tol_) {
            // dqrdc2 cycles negligible columns to the end until one is not:
            // one turn of the columns from l on, once all are up to date.
            flush(l + 1, true);
            Index j = l;
            while (j < limit && estimate(j, l) < scale_[j] * tol_) ++j;
            const Index s = j - l;
            if (s % (p_ - l) != 0) rotate(l, s);
            limit -= s;
            k0_ = g0_ = g1_ = l;
            group_open_ = true;
            g1_ = l + 1;
        }
        if (!reflect(l)) {
            qraux_[l] = estimate(l, l);
            flush(l + 1, l < limit);
            continue;
        }
        reflected_[l] = 1;
        if (m_ == b_ || l + 1 == steps) flush(l + 1, l < limit);
    }
    for (Index j = steps; j < p_; ++j) qraux_[j] = estimate(j, steps);
    return static_cast<int>(std::min(limit, rows_));
}

}  // namespace

void final_qr(const Design& x, const Column& w, const Column& z, const int* good,
              int* pivot, double tol, Eigen::Map<Eigen::MatrixXd> qr, Output qraux,
              Output effects, int& rank, const std::function<void()>& poll) {
    const Index n = x.rows(), p = x.cols(), rows = qr.rows();
    rank = 0;
    qraux.setZero();
    if (rows == 0 || p == 0) return;
    Eigen::VectorXd root(rows);
    for (Index i = 0, r = 0; i < n; ++i) {
        if (!good[i]) continue;
        root[r] = std::sqrt(w[i]);
        effects[r] = root[r] * z[i];
        ++r;
    }
    Factor factor(qr, qraux, effects, pivot, tol, poll);
    const int threads = team_size(p * n, 1 << 16);
    (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
    for (Index k = 0; k < p; ++k) {
        const auto c = x.col(pivot[k] - 1);
        // Every row used (the usual case): one vectorised product, no test.
        if (rows == n) {
            qr.col(k) = root.cwiseProduct(c);
        } else {
            for (Index i = 0, r = 0; i < n; ++i)
                if (good[i]) { qr(r, k) = root[r] * c[i]; ++r; }
        }
        factor.original_norms(k);
    }
    rank = factor.run();
}

}  // namespace qr
}  // namespace velto
