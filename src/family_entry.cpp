// The family module's .Call bodies: the comparison of R's code table with
// the library's, run when the package loads, and the module's functions
// element by element, which the tests hold against stats' family objects.
#include "family_entry.h"

#include "family.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Last, as its macros rename the distribution functions.
#include <Rmath.h>

namespace {

using namespace velto::family;

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// Being noreturn, a call ends the check on the spot, so the callers below use the index i straight
// after testing it for -1, without an else.
[[noreturn]] void disagree(const std::string& what) {
    throw std::invalid_argument(
        "velto's family codes in R and in its compiled library disagree (" + what +
        "); reinstall velto from one source.");
}

// The index of name in the character vector names, or -1.
R_xlen_t find_name(SEXP names, const char* name) {
    // NA_STRING is passed over because its characters read "NA" and could match a real name. The
    // comparison is exact and case sensitive, and with duplicate names the first one wins.
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i)
        if (STRING_ELT(names, i) != NA_STRING &&
            std::string(CHAR(STRING_ELT(names, i))) == name)
            return i;
    return -1;
}

// The type must match exactly: an integer vector fails where REALSXP is asked for. This has to run
// before INTEGER(), REAL() or LOGICAL() takes a pointer, since the loops index up to len without
// further tests.
void check_type(SEXP v, int type, R_xlen_t len, const char* what) {
    if (TYPEOF(v) != type || Rf_xlength(v) != len)
        throw std::invalid_argument(std::string(what) + ": wrong type or length");
}

}  // namespace

SEXP family_check(SEXP link_codes, SEXP family_names, SEXP family_codes,
                  SEXP variance_names, SEXP dispersion) {
    // Without names the attribute is R_NilValue, whose type is not STRSXP, so an unnamed vector is
    // refused by the next test.
    SEXP link_names = Rf_getAttrib(link_codes, R_NamesSymbol);
    if (TYPEOF(link_codes) != INTSXP || TYPEOF(link_names) != STRSXP)
        throw std::invalid_argument("link codes must be a named integer vector");
    // The equal count comes first because the loop below only looks up the library's names in R's.
    // Together they also rule out an extra link on R's side, as long as the library's names are
    // distinct.
    if (Rf_xlength(link_codes) != kLinkCount)
        disagree("R names " + std::to_string(Rf_xlength(link_codes)) +
                 " links, the library " + std::to_string(kLinkCount));
    for (const LinkEntry& e : kLinks) {
        const R_xlen_t i = find_name(link_names, e.name);
        if (i < 0) disagree("link " + quoted(e.name) + " is missing in R");
        if (INTEGER(link_codes)[i] != static_cast<int>(e.code))
            disagree("link " + quoted(e.name) + " is " +
                     std::to_string(INTEGER(link_codes)[i]) + " in R, " +
                     std::to_string(static_cast<int>(e.code)) + " in the library");
    }
    if (TYPEOF(family_names) != STRSXP)
        throw std::invalid_argument("family names must be a character vector");
    const R_xlen_t n = Rf_xlength(family_names);
    // The four family vectors are parallel: the index found in family_names reads the code,
    // variance and dispersion of the same family, so all must have length n.
    check_type(family_codes, INTSXP, n, "family codes");
    check_type(variance_names, STRSXP, n, "variance names");
    check_type(dispersion, LGLSXP, n, "dispersion");
    if (n != kFamilyCount)
        disagree("R names " + std::to_string(n) + " families, the library " +
                 std::to_string(kFamilyCount));
    for (const FamilyEntry& e : kFamilies) {
        const R_xlen_t i = find_name(family_names, e.name);
        if (i < 0) disagree("family " + quoted(e.name) + " is missing in R");
        if (INTEGER(family_codes)[i] != static_cast<int>(e.code))
            disagree("family " + quoted(e.name) + " is " +
                     std::to_string(INTEGER(family_codes)[i]) + " in R, " +
                     std::to_string(static_cast<int>(e.code)) + " in the library");
        const SEXP variance = STRING_ELT(variance_names, i);
        if (variance == NA_STRING || std::string(CHAR(variance)) != e.variance_name)
            disagree("family " + quoted(e.name) + " has variance " +
                     quoted(e.variance_name) + " in the library only");
        // Comparing with TRUE makes an NA count as not estimated, so NA disagrees only with a
        // family whose dispersion the library estimates.
        if ((LOGICAL(dispersion)[i] == TRUE) != e.dispersion)
            disagree("family " + quoted(e.name) + " estimates its dispersion in " +
                     (e.dispersion ? "the library" : "R") + " only");
    }
    return R_NilValue;
}

