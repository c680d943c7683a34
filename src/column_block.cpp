// Reading a block of x's columns as R describes them.
#include "column_block.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// Scans the names in order and returns the first match. An absent entry gives R_NilValue, so to
// the constructor a missing optional entry and one set to NULL are the same.
SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
            return VECTOR_ELT(list, i);
    return R_NilValue;
}

// Reads a size or offset that R may hold as integer or double. A double is accepted because sizes
// can exceed R's integer range.
std::int64_t whole(SEXP list, const char* name) {
    SEXP v = element(list, name);
    if (!Rf_isReal(v) && !Rf_isInteger(v))
        throw std::invalid_argument(std::string("source$") + name + " must be a number");
    const double d = Rf_asReal(v);
    // Written as !(d >= 0) so that NaN and NA, for which every comparison is false, are refused
    // too. The cap of 9e15 lies just below 2^53, so whole numbers up to it are exact in a double
    // and fit the cast.
    if (!(d >= 0) || d > 9e15)
        throw std::invalid_argument(std::string("source$") + name +
                                    " must be a non-negative whole number");
    return static_cast<std::int64_t>(d);
}

velto::Storage storage(const std::string& type) {
    static const struct {
        const char* name;
        velto::Storage type;
    } table[] = {{"double", velto::Storage::Double}, {"float", velto::Storage::Float},
                 {"integer", velto::Storage::Int},
                 {"short", velto::Storage::Short},   {"ushort", velto::Storage::UShort},
                 {"char", velto::Storage::Char},     {"uchar", velto::Storage::UChar},
                 {"code", velto::Storage::Code}};
    for (const auto& t : table)
        if (type == t.name) return t.type;
    throw std::invalid_argument("x is stored as \"" + type +
                                "\", a type the screening cannot read");
}

// The largest team a column loop runs (velto::team_size()'s cap).
int largest_team() {
#ifdef _OPENMP
    return std::max(1, std::min(omp_get_max_threads(), omp_get_thread_limit()));
#else
    return 1;
#endif
}

}  // namespace

