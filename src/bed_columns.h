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
#ifndef VELTO_BED_COLUMNS_H
#define VELTO_BED_COLUMNS_H

#include <R_ext/Arith.h>  // NA_REAL, R_NaN

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#define VELTO_BED_POSIX 1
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
        : path_(path),
          bytes_((samples + 3) / 4),
          rows_(rows),
          n_(n),
          flip_(flip),
          threads_(std::max(1, threads)),
          table_(2 * 256 * 4) {
#ifdef VELTO_BED_POSIX
        file_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_.fd < 0) fail(std::strerror(errno));
        struct stat st;
        if (::fstat(file_.fd, &st) != 0) fail(std::strerror(errno));
        unsigned char magic[3] = {0, 0, 0};
        if (st.st_size < 3 || ::pread(file_.fd, magic, 3, 0) != 3 || magic[0] != 0x6c ||
            magic[1] != 0x1b)
            fail("it does not start as a PLINK 1 binary genotype file (bytes 6c 1b)");
        if (magic[2] != 0x01)
            fail("it is sample-major, not SNP-major; rewrite it with plink --make-bed");
        const std::int64_t needed = 3 + variants * bytes_;
        if (static_cast<std::int64_t>(st.st_size) != needed)
            fail("it holds " + std::to_string(st.st_size) + " bytes, but " +
                 std::to_string(variants) + " variants of " + std::to_string(samples) +
                 " samples take " + std::to_string(needed));
#else
        (void)variants;
        fail("reading files is not supported on this platform");
#endif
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
        if (failure_.load(std::memory_order_relaxed) != 0) return unread(buffer);
        if (t >= threads_) {
            record(0, -1);
            return unread(buffer);
        }
        unsigned char* bytes = scratch_.data() + t * stride_;
        if (!read(bytes, 3 + j * bytes_)) return unread(buffer);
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
        if (failure_.load() == 0) return;
        if (where_ < 0) fail("more threads read it than it has buffers for");
        if (errno_ != 0) fail(std::strerror(errno_));
        fail("a read at byte " + std::to_string(where_) +
             " came up short: the file was truncated or changed while it was read");
    }

private:
    [[noreturn]] void fail(const std::string& why) const {
        throw std::runtime_error("cannot read the PLINK file '" + path_ + "': " + why);
    }

    // The variant's bytes at byte `at` of the file into to; false on an
    // error or the file's end.
    bool read(unsigned char* to, std::int64_t at) const {
#ifdef VELTO_BED_POSIX
        std::int64_t left = bytes_;
        while (left > 0) {
            const ssize_t got = ::pread(file_.fd, to, static_cast<std::size_t>(left),
                                        static_cast<off_t>(at));
            if (got > 0) {
                to += got;
                left -= got;
                at += got;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                record(got < 0 ? errno : 0, at);
                return false;
            }
        }
        return true;
#else
        (void)to;
        record(0, at);
        return false;
#endif
    }

    void record(int error, std::int64_t at) const {
        int none = 0;
        if (failure_.compare_exchange_strong(none, 1)) {
            errno_ = error;
            where_ = at;
        }
    }

    const double* unread(double* buffer) const {
        std::fill(buffer, buffer + n_, R_NaN);
        return buffer;
    }

    // Closed however the object ends, a constructor that throws included.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor() {
#ifdef VELTO_BED_POSIX
            if (fd >= 0) ::close(fd);
#endif
        }
    };

    std::string path_;
    Descriptor file_;
    std::int64_t bytes_;  // per variant
    const int* rows_;
    int n_;
    const int* flip_;
    int threads_;
    std::vector<double> table_;  // [flip][byte][sample in byte]
    std::int64_t stride_ = 0;
    mutable std::vector<unsigned char> scratch_;  // threads_ areas of stride_ bytes
    mutable std::atomic<int> failure_{0};
    mutable int errno_ = 0;
    mutable std::int64_t where_ = 0;
};

}  // namespace velto

#endif