SEXP family_values(SEXP family, SEXP link, SEXP etas, SEXP mus, SEXP ys, SEXP wts) {
    if (TYPEOF(family) != INTSXP || Rf_xlength(family) != 1 || TYPEOF(link) != INTSXP ||
        Rf_xlength(link) != 1)
        throw std::invalid_argument("family and link must be single integer codes");
    // An unknown family gives a null entry, and the || then stops before find_link. Past this test
    // entry can be dereferenced and code has been set.
    const FamilyEntry* entry = find_family(INTEGER(family)[0]);
    Link code;
    if (!entry || !find_link(INTEGER(link)[0], code))
        throw std::invalid_argument("family: unknown family or link code");
    const R_xlen_t n = Rf_xlength(etas);
    check_type(etas, REALSXP, n, "eta");
    check_type(mus, REALSXP, n, "mu");
    check_type(ys, REALSXP, n, "y");
    check_type(wts, REALSXP, n, "wt");
    const char* names[] = {"linkfun", "linkinv", "mu.eta", "mu.eta.deriv", "valideta",
                           "variance", "variance.deriv", "validmu", "dev.resids",
                           "observed.factor", "canonical"};
    const int count = sizeof(names) / sizeof(names[0]);
    // Only the list and its names are protected. Each column is stored in the list as soon as it
    // is allocated and is kept alive by it from then on.
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) {
        SET_STRING_ELT(out_names, k, Rf_mkChar(names[k]));
        // The positions follow names: 4 is valideta, 7 validmu and 10 canonical, the logical
        // results. Canonical belongs to the pair of link and variance, not to an element, so it
        // has length 1. A change in the order of names must be carried through here and in the
        // loop below.
        const bool logical = k == 4 || k == 7 || k == 10;
        SET_VECTOR_ELT(out, k, Rf_allocVector(logical ? LGLSXP : REALSXP, k == 10 ? 1 : n));
    }
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    const double *eta = REAL(etas), *mu = REAL(mus), *y = REAL(ys), *wt = REAL(wts);
    // The generic lambda is compiled for each model type with_family passes. Only the type of
    // model is used, through M's static functions, so the link and variance are chosen once and
    // not per element.
    with_family(code, entry->variance, [&](auto model) {
        typedef decltype(model) M;
        for (R_xlen_t i = 0; i < n; ++i) {
            REAL(VECTOR_ELT(out, 0))[i] = M::linkfun(mu[i]);
            REAL(VECTOR_ELT(out, 1))[i] = M::linkinv(eta[i]);
            REAL(VECTOR_ELT(out, 2))[i] = M::mu_eta(eta[i]);
            REAL(VECTOR_ELT(out, 3))[i] = M::mu_eta_deriv(eta[i]);
            LOGICAL(VECTOR_ELT(out, 4))[i] = M::valid_eta(eta[i]);
            REAL(VECTOR_ELT(out, 5))[i] = M::variance(mu[i]);
            REAL(VECTOR_ELT(out, 6))[i] = M::variance_deriv(mu[i]);
            LOGICAL(VECTOR_ELT(out, 7))[i] = M::valid_mu(mu[i]);
            REAL(VECTOR_ELT(out, 8))[i] = M::dev_resid(y[i], mu[i], wt[i]);
            // The mean here comes from eta[i], not from the mus argument, so this column does not
            // change with mu.
            REAL(VECTOR_ELT(out, 9))[i] = M::observed_factor(eta[i], M::linkinv(eta[i]));
        }
        // Set outside the loop, so that it is filled even when n is 0.
        LOGICAL(VECTOR_ELT(out, 10))[0] = M::canonical;
    });
    UNPROTECT(2);
    return out;
}

