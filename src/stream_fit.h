// The .Call bodies of the fit on a design whose rows are streamed from a
// file (stream_fit.cpp): a bigstatsr FBM's or a big.matrix's backing file,
// or the shared memory of a shared big.matrix.
#ifndef VELTO_STREAM_FIT_H
#define VELTO_STREAM_FIT_H

#include "entry.h"

// x is list(file, offset, type, ld, nrow, ncol, code, intercept): the
// matrix's file as the screenings describe it, and whether a column of
// ones goes before its columns. The rest as glm_irls.
SEXP stream_irls(SEXP x, SEXP y, SEXP prior, SEXP offset, SEXP eta, SEXP start,
                 SEXP family, SEXP control);

// X beta for the same x.
SEXP stream_predict(SEXP x, SEXP beta);

// The inverse of X' diag(w) X on the columns kept (1-based), for the same x.
SEXP stream_unscaled(SEXP x, SEXP w, SEXP kept);

// X' diag(w) X (both triangles) and X' v for the same x, as list(A, b): a
// shard's sums for one step.
SEXP stream_normal(SEXP x, SEXP w, SEXP v);

#endif
