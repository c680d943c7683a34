// A design streamed from a file for glm.fit's iteration (glm_iteration.h):
// every product reads the rows a block at a time by positional reads of the
// matrix's columns, so a step holds one block of rows, never the matrix.
// The blocks are fixed by n and p, and their sums are added in block order,
// so no result depends on the team; within a block the normal equations are
// the in-memory engine's kernel.
#include "stream_fit.h"

#include "columns.h"
#include "entry.h"
#include "glm_call.h"
#include "glm_engine.h"
#include "glm_iteration.h"
#include "normal_kernel.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using velto::glm::Column;
using velto::glm::Output;

// Doubles a block of rows holds: 16 MB, of at least kMinBlockRows rows.
constexpr Eigen::Index kBlockDoubles = Eigen::Index(1) << 21;
constexpr Eigen::Index kMinBlockRows = 1024;
// Rows of a block one thread predicts at a time.
constexpr Eigen::Index kPredictRows = 2048;

velto::Storage storage_of(const std::string& type) {
    if (type == "double") return velto::Storage::Double;
    if (type == "float") return velto::Storage::Float;
    if (type == "integer") return velto::Storage::Int;
    if (type == "short") return velto::Storage::Short;
    if (type == "ushort") return velto::Storage::UShort;
    if (type == "char") return velto::Storage::Char;
    if (type == "uchar") return velto::Storage::UChar;
    if (type == "code") return velto::Storage::Code;
    throw std::invalid_argument("x: unknown element type '" + type + "'");
}

// The rows of a column-major matrix in a file, read a range at a time into
// a block of doubles; a column of ones may go first. A failed or short read
// and a value that is not finite are thrown on the calling thread.
class FileRows {
public:
    FileRows(const std::string& path, std::int64_t offset, velto::Storage type,
             std::int64_t ld, Eigen::Index nrow, Eigen::Index ncol,
             std::vector<double> code, bool intercept)
        : file_(path), offset_(offset), type_(type),
          size_(static_cast<std::int64_t>(velto::storage_size(type))), ld_(ld),
          nrow_(nrow), ncol_(ncol), code_(std::move(code)), lead_(intercept ? 1 : 0) {
        if (ncol > 0) file_.check_size(needed());
    }

    Eigen::Index rows() const { return nrow_; }
    Eigen::Index cols() const { return ncol_ + lead_; }

    // Rows [begin, end) into block (end - begin rows, cols() columns). The
    // columns are read side by side; a failed read or a value that is not
    // finite is recorded by its column and thrown here, after the region.
    void read(Eigen::Index begin, Eigen::Index end, Eigen::MatrixXd& block,
              std::vector<char>& scratch, std::vector<std::int64_t>& bad) const {
        const Eigen::Index m = end - begin;
        if (lead_) block.col(0).head(m).setOnes();
        const bool direct = type_ == velto::Storage::Double;
        if (!direct) scratch.resize(static_cast<std::size_t>(m * size_ * ncol_));
        bad.assign(static_cast<std::size_t>(ncol_), -1);
        velto::ReadFailure failure;
        const int threads = velto::team_size(m * ncol_, 1 << 16);
        (void)threads;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
        for (Eigen::Index j = 0; j < ncol_; ++j) {
            double* to = block.col(j + lead_).data();
            char* raw = direct ? reinterpret_cast<char*>(to)
                               : scratch.data() + j * m * size_;
            if (!file_.read(raw, m * size_, offset_ + (j * ld_ + begin) * size_, failure))
                continue;
            if (!direct)
                velto::decode(type_, raw, nullptr, static_cast<int>(m),
                              code_.empty() ? nullptr : code_.data(), to);
            // A sum that a value not finite makes NaN clears the column in
            // one vectorised pass; only otherwise is each value looked at.
            double probe = 0;
            for (Eigen::Index i = 0; i < m; ++i) probe += to[i] * 0.0;
            if (probe != 0) {  // NaN
                for (Eigen::Index i = 0; i < m; ++i)
                    if (!std::isfinite(to[i])) {
                        bad[j] = i;
                        break;
                    }
            }
        }
        file_.check(failure, ncol_ > 0 ? needed() : 0);
        for (Eigen::Index j = 0; j < ncol_; ++j) {
            if (bad[j] == -1) continue;
            throw std::invalid_argument(
                "NA/NaN/Inf in 'x': row " + std::to_string(begin + bad[j] + 1) +
                ", column " + std::to_string(j + 1) +
                " of the file-backed matrix is not finite");
        }
    }

private:
    // The bytes the matrix's last column ends at.
    std::int64_t needed() const { return offset_ + ((ncol_ - 1) * ld_ + nrow_) * size_; }

