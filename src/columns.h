// Columns of a predictor matrix read where they lie: in R's memory, in
// shared memory mapped into the process (a shared bigmemory big.matrix), or
// from a backing file by positional reads (a bigstatsr FBM's or a
// file-backed big.matrix's). Self-contained: any column loop can read x
// through a ColumnSource or a FileColumns.
//
//   velto::ColumnSource src(base, velto::Storage::Int, ld, rows, n);
//   const double* xj = src.column(j, buffer);  // n doubles
//
// A double matrix in memory read in full is handed out as pointers into its
// own memory; any other element type, a subset of its rows, or a column of
// a file is converted one column at a time into a buffer of n doubles the
// caller owns (one per thread, allocated before a parallel region). Stored
// missing values (R's NA_integer_, bigmemory's sentinels, a code table's NA)
// come out as NA_real_. column() allocates nothing, calls no R API and
// throws nothing, so it may run on any thread.
#ifndef VELTO_COLUMNS_H
#define VELTO_COLUMNS_H

#include <R_ext/Arith.h>  // NA_REAL, without the rest of R's API

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define VELTO_HAS_POSIX_FILES 1
#endif

namespace velto {

// The element types a column can be stored as, and what each reads as NA.
enum class Storage {
    Double,    // double; NA and NaN as they are
    Float,     // float (bigstatsr, bigmemory): FLT_MIN is NA
    Int,       // int (R integer and logical, FBM, big.matrix): INT_MIN is NA
    Short,     // short (big.matrix): SHRT_MIN is NA
    UShort,    // unsigned short (FBM): no NA
    Char,      // signed char (big.matrix): CHAR_MIN is NA
    UChar,     // unsigned char (FBM raw, big.matrix raw): no NA
    Code       // unsigned char through a 256-entry table of doubles (code256)
};

inline std::size_t storage_size(Storage type) {
    switch (type) {
    case Storage::Double: return sizeof(double);
    case Storage::Float: return sizeof(float);
    case Storage::Int: return sizeof(int);
    case Storage::Short: return sizeof(short);
    case Storage::UShort: return sizeof(unsigned short);
    default: return 1;
    }
}

// Converts n elements of type `type` from `from` into doubles at `to`:
// element at[i] of from, or element i when at is null. code is the
// 256-entry table of Storage::Code.
inline void decode(Storage type, const char* from, const int* at, int n,
                   const double* code, double* to) {
    auto convert = [=](const auto* x, auto to_double) {
        if (at == nullptr) {
            for (int i = 0; i < n; ++i) to[i] = to_double(x[i]);
        } else {
            for (int i = 0; i < n; ++i) to[i] = to_double(x[at[i]]);
        }
    };
    switch (type) {
    case Storage::Double:
        convert(reinterpret_cast<const double*>(from), [](double v) { return v; });
        break;
    case Storage::Float:
        convert(reinterpret_cast<const float*>(from), [](float v) {
            return v == FLT_MIN ? NA_REAL : static_cast<double>(v);
        });
        break;
    case Storage::Int:
        convert(reinterpret_cast<const int*>(from), [](int v) {
            return v == INT_MIN ? NA_REAL : static_cast<double>(v);
        });
        break;
    case Storage::Short:
        convert(reinterpret_cast<const short*>(from), [](short v) {
            return v == SHRT_MIN ? NA_REAL : static_cast<double>(v);
        });
        break;
    case Storage::UShort:
        convert(reinterpret_cast<const unsigned short*>(from),
                [](unsigned short v) { return static_cast<double>(v); });
        break;
    case Storage::Char:
        convert(reinterpret_cast<const signed char*>(from), [](signed char v) {
            return v == SCHAR_MIN ? NA_REAL : static_cast<double>(v);
        });
        break;
    case Storage::UChar:
        convert(reinterpret_cast<const unsigned char*>(from),
                [](unsigned char v) { return static_cast<double>(v); });
        break;
    case Storage::Code:
        convert(reinterpret_cast<const unsigned char*>(from),
                [code](unsigned char v) { return code[v]; });
        break;
    }
}

// Reads column j (0-based, of the stored matrix) of elements of type
// `type` whose columns lie `ld` elements apart from `base`. rows, when not
// null, selects n rows (0-based) in that order; otherwise rows 0..n-1 are
// read. code is the 256-entry table of Storage::Code. The source does not
// own the memory it reads.
class ColumnSource {
public:
    // Reads nothing until assigned a source.
    ColumnSource() : ColumnSource(nullptr, Storage::Double, 0, nullptr, 0) {}
    ColumnSource(const void* base, Storage type, std::int64_t ld,
                 const int* rows, int n, const double* code = nullptr)
        : base_(static_cast<const char*>(base)),
          type_(type),
          ld_(ld),
          rows_(rows),
          n_(n),
          code_(code) {}

