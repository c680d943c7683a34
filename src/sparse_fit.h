// The .Call bodies of the fit on a sparse design (sparse_fit.cpp).
#ifndef VELTO_SPARSE_FIT_H
#define VELTO_SPARSE_FIT_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// glm_irls's iteration and result for x = list(p, i, x, dim), the slots of
// a dgCMatrix, with a family given by its two codes.
SEXP sparse_irls(SEXP x, SEXP y, SEXP prior, SEXP offset, SEXP eta, SEXP start,
                 SEXP family, SEXP control);

// The inverse of X' diag(w) X on the columns kept (1-based), for the same x.
SEXP sparse_unscaled(SEXP x, SEXP w, SEXP kept);

#endif