    velto::OpenFile file_;
    std::int64_t offset_;
    velto::Storage type_;
    std::int64_t size_, ld_;
    Eigen::Index nrow_, ncol_;
    std::vector<double> code_;
    Eigen::Index lead_;
};

// The streamed design: blocks of rows fixed by n and p.
class StreamDesign {
public:
    // block_rows, when positive, replaces the rows a block holds (the
    // tests take blocks far smaller than a real fit would).
    StreamDesign(const FileRows& file, Eigen::Index block_rows)
        : file_(file), n_(file.rows()), p_(file.cols()),
          block_rows_(std::min<Eigen::Index>(
              std::max<Eigen::Index>(1, n_),
              block_rows > 0 ? block_rows
                             : std::max<Eigen::Index>(kMinBlockRows,
                                                      kBlockDoubles / std::max<Eigen::Index>(1, p_)))),
          blocks_((n_ + block_rows_ - 1) / block_rows_),
          block_(block_rows_, p_) {}

    Eigen::Index rows() const { return n_; }
    Eigen::Index cols() const { return p_; }

    // Each row's sum is the same in any piece, so eta does not depend on
    // the team.
    void predict(const Eigen::VectorXd& beta, Eigen::VectorXd& eta) {
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            const Eigen::Index pieces = (m + kPredictRows - 1) / kPredictRows;
            const int threads = velto::team_size(m * p_, 1 << 16);
            (void)threads;
            bool failed = false;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(threads) if (threads > 1)
#endif
            for (Eigen::Index k = 0; k < pieces; ++k) {
                const Eigen::Index r0 = k * kPredictRows;
                const Eigen::Index rows = std::min(m, r0 + kPredictRows) - r0;
                try {
                    eta.segment(begin + r0, rows).noalias() = x.middleRows(r0, rows) * beta;
                } catch (...) {
                    velto::flag(failed);
                }
            }
            if (failed) throw std::bad_alloc();
        });
    }

    void crossprod(const Eigen::VectorXd& v, Eigen::VectorXd& out) {
        out.setZero();
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            out.noalias() += x.transpose() * v.segment(begin, m);
        });
    }

    template <class Poll>
    void form(const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
              Eigen::VectorXd& b, Poll poll) {
        A.setZero();
        b.setZero();
        if (n_ == 0 || p_ == 0) return;
        if (!partial_A_.size()) {
            partial_A_.resize(p_, p_);
            partial_b_.resize(p_);
        }
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block&) {
            velto::NormalKernel& kernel = kernel_for(m);
            kernel.form_weighted(block_.data(), block_rows_, w.data() + begin,
                                 v.data() + begin, partial_A_.data(), p_,
                                 partial_b_.data(), poll);
            A += partial_A_;
            b += partial_b_;
            poll();
        });
    }

    void column_residual(int j, const int* kept, int rank, const Eigen::VectorXd& c,
                         Eigen::VectorXd& resid) {
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            auto r = resid.segment(begin, m);
            r = x.col(j);
            for (int k = 0; k < rank; ++k) r -= c[k] * x.col(kept[k]);
        });
    }

    void kept_crossprod(const int* kept, int rank, const Eigen::VectorXd& w,
                        const Eigen::VectorXd& resid, Eigen::VectorXd& g) {
        g.head(rank).setZero();
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            for (int k = 0; k < rank; ++k)
                g[k] += x.col(kept[k]).dot(
                    w.segment(begin, m).cwiseProduct(resid.segment(begin, m)));
        });
    }

    void subtract(const int* kept, int rank, const Eigen::VectorXd& g,
                  Eigen::VectorXd& resid) {
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            auto r = resid.segment(begin, m);
            for (int k = 0; k < rank; ++k) r -= g[k] * x.col(kept[k]);
        });
    }

    // The QR of sqrt(w) X on the kept columns a block at a time: each
    // block's rows are stacked under the R factor so far and factored
    // again, so only a block and a rank x rank factor are held.
    bool least_squares(const int* kept, int rank, const Eigen::VectorXd& w,
                       const Eigen::Ref<const Eigen::VectorXd>& target,
                       Eigen::VectorXd& coef) {
        Eigen::MatrixXd stack(rank + block_rows_, rank);
        Eigen::VectorXd rhs(rank + block_rows_);
        Eigen::MatrixXd R = Eigen::MatrixXd::Zero(rank, rank);
        Eigen::VectorXd qtz = Eigen::VectorXd::Zero(rank);
        Eigen::HouseholderQR<Eigen::MatrixXd> qr;
        velto::glm::SerialEigen serial;
        each_block([&](Eigen::Index begin, Eigen::Index m, const Block& x) {
            stack.topRows(rank) = R;
            rhs.head(rank) = qtz;
            for (Eigen::Index i = 0; i < m; ++i) {
                const double root = std::sqrt(w[begin + i]);
                for (int k = 0; k < rank; ++k) stack(rank + i, k) = root * x(i, kept[k]);
                rhs[rank + i] = root * target[begin + i];
            }
            qr.compute(stack.topRows(rank + m));
            R = qr.matrixQR().topRows(rank).triangularView<Eigen::Upper>();
            Eigen::VectorXd rotated = qr.householderQ().adjoint() * rhs.head(rank + m);
            qtz = rotated.head(rank);
        });
        coef.head(rank) = R.triangularView<Eigen::Upper>().solve(qtz);
        return coef.head(rank).allFinite();
    }

