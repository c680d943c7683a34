// A block of columns of x as R describes it (R/screen-source.R's `source`
// list: data or file, type, ld, nrow, ncol, rows, code, shared, flip),
// ready to be read on any thread. The constructor checks the description
// against the columns asked for; a backing file is opened and read by
// positional reads (FileColumns; a PLINK .bed, type "bed", BedColumns),
// only the rows asked for of the block's columns, and shared memory is
// mapped over the span of those columns. The object owns the file, the map
// and the 0-based row index and releases them when destroyed. It calls R's API only in its constructor, and allocates no R
// object.
//
//   velto::ColumnBlock block(source, cols);      // cols: 1-based INTSXP
//   const double* xj = block.column(c, buffer);  // block.rows() doubles
//   ...                                          // after the parallel region:
//   block.check_reads();                         // a failed read, as an exception
#ifndef VELTO_COLUMN_BLOCK_H
#define VELTO_COLUMN_BLOCK_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bed_columns.h"
#include "columns.h"

namespace velto {

class ColumnBlock {
public:
    ColumnBlock(SEXP source, SEXP cols);
    ColumnBlock(const ColumnBlock&) = delete;
    ColumnBlock& operator=(const ColumnBlock&) = delete;

    int rows() const { return x_.rows(); }  // the rows read, n
    int size() const { return k_; }         // the columns of the block, k
    bool in_place() const { return !file_ && !bed_ && x_.in_place(); }

    // Column c (0-based, of the block) as n doubles: in x's memory, or
    // read or converted into buffer (n doubles) unless in_place(). A column
    // that could not be read comes out as NaN: check_reads() says why.
    const double* column(int c, double* buffer) const {
        if (file_) return file_->column(cols_[c] - 1, buffer);
        if (bed_) return bed_->column(cols_[c] - 1, buffer);
        return x_.column(cols_[c] - shift_, buffer);
    }

    // Throws, naming the file, when a read of column() failed (the file was
    // truncated while it was read, say). For the calling thread, after the
    // parallel region.
    void check_reads() const {
        if (file_) file_->check();
        if (bed_) bed_->check();
    }

private:
    const int* cols_;
    int k_;
    std::int64_t shift_;  // what turns a 1-based column into the map's
    std::vector<int> rows0_;
    std::unique_ptr<MappedFile> map_;
    std::unique_ptr<FileColumns> file_;
    std::unique_ptr<BedColumns> bed_;
    ColumnSource x_;
};

}  // namespace velto

#endif
