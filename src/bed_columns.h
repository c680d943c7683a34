// The variants of a PLINK 1 binary genotype file (.bed, SNP-major) as
// columns of allele counts, read where they lie by positional reads.
//
//   velto::BedColumns bed(path, samples, variants, rows, n, flip, threads);
//   const double* gj = bed.column(j, buffer);  // n doubles: 0, 1, 2 or NA
//   ...                                        // after the parallel region:
//   bed.check();                               // a failed read, as an exception
//
// A variant is ceil(samples / 4) bytes after the 3-byte header, four samples
// a byte from the low bits up: 00 two copies of the .bim's fifth-column
// allele, 10 one, 11 none, 01 missing. A column counts that allele, or, where
// flip[j] is set, the other one. column() reads the variant's bytes into the
// calling thread's scratch area and decodes them through a table of four
// counts per byte; it allocates nothing, calls no R API and throws nothing.
// A failed read fills the buffer with NaN and is remembered for check().
// The file is opened, read and its failures recorded as a backing file's
// (columns.h), under the name "PLINK file".
#ifndef VELTO_BED_COLUMNS_H
#define VELTO_BED_COLUMNS_H

#include "columns.h"

#include <R_ext/Arith.h>  // NA_REAL, R_NaN

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace velto {

class BedColumns {
public:
    // path holds `samples` samples of `variants` variants; rows, when not
    // null, selects n samples (0-based) in that order, else samples 0..n-1
    // are read. flip, when not null, has one flag per variant. threads is
    // the largest team column() is called from. Throws std::runtime_error
    // naming the file when it cannot be opened, is not a SNP-major .bed or
    // its size disagrees with samples and variants.
    BedColumns(const std::string& path, std::int64_t samples, std::int64_t variants,
               const int* rows, int n, const int* flip, int threads)
        : file_(path, "PLINK file"),
          bytes_((samples + 3) / 4),
          rows_(rows),
          n_(n),
          flip_(flip),
          threads_(std::max(1, threads)),
          table_(2 * 256 * 4) {
        const std::int64_t size = file_.size();
        if (size < 0) file_.fail(std::strerror(errno));
        unsigned char magic[3] = {0, 0, 0};
        ReadFailure header;
        if (size < 3 || !file_.read(magic, 3, 0, header) || magic[0] != 0x6c ||
            magic[1] != 0x1b)
            file_.fail("it does not start as a PLINK 1 binary genotype file (bytes 6c 1b)");
        if (magic[2] != 0x01)
            file_.fail("it is sample-major, not SNP-major; rewrite it with plink --make-bed");
        const std::int64_t needed = 3 + variants * bytes_;
        if (size != needed)
            file_.fail("it holds " + std::to_string(size) + " bytes, but " +
                       std::to_string(variants) + " variants of " + std::to_string(samples) +
                       " samples take " + std::to_string(needed));
        // Two copies of the fifth-column allele, missing, one, none; and
        // the same counted the other way.
        const double count[2][4] = {{2, NA_REAL, 1, 0}, {0, NA_REAL, 1, 2}};
        for (int f = 0; f < 2; ++f)
            for (int b = 0; b < 256; ++b)
                for (int s = 0; s < 4; ++s)
                    table_[(f * 256 + b) * 4 + s] = count[f][(b >> (2 * s)) & 3];
        stride_ = (bytes_ + 63) / 64 * 64;
        scratch_.resize(static_cast<std::size_t>(stride_ * threads_));
    }
    BedColumns(const BedColumns&) = delete;
    BedColumns& operator=(const BedColumns&) = delete;

    int rows() const { return n_; }

    const double* column(std::int64_t j, double* buffer) const {
#ifdef _OPENMP
        const int t = omp_get_thread_num();
#else
        const int t = 0;
#endif
        if (failure_.failed()) return unread(buffer);
        if (t >= threads_) {
            failure_.record(0, -1);
            return unread(buffer);
        }
        unsigned char* bytes = scratch_.data() + t * stride_;
        if (!file_.read(bytes, bytes_, 3 + j * bytes_, failure_)) return unread(buffer);
        const double* table = table_.data() + (flip_ != nullptr && flip_[j] ? 256 * 4 : 0);
        if (rows_ == nullptr) {
            const int whole = n_ / 4;
            for (int b = 0; b < whole; ++b)
                std::memcpy(buffer + 4 * b, table + 4 * bytes[b], 4 * sizeof(double));
            for (int i = 4 * whole; i < n_; ++i)
                buffer[i] = table[4 * bytes[i >> 2] + (i & 3)];
        } else {
            for (int i = 0; i < n_; ++i) {
                const int r = rows_[i];
                buffer[i] = table[4 * bytes[r >> 2] + (r & 3)];
            }
        }
        return buffer;
    }

    // Throws the first failed read of column(), if any. Not for a parallel
    // region.
    void check() const {
        if (!failure_.failed()) return;
        if (failure_.where() < 0) file_.fail("more threads read it than it has buffers for");
        if (failure_.error() != 0) file_.fail(std::strerror(failure_.error()));
        file_.fail("a read at byte " + std::to_string(failure_.where()) +
                   " came up short: the file was truncated or changed while it was read");
    }

private:
    const double* unread(double* buffer) const {
        std::fill(buffer, buffer + n_, R_NaN);
        return buffer;
    }

    OpenFile file_;
    std::int64_t bytes_;  // per variant
    const int* rows_;
    int n_;
    const int* flip_;
    int threads_;
    std::vector<double> table_;  // [flip][byte][sample in byte]
    std::int64_t stride_ = 0;
    mutable std::vector<unsigned char> scratch_;  // threads_ areas of stride_ bytes
    mutable ReadFailure failure_;
};

}  // namespace velto

#endif