    int rows() const { return n_; }

    // True when column() never writes its buffer.
    bool in_place() const { return type_ == Storage::Double && rows_ == nullptr; }

    const double* column(std::int64_t j, double* buffer) const {
        const char* at = base_ + j * ld_ * static_cast<std::int64_t>(storage_size(type_));
        if (in_place()) return reinterpret_cast<const double*>(at);
        decode(type_, at, rows_, n_, code_, buffer);
        return buffer;
    }

private:
    const char* base_;
    Storage type_;
    std::int64_t ld_;
    const int* rows_;
    int n_;
    const double* code_;
};

// Every failure to read a file is an error "cannot read the <what> '<path>':
// <why>", <what> naming the kind of file.
[[noreturn]] inline void read_error(const char* what, const std::string& path,
                                    const std::string& why) {
    throw std::runtime_error(std::string("cannot read the ") + what + " '" + path +
                             "': " + why);
}

// The first failure among the reads of a parallel region, which no
// exception may leave: recorded there, thrown by the reader's check() after
// the region, on the calling thread.
class ReadFailure {
public:
    // Keeps the first failure: an errno, or 0 for the file's end at byte at
    // (-1: a thread beyond the buffers).
    void record(int error, std::int64_t at) {
        int none = 0;
        if (failed_.compare_exchange_strong(none, 1)) {
            errno_ = error;
            where_ = at;
        }
    }