namespace {

// stats' aic of the family, from its own formula; R's sum() adds in long
// double, and so does this.
double family_aic(Family family, const double* y, const double* n, const double* mu,
                  const double* wt, R_xlen_t len, double dev) {
    // The sums stay in long double until they are complete and are cast to double once, in the
    // return expressions.
    long double s = 0, total_wt = 0;
    switch (family) {
    case Family::binomial: {
        bool counts = false;
        // One n above 1 is enough to treat all rows as counts of trials; otherwise the weights
        // serve as the trials.
        for (R_xlen_t i = 0; i < len && !counts; ++i) counts = n[i] > 1;
        for (R_xlen_t i = 0; i < len; ++i) {
            const double m = counts ? n[i] : wt[i];
            // With n = 10, wt = 20 and y = 0.3, m is 10, the factor 2 and x 3, so the log density
            // of 3 successes in 10 counts twice. A row with m = 0 gets factor 0 instead of a
            // division by zero.
            const double factor = m > 0 ? wt[i] / m : 0;
            // m * y[i] may miss a whole number by a rounding error, and dbinom expects whole
            // arguments.
            const double x = std::nearbyint(m * y[i]), size = std::nearbyint(m);
            // One trial: dbinom's log density is log(mu) or log(1 - mu),
            // which its saddle-point form equals to rounding.
            if (size == 1 && (x == 0 || x == 1))
                s += factor * (x == 1 ? std::log(mu[i]) : std::log1p(-mu[i]));
            else
                s += factor * Rf_dbinom(x, size, mu[i], 1);
        }
        return -2 * static_cast<double>(s);
    }
    case Family::poisson:
        for (R_xlen_t i = 0; i < len; ++i) {
            // The tolerance is absolute up to |y| = 1 and relative beyond: y = 2.5 is off by 0.5
            // against 2.5e-7 and fails. One such value makes the whole result NA, before dpois
            // sees it.
            if (std::fabs(y[i] - std::nearbyint(y[i])) > 1e-7 * std::max(1.0, std::fabs(y[i])))
                return NA_REAL;
            s += Rf_dpois(y[i], mu[i], 1) * wt[i];
        }
        return -2 * static_cast<double>(s);
    case Family::gamma: {
        for (R_xlen_t i = 0; i < len; ++i) total_wt += wt[i];
        // The dispersion is the deviance over the total weight. Shape 1 / disp and scale mu * disp
        // give mean mu and variance disp * mu^2: for disp = 0.5 and mu = 4, shape 2 and scale 2
        // give mean 4 and variance 8.
        const double disp = dev / static_cast<double>(total_wt);
        for (R_xlen_t i = 0; i < len; ++i)
            s += Rf_dgamma(y[i], 1 / disp, mu[i] * disp, 1) * wt[i];
        // The added 2 counts the dispersion as one more estimated parameter; the gaussian and
        // inverse gaussian cases add it too.
        return -2 * static_cast<double>(s) + 2;
    }
    case Family::gaussian: {
        for (R_xlen_t i = 0; i < len; ++i) s += std::log(wt[i]);
        // The number of rows, not the sum of the weights, which enter only through dev and the sum
        // of their logs.
        const double nobs = static_cast<double>(len);
        return nobs * (std::log(dev / nobs * 2 * M_PI) + 1) + 2 - static_cast<double>(s);
    }
    case Family::inverse_gaussian: {
        for (R_xlen_t i = 0; i < len; ++i) {
            total_wt += wt[i];
            s += std::log(y[i]) * wt[i];
        }
        // Unlike the gaussian case, the total weight takes the place of the number of
        // observations.
        const double sw = static_cast<double>(total_wt);
        return sw * (1 + std::log(dev / sw * 2 * M_PI)) + 3 * static_cast<double>(s) + 2;
    }
    default:
        return NA_REAL;
    }
}

}  // namespace

