// The family module's .Call bodies (wrapped by the entry layer, init.cpp).
#ifndef VELTO_FAMILY_ENTRY_H
#define VELTO_FAMILY_ENTRY_H

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Errors unless R's code table (links by name; families by name with their
// code, variance function and whether the dispersion is estimated) is the
// library's.
SEXP family_check(SEXP link_codes, SEXP family_names, SEXP family_codes,
                  SEXP variance_names, SEXP dispersion);

// The module's functions of one family and link, element by element.
SEXP family_values(SEXP family, SEXP link, SEXP eta, SEXP mu, SEXP y, SEXP wt);

#endif
