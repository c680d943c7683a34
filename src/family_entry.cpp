// The family module's .Call bodies: the comparison of R's code table with
// the library's, run when the package loads, and the module's functions
// element by element, which the tests hold against stats' family objects.
#include "family_entry.h"

#include "family.h"

#include <stdexcept>
#include <string>

namespace {

using namespace velto::family;

std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

[[noreturn]] void disagree(const std::string& what) {
    throw std::invalid_argument(
        "velto's family codes in R and in its compiled library disagree (" + what +
        "); reinstall velto from one source.");
}

// The index of name in the character vector names, or -1.
R_xlen_t find_name(SEXP names, const char* name) {
    for (R_xlen_t i = 0; i < Rf_xlength(names); ++i)
        if (STRING_ELT(names, i) != NA_STRING &&
            std::string(CHAR(STRING_ELT(names, i))) == name)
            return i;
    return -1;
}

void check_type(SEXP v, int type, R_xlen_t len, const char* what) {
    if (TYPEOF(v) != type || Rf_xlength(v) != len)
        throw std::invalid_argument(std::string(what) + ": wrong type or length");
}

}  // namespace

SEXP family_check(SEXP link_codes, SEXP family_names, SEXP family_codes,
                  SEXP variance_names, SEXP dispersion) {
    SEXP link_names = Rf_getAttrib(link_codes, R_NamesSymbol);
    if (TYPEOF(link_codes) != INTSXP || TYPEOF(link_names) != STRSXP)
        throw std::invalid_argument("link codes must be a named integer vector");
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
    SEXP out = PROTECT(Rf_allocVector(VECSXP, count));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, count));
    for (int k = 0; k < count; ++k) {
        SET_STRING_ELT(out_names, k, Rf_mkChar(names[k]));
        const bool logical = k == 4 || k == 7 || k == 10;
        SET_VECTOR_ELT(out, k, Rf_allocVector(logical ? LGLSXP : REALSXP, k == 10 ? 1 : n));
    }
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    const double *eta = REAL(etas), *mu = REAL(mus), *y = REAL(ys), *wt = REAL(wts);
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
            REAL(VECTOR_ELT(out, 9))[i] = M::observed_factor(eta[i], M::linkinv(eta[i]));
        }
        LOGICAL(VECTOR_ELT(out, 10))[0] = M::canonical;
    });
    UNPROTECT(2);
    return out;
}