// The residuals and the null deviance need the link and variance functions and are formed inside
// with_family; the aic needs only the family's code and follows from family_aic. The length of y
// sets the length every other per-row vector must have.
SEXP family_glm_summary(SEXP family, SEXP link, SEXP ys, SEXP ns, SEXP mus, SEXP etas,
                        SEXP wts, SEXP offsets, SEXP devs, SEXP options) {
    if (TYPEOF(family) != INTSXP || Rf_xlength(family) != 1 || TYPEOF(link) != INTSXP ||
        Rf_xlength(link) != 1)
        throw std::invalid_argument("family and link must be single integer codes");
    const FamilyEntry* entry = find_family(INTEGER(family)[0]);
    Link code;
    if (!entry || !find_link(INTEGER(link)[0], code))
        throw std::invalid_argument("family: unknown family or link code");
    const R_xlen_t len = Rf_xlength(ys);
    check_type(ys, REALSXP, len, "y");
    check_type(ns, REALSXP, len, "n");
    check_type(mus, REALSXP, len, "mu");
    check_type(etas, REALSXP, len, "eta");
    check_type(wts, REALSXP, len, "wt");
    check_type(offsets, REALSXP, len, "offset");
    check_type(devs, REALSXP, 1, "dev");
    check_type(options, LGLSXP, 2, "options");
    // An NA option reads as FALSE.
    const bool intercept = LOGICAL(options)[0] == TRUE, aic_too = LOGICAL(options)[1] == TRUE;
    const double *y = REAL(ys), *mu = REAL(mus), *eta = REAL(etas), *wt = REAL(wts),
                 *offset = REAL(offsets);
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_STRING_ELT(names, 0, Rf_mkChar("residuals"));
    SET_STRING_ELT(names, 1, Rf_mkChar("null.deviance"));
    SET_STRING_ELT(names, 2, Rf_mkChar("aic"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    // Stored in the protected list before anything else is allocated, so r stays valid through the
    // allocations that follow.
    SEXP residuals = Rf_allocVector(REALSXP, len);
    SET_VECTOR_ELT(out, 0, residuals);
    double* r = REAL(residuals);
    double nulldev = 0;
    with_family(code, entry->variance, [&](auto model) {
        typedef decltype(model) M;
        for (R_xlen_t i = 0; i < len; ++i) r[i] = (y[i] - mu[i]) / M::mu_eta(eta[i]);
        long double s = 0;
        // The null model with an intercept has one mean for all rows: y = 0, 1, 1 with weights 1,
        // 1, 2 gives 3 / 4 = 0.75. Without one each row has its own mean, from its offset alone.
        if (intercept) {
            long double swy = 0, sw = 0;
            for (R_xlen_t i = 0; i < len; ++i) {
                swy += wt[i] * y[i];
                sw += wt[i];
            }
            // Both sums are rounded to double before the division, as separate calls of R's sum()
            // would return them.
            const double wtdmu = static_cast<double>(swy) / static_cast<double>(sw);
            for (R_xlen_t i = 0; i < len; ++i) s += M::dev_resid(y[i], wtdmu, wt[i]);
        } else {
            for (R_xlen_t i = 0; i < len; ++i)
                s += M::dev_resid(y[i], M::linkinv(offset[i]), wt[i]);
        }
        nulldev = static_cast<double>(s);
    });
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(nulldev));
    // ns is read for the binomial family only, and dev only where the formula estimates a
    // dispersion.
    SET_VECTOR_ELT(out, 2, Rf_ScalarReal(aic_too ? family_aic(entry->code, y, REAL(ns), mu, wt,
                                                              len, REAL(devs)[0])
                                                 : NA_REAL));
    UNPROTECT(2);
    return out;
}
