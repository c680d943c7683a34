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

// What glm.fit computes from a fit's end, for one of stats' own families and
// links: the working residuals (y - mu) / mu.eta(eta), the null deviance
// (about the weighted mean of y with an intercept, else about linkinv of the
// offset) and, with aic_too, the family's aic(y, n, mu, wt, dev) without
// the 2 rank, NA where stats' is NA (the quasi families) or where it would
// warn (a Poisson y that is not whole), which the caller leaves to stats.
SEXP family_glm_summary(SEXP family, SEXP link, SEXP y, SEXP n, SEXP mu, SEXP eta,
                        SEXP wt, SEXP offset, SEXP dev, SEXP options);

#endif