velto::ColumnBlock::ColumnBlock(SEXP source, SEXP colss) {
    if (TYPEOF(source) != VECSXP) throw std::invalid_argument("source must be a list");
    if (TYPEOF(colss) != INTSXP) throw std::invalid_argument("cols must be an integer vector");
    SEXP data = element(source, "data");
    SEXP file = element(source, "file");
    SEXP rowss = element(source, "rows");
    SEXP code = element(source, "code");
    SEXP shared = element(source, "shared");
    const std::int64_t ld = whole(source, "ld"), ncol = whole(source, "ncol"),
                       nrow = whole(source, "nrow");
    // A column's rows must fit within the stride ld between columns, and row counts and indices
    // are held as int further down.
    if (nrow > ld || nrow > INT_MAX)
        throw std::invalid_argument("source$nrow must be at most source$ld and INT_MAX");
    Storage type;
    SEXP t = element(source, "type");
    // Settled before the type lookup, because storage() has no "bed" entry and would throw. The
    // UChar set for it only fills x_'s type: column() reads through bed_ instead.
    const bool bed = Rf_isString(t) && Rf_length(t) == 1 && Rf_isNull(data) &&
                     std::strcmp(CHAR(STRING_ELT(t, 0)), "bed") == 0;
    if (bed) {
        type = Storage::UChar;
    } else if (!Rf_isNull(data)) {
        if (TYPEOF(data) == REALSXP) type = Storage::Double;
        else if (TYPEOF(data) == INTSXP || TYPEOF(data) == LGLSXP) type = Storage::Int;
        else throw std::invalid_argument("x must be a double, integer or logical matrix");
        // Multiplied as doubles because ld and ncol may each reach 9e15, and their product would
        // overflow 64 bits.
        if (static_cast<double>(Rf_xlength(data)) <
            static_cast<double>(ld) * static_cast<double>(ncol))
            throw std::invalid_argument("x holds fewer elements than its dimensions");
    } else {
        if (!Rf_isString(t) || Rf_length(t) != 1 || !Rf_isString(file) || Rf_length(file) != 1)
            throw std::invalid_argument("source needs data, or a file and a type");
        type = storage(CHAR(STRING_ELT(t, 0)));
    }
    if (type == Storage::Code && (TYPEOF(code) != REALSXP || Rf_length(code) != 256))
        throw std::invalid_argument("a code256 matrix needs a code table of 256 doubles");
    if (!Rf_isNull(rowss) && TYPEOF(rowss) != INTSXP)
        throw std::invalid_argument("source$rows must be an integer vector");

    // Points into R's vector without copying it, and column() reads it on every call, so cols must
    // stay protected from R's collector for as long as the block lives.
    cols_ = INTEGER(colss);
    k_ = Rf_length(colss);
    // Start values outside the valid range, so that the first column replaces both: columns 7, 3,
    // 5 give first = 3 and last = 7. An empty block leaves them as they are, and the k_ > 0 test
    // below keeps them from being used.
    std::int64_t first = ncol + 1, last = 0;
    for (int c = 0; c < k_; ++c) {
        // Also catches NA, which R stores as the smallest int.
        if (cols_[c] < 1 || cols_[c] > ncol)
            throw std::out_of_range("column " + std::to_string(cols_[c]) +
                                    " is outside x's " + std::to_string(ncol) + " columns");
        first = std::min<std::int64_t>(first, cols_[c]);
        last = std::max<std::int64_t>(last, cols_[c]);
    }
    // Without a row selection every row is read; otherwise n is the selection's length, in its
    // order and with any repeats kept.
    const int n = Rf_isNull(rowss) ? static_cast<int>(nrow) : Rf_length(rowss);
    if (!Rf_isNull(rowss)) {
        const int* r1 = INTEGER(rowss);
        rows0_.resize(n);
        for (int i = 0; i < n; ++i) {
            if (r1[i] < 1 || r1[i] > nrow)
                throw std::out_of_range("row " + std::to_string(r1[i]) +
                                        " is outside x's " + std::to_string(nrow) + " rows");
            rows0_[i] = r1[i] - 1;
        }
    }

    // Taken only once rows0_ is filled, since a later resize could move its storage and leave this
    // pointer dangling.
    const int* rows0 = Rf_isNull(rowss) ? nullptr : rows0_.data();
    const double* table = type == Storage::Code ? REAL(code) : nullptr;
    const void* base = nullptr;
    shift_ = 1;
    if (bed) {
        if (!Rf_isString(file) || Rf_length(file) != 1)
            throw std::invalid_argument("a .bed source needs a file");
        SEXP flip = element(source, "flip");
        // One flag for each of the ncol variants in the file, not for each column of the block.
        if (!Rf_isNull(flip) && (TYPEOF(flip) != LGLSXP || Rf_xlength(flip) != ncol))
            throw std::invalid_argument("source$flip must be one logical per variant");
        bed_ = std::make_unique<BedColumns>(
            CHAR(STRING_ELT(file, 0)), nrow, ncol, rows0, n,
            Rf_isNull(flip) ? nullptr : LOGICAL(flip), largest_team());
    } else if (!Rf_isNull(data)) {
        // INTEGER() serves logical matrices as well, because R stores logicals as ints.
        base = TYPEOF(data) == REALSXP ? static_cast<const void*>(REAL(data))
                                       : static_cast<const void*>(INTEGER(data));
    } else if (k_ > 0) {
        const std::int64_t size = static_cast<std::int64_t>(storage_size(type));
        const std::int64_t offset = whole(source, "offset");
        const std::string path = CHAR(STRING_ELT(file, 0));
        // With ld = nrow = 100, 8-byte elements and columns 3 to 7, the map starts 2 * 100 * 8 =
        // 1600 bytes past offset and spans (4 * 100 + 100) * 8 = 4000 bytes. The last column
        // counts nrow rows rather than ld, so the map ends with its last row. A missing or NA flag
        // takes the other branch.
        if (Rf_asLogical(shared) == TRUE) {
            // Shared memory, which bigmemory holds mapped itself: only the
            // span of the block's columns is mapped.
            map_ = std::make_unique<MappedFile>(path, offset + (first - 1) * ld * size,
                                                ((last - first) * ld + nrow) * size);
            base = map_->data();
            // The map begins at column first, so column() must subtract first: with first = 3,
            // column 3 becomes 0 and column 7 becomes 4.
            shift_ = first;
        } else {
            file_ = std::make_unique<FileColumns>(path, offset, type, ld, nrow, last - 1,
                                                  rows0, n, table, largest_team());
        }
    }
    // Built in every case because rows() asks it for n. Its base stays null for files read by
    // position, where column() turns to file_ or bed_ before reaching x_.
    x_ = ColumnSource(base, type, ld, rows0, n, table);
}
