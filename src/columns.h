// Columns of a predictor matrix read where they lie: in R's memory or in a
// memory-mapped file (a bigstatsr FBM's or a bigmemory big.matrix's backing
// file). Self-contained: any column loop can read x through a ColumnSource.
//
//   velto::ColumnSource src(base, velto::Storage::Int, ld, rows, n);
//   const double* xj = src.column(j, buffer);  // n doubles
//
// A double matrix read in full is handed out as pointers into its own
// memory; any other element type, or a subset of its rows, is converted one
// column at a time into a buffer of n doubles the caller owns (one per
// thread, allocated before a parallel region). Stored missing values (R's
// NA_integer_, bigmemory's sentinels, a code table's NA) come out as NA_real_.
// column() allocates nothing, calls no R API and throws nothing, so it may
// run on any thread.
#ifndef VELTO_COLUMNS_H
#define VELTO_COLUMNS_H

#include <R_ext/Arith.h>  // NA_REAL, without the rest of R's API

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#define VELTO_HAS_MMAP 1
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
        switch (type_) {
        case Storage::Double:
            if (rows_ == nullptr) return reinterpret_cast<const double*>(at);
            return convert(reinterpret_cast<const double*>(at), buffer,
                           [](double v) { return v; });
        case Storage::Float:
            return convert(reinterpret_cast<const float*>(at), buffer, [](float v) {
                return v == FLT_MIN ? NA_REAL : static_cast<double>(v);
            });
        case Storage::Int:
            return convert(reinterpret_cast<const int*>(at), buffer, [](int v) {
                return v == INT_MIN ? NA_REAL : static_cast<double>(v);
            });
        case Storage::Short:
            return convert(reinterpret_cast<const short*>(at), buffer, [](short v) {
                return v == SHRT_MIN ? NA_REAL : static_cast<double>(v);
            });
        case Storage::UShort:
            return convert(reinterpret_cast<const unsigned short*>(at), buffer,
                           [](unsigned short v) { return static_cast<double>(v); });
        case Storage::Char:
            return convert(reinterpret_cast<const signed char*>(at), buffer,
                           [](signed char v) {
                               return v == SCHAR_MIN ? NA_REAL : static_cast<double>(v);
                           });
        case Storage::UChar:
            return convert(reinterpret_cast<const unsigned char*>(at), buffer,
                           [](unsigned char v) { return static_cast<double>(v); });
        case Storage::Code: {
            const double* code = code_;
            return convert(reinterpret_cast<const unsigned char*>(at), buffer,
                           [code](unsigned char v) { return code[v]; });
        }
        }
        return buffer;
    }

private:
    template <typename T, typename To>
    const double* convert(const T* from, double* to, To to_double) const {
        if (rows_ == nullptr) {
            for (int i = 0; i < n_; ++i) to[i] = to_double(from[i]);
        } else {
            for (int i = 0; i < n_; ++i) to[i] = to_double(from[rows_[i]]);
        }
        return to;
    }

    const char* base_;
    Storage type_;
    std::int64_t ld_;
    const int* rows_;
    int n_;
    const double* code_;
};

// A read-only, shared map of bytes [offset, offset + length) of a file,
// unmapped when the object is destroyed. Only the pages a column loop
// touches are read, into the page cache, not into the process's anonymous
// memory. Throws std::runtime_error naming the file when it cannot be
// opened, is shorter than the range, or cannot be mapped.
class MappedFile {
public:
    MappedFile(const std::string& path, std::int64_t offset, std::int64_t length)
        : map_(nullptr), mapped_(0), data_(nullptr) {
#ifdef VELTO_HAS_MMAP
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) fail(path, std::strerror(errno));
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            fail(path, std::strerror(errno));
        }
        if (static_cast<std::int64_t>(st.st_size) < offset + length) {
            ::close(fd);
            fail(path, "the file holds " + std::to_string(st.st_size) +
                           " bytes, fewer than the matrix needs (" +
                           std::to_string(offset + length) + ")");
        }
        const std::int64_t page = ::sysconf(_SC_PAGESIZE);
        const std::int64_t start = offset / page * page;
        mapped_ = static_cast<std::size_t>(offset + length - start);
        if (mapped_ > 0) {
            void* map = ::mmap(nullptr, mapped_, PROT_READ, MAP_SHARED, fd,
                               static_cast<off_t>(start));
            if (map == MAP_FAILED) {
                const std::string why = std::strerror(errno);
                ::close(fd);
                fail(path, why);
            }
            map_ = map;
            data_ = static_cast<const char*>(map) + (offset - start);
        }
        ::close(fd);
#else
        (void)offset;
        (void)length;
        fail(path, "memory-mapped files are not supported on this platform");
#endif
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile() {
#ifdef VELTO_HAS_MMAP
        if (map_ != nullptr) ::munmap(map_, mapped_);
#endif
    }

    // The first byte of the range (null for an empty range).
    const void* data() const { return data_; }

private:
    [[noreturn]] static void fail(const std::string& path, const std::string& why) {
        throw std::runtime_error("cannot read the backing file '" + path + "': " + why);
    }

    void* map_;
    std::size_t mapped_;
    const char* data_;
};

}  // namespace velto

#endif