private:
    typedef Eigen::Block<Eigen::MatrixXd> Block;

    template <class Body>
    void each_block(Body body) {
        for (Eigen::Index k = 0; k < blocks_; ++k) {
            const Eigen::Index begin = k * block_rows_;
            const Eigen::Index m = std::min(n_, begin + block_rows_) - begin;
            file_.read(begin, begin + m, block_, scratch_, bad_);
            body(begin, m, block_.topRows(m));
        }
    }

    velto::NormalKernel& kernel_for(Eigen::Index m) {
        std::unique_ptr<velto::NormalKernel>& k = m == block_rows_ ? full_ : last_;
        if (!k) k.reset(new velto::NormalKernel(m, static_cast<int>(p_)));
        return *k;
    }

    const FileRows& file_;
    Eigen::Index n_, p_, block_rows_, blocks_;
    Eigen::MatrixXd block_;
    std::vector<char> scratch_;
    std::vector<std::int64_t> bad_;
    Eigen::MatrixXd partial_A_;
    Eigen::VectorXd partial_b_;
    std::unique_ptr<velto::NormalKernel> full_, last_;
};

using velto::glm_call::check_double;
using velto::glm_call::poll_r;
using velto::glm_call::slot;

double number(SEXP list, const char* name) {
    SEXP v = slot(list, name);
    if (!Rf_isNumeric(v) || Rf_xlength(v) != 1)
        throw std::invalid_argument(std::string("x: '") + name + "' must be one number");
    return Rf_asReal(v);
}

Eigen::Index block_rows(SEXP xs) {
    SEXP v = slot(xs, "block_rows");
    return Rf_isNull(v) ? 0 : static_cast<Eigen::Index>(Rf_asReal(v));
}