    // Cheap enough to ask before every read.
    bool failed() const { return failed_.load(std::memory_order_relaxed) != 0; }
    int error() const { return errno_; }
    std::int64_t where() const { return where_; }

private:
    std::atomic<int> failed_{0};
    int errno_ = 0;
    std::int64_t where_ = 0;
};

// A file descriptor open for reading, closed however the object ends, and
// the positional reads of every reader of a file. Throws std::runtime_error
// naming the file (as a `what`, "backing file" by default) when it cannot be
// opened; fail() throws the same way for its owner.
class OpenFile {
public:
    explicit OpenFile(const std::string& path, const char* what = "backing file")
        : path_(path), what_(what), fd_(-1) {
#ifdef VELTO_HAS_POSIX_FILES
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail(std::strerror(errno));
#else
        fail("reading files is not supported on this platform");
#endif
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() {
#ifdef VELTO_HAS_POSIX_FILES
        if (fd_ >= 0) ::close(fd_);
#endif
    }

    int fd() const { return fd_; }

    [[noreturn]] void fail(const std::string& why) const { read_error(what_, path_, why); }

    // The file's size now, or -1 with errno set.
    std::int64_t size() const {
#ifdef VELTO_HAS_POSIX_FILES
        struct stat st;
        if (::fstat(fd_, &st) != 0) return -1;
        return static_cast<std::int64_t>(st.st_size);
#else
        return -1;
#endif
    }

    // Refuses a file shorter than `needed` bytes.
    void check_size(std::int64_t needed) const {
        const std::int64_t have = size();
        if (have < 0) fail(std::strerror(errno));
        if (have < needed)
            fail("the file holds " + std::to_string(have) +
                 " bytes, fewer than the matrix needs (" + std::to_string(needed) + ")");
    }

    // Throws what `failure` recorded, if anything, for a file that should
    // hold `needed` bytes. Not for a parallel region.
    void check(const ReadFailure& failure, std::int64_t needed) const {
        if (!failure.failed()) return;
        if (failure.where() < 0) fail("more threads read it than it has buffers for");
        if (failure.error() != 0) fail(std::strerror(failure.error()));
        const std::int64_t now = size();
        if (now >= 0 && now < needed)
            fail("it was truncated while it was read: it holds " + std::to_string(now) +
                 " bytes now, fewer than the matrix needs (" + std::to_string(needed) + ")");
        fail("a read at byte " + std::to_string(failure.where()) +
             " came up short: the file changed while it was read");
    }

    // bytes bytes at byte `at` of the file into to, however many calls it
    // takes; false on an error or the file's end, which `failure` records.
    // Allocates nothing and throws nothing: for any thread.
    bool read(void* to, std::int64_t bytes, std::int64_t at, ReadFailure& failure) const {
#ifdef VELTO_HAS_POSIX_FILES
        char* p = static_cast<char*>(to);
        while (bytes > 0) {
            const ssize_t got = ::pread(fd_, p, static_cast<std::size_t>(bytes),
                                        static_cast<off_t>(at));
            if (got > 0) {
                p += got;
                bytes -= got;
                at += got;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                failure.record(got < 0 ? errno : 0, at);
                return false;
            }
        }
        return true;
#else
        (void)to;
        (void)bytes;
        failure.record(0, at);
        return false;
#endif
    }

private:
    std::string path_;
    const char* what_;
    int fd_;
};

// A read-only, shared map of bytes [offset, offset + length) of a file,
// unmapped when the object is destroyed: for shared memory, which its
// owner holds mapped too. Only the pages a column loop touches are read.
// Throws std::runtime_error naming the file when it cannot be opened, is
// shorter than the range, or cannot be mapped.
class MappedFile {
public:
    MappedFile(const std::string& path, std::int64_t offset, std::int64_t length)
        : map_(nullptr), mapped_(0), data_(nullptr) {
        const OpenFile file(path);
        file.check_size(offset + length);
#ifdef VELTO_HAS_POSIX_FILES
        const std::int64_t page = ::sysconf(_SC_PAGESIZE);
        const std::int64_t start = offset / page * page;
        mapped_ = static_cast<std::size_t>(offset + length - start);
        if (mapped_ > 0) {
            void* map = ::mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, file.fd(),
                               static_cast<off_t>(start));
            if (map == MAP_FAILED) file.fail(std::strerror(errno));
            map_ = map;
            data_ = static_cast<const char*>(map) + (offset - start);
        }
#endif
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
#ifdef VELTO_HAS_POSIX_FILES
        if (map_ != nullptr) ::munmap(map_, mapped_);
#endif
    }

    // The first byte of the range (null for an empty range).
    const void* data() const { return data_; }

private:
    void* map_;
    std::size_t mapped_;
    const char* data_;
};

// Columns of a matrix in a file, read by positional reads into the caller's
// buffer, so that a file truncated or replaced while it is read gives a
// short read, never a signal. The file is opened once, checked to hold
// the columns read, and closed when the object is destroyed. A column
// costs one read of its rows (a double column read in full lands in the
// buffer itself), or, for a subset of rows, one read per run of nearby
// selected rows into a scratch area of the thread's own.
// A failed read fills the buffer with NaN and is remembered; check() then
// throws it, on the calling thread, after the parallel region.
class FileColumns {
public:
    // The file holds the matrix at byte `offset`, columns of ld elements of
    // type `type`, of which the first nrow are the matrix's rows; columns up
    // to `last` (0-based) are read. rows and n select the rows read as for
    // ColumnSource. threads is the largest team column() is called from.
    FileColumns(const std::string& path, std::int64_t offset, Storage type, std::int64_t ld,
                std::int64_t nrow, std::int64_t last, const int* rows, int n,
                const double* code, int threads)
        : file_(path),
          offset_(offset),
          size_(static_cast<std::int64_t>(storage_size(type))),
          type_(type),
          ld_(ld),
          n_(n),
          code_(code),
          threads_(std::max(1, threads)),
          needed_(offset + (last * ld + nrow) * size_) {
        file_.check_size(needed_);
        if (rows == nullptr) {
            runs_.push_back(Run{0, n, 0});
        } else {
            plan_runs(rows);
        }
        direct_ = type == Storage::Double && rows == nullptr;
        if (!direct_) {
            std::int64_t elements = 0;
            for (const Run& r : runs_) elements += r.count;
            // Each thread's area starts on its own cache line.
            stride_ = (elements * size_ + 63) / 64 * 64;
            // Not zeroed: the pages of threads that never run stay untouched.
            scratch_.reset(new char[static_cast<std::size_t>(stride_ * threads_)]);
        }
    }