// The file the screenings' description of x names, opened.
std::unique_ptr<FileRows> file_rows(SEXP xs) {
    if (TYPEOF(xs) != VECSXP) throw std::invalid_argument("x must describe a file-backed matrix");
    SEXP file = slot(xs, "file"), type = slot(xs, "type"), code = slot(xs, "code");
    if (TYPEOF(file) != STRSXP || Rf_xlength(file) != 1 || TYPEOF(type) != STRSXP ||
        Rf_xlength(type) != 1)
        throw std::invalid_argument("x must name its file and element type");
    const velto::Storage storage = storage_of(CHAR(STRING_ELT(type, 0)));
    std::vector<double> table;
    if (storage == velto::Storage::Code) {
        if (TYPEOF(code) != REALSXP || Rf_xlength(code) != 256)
            throw std::invalid_argument("x: a code table must hold 256 doubles");
        table.assign(REAL(code), REAL(code) + 256);
    }
    const double nrow = number(xs, "nrow"), ncol = number(xs, "ncol"), ld = number(xs, "ld");
    if (!(nrow >= 0 && ncol >= 0 && ld >= nrow && ncol < INT_MAX - 1))
        throw std::invalid_argument("x: its dimensions are not valid");
    return std::unique_ptr<FileRows>(new FileRows(
        CHAR(STRING_ELT(file, 0)), static_cast<std::int64_t>(number(xs, "offset")), storage,
        static_cast<std::int64_t>(ld), static_cast<Eigen::Index>(nrow),
        static_cast<Eigen::Index>(ncol), std::move(table), number(xs, "intercept") != 0));
}

}  // namespace

SEXP stream_irls(SEXP xs, SEXP ys, SEXP priors, SEXP offsets, SEXP etas, SEXP starts,
                 SEXP family, SEXP controls) {
    const std::unique_ptr<FileRows> file = file_rows(xs);
    if (!velto::glm_call::is_codes(family)) throw std::invalid_argument("family must be two codes");
    return velto::glm_call::irls_call(
        file->rows(), file->cols(), ys, priors, offsets, etas, starts, controls,
        [&](const Column& y, const Column& prior) {
            return velto::glm_call::coded_family(family, y, prior);
        },
        [&](const Column& y, const Column& prior, const Column& offset, const double* start,
            velto::glm::Family& fam, const velto::glm::Control& control,
            velto::glm::Result& res) {
            StreamDesign design(*file, block_rows(xs));
            velto::glm::run_irls(design, y, prior, offset, start, fam, control, res);
        });
}

SEXP stream_predict(SEXP xs, SEXP betas) {
    const std::unique_ptr<FileRows> file = file_rows(xs);
    check_double(betas, file->cols(), "beta");
    Rcpp::NumericVector eta(file->rows());
    {
        StreamDesign design(*file, block_rows(xs));
        const Eigen::VectorXd beta = Eigen::Map<const Eigen::VectorXd>(REAL(betas), file->cols());
        Eigen::VectorXd out(file->rows());
        design.predict(beta, out);
        std::copy(out.data(), out.data() + out.size(), eta.begin());
    }
    return eta;
}

SEXP stream_unscaled(SEXP xs, SEXP ws, SEXP kepts) {
    const std::unique_ptr<FileRows> file = file_rows(xs);
    return velto::glm_call::unscaled_call(
        file->rows(), file->cols(), ws, kepts,
        [&](const Eigen::VectorXd& w, const Eigen::VectorXd& v, Eigen::MatrixXd& A,
            Eigen::VectorXd& b) {
            StreamDesign design(*file, block_rows(xs));
            design.form(w, v, A, b, poll_r);
        });
}

SEXP stream_normal(SEXP xs, SEXP ws, SEXP vs) {
    const std::unique_ptr<FileRows> file = file_rows(xs);
    const R_xlen_t n = file->rows(), p = file->cols();
    check_double(ws, n, "w");
    check_double(vs, n, "v");
    Rcpp::NumericMatrix A(static_cast<int>(p), static_cast<int>(p));
    Rcpp::NumericVector b(p);
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("A") = A, Rcpp::Named("b") = b);
    {
        Eigen::MatrixXd a(p, p);
        Eigen::VectorXd rhs(p);
        const Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(REAL(ws), n);
        const Eigen::VectorXd v = Eigen::Map<const Eigen::VectorXd>(REAL(vs), n);
        StreamDesign design(*file, block_rows(xs));
        design.form(w, v, a, rhs, poll_r);
        Eigen::Map<Eigen::MatrixXd>(A.begin(), p, p) = a;
        std::copy(rhs.data(), rhs.data() + p, b.begin());
    }
    return out;
}