    int rows() const { return n_; }

    const double* column(std::int64_t j, double* buffer) const {
        if (failure_.failed()) return unread(buffer);
        const std::int64_t at = offset_ + j * ld_ * size_;
        if (direct_) {
            if (!file_.read(buffer, static_cast<std::int64_t>(n_) * size_, at, failure_))
                return unread(buffer);
            return buffer;
        }
#ifdef _OPENMP
        const int t = omp_get_thread_num();
#else
        const int t = 0;
#endif
        if (t >= threads_) {
            failure_.record(0, -1);
            return unread(buffer);
        }
        char* scratch = scratch_.get() + t * stride_;
        for (const Run& r : runs_)
            if (!file_.read(scratch + r.at * size_, r.count * size_, at + r.first * size_,
                            failure_))
                return unread(buffer);
        decode(type_, scratch, at_.empty() ? nullptr : at_.data(), n_, code_, buffer);
        return buffer;
    }

    // Throws the first failed read of column(), if any. Not for a parallel
    // region.
    void check() const { file_.check(failure_, needed_); }

private:
    // Elements first .. first + count - 1 of a column into the scratch
    // area at element `at`.
    struct Run {
        std::int64_t first, count, at;
    };

    // The selected rows, sorted, in runs broken where more than a few pages
    // lie between two of them: a gap that small costs less to read than
    // another call.
    void plan_runs(const int* rows) {
        std::vector<int> sorted(rows, rows + n_);
        std::sort(sorted.begin(), sorted.end());
        const std::int64_t gap = std::max<std::int64_t>(1, kGapBytes / size_);
        std::int64_t elements = 0;
        for (int i = 0; i < n_;) {
            int e = i;
            while (e + 1 < n_ && sorted[e + 1] - sorted[e] <= gap) ++e;
            const std::int64_t count = static_cast<std::int64_t>(sorted[e]) - sorted[i] + 1;
            runs_.push_back(Run{sorted[i], count, elements});
            elements += count;
            i = e + 1;
        }
        at_.resize(n_);
        for (int i = 0; i < n_; ++i) {
            const auto r = std::upper_bound(runs_.begin(), runs_.end(), rows[i],
                                            [](std::int64_t row, const Run& run) {
                                                return row < run.first;
                                            }) - 1;
            at_[i] = static_cast<int>(r->at + (rows[i] - r->first));
        }
    }

    const double* unread(double* buffer) const {
        std::fill(buffer, buffer + n_, R_NaN);
        return buffer;
    }

    static constexpr std::int64_t kGapBytes = 1 << 16;

    OpenFile file_;
    std::int64_t offset_, size_;
    Storage type_;
    std::int64_t ld_;
    int n_;
    const double* code_;
    int threads_;
    std::int64_t needed_;
    std::vector<Run> runs_;
    std::vector<int> at_;  // each selected row's element in the scratch area
    bool direct_;
    std::int64_t stride_ = 0;
    std::unique_ptr<char[]> scratch_;  // threads_ areas of stride_ bytes
    mutable ReadFailure failure_;
};

}  // namespace velto

#endif
