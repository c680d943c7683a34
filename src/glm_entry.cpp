// The bodies of the engine's .Call routines: check and map R's arguments,
// allocate the R result before any working buffer, run the engine into it.
// A family that is not built in is a pair of R closures, called here on the
// calling thread between the native steps.
#include "entry.h"

#include "glm_call.h"
#include "glm_engine.h"

#include "final_qr.h"

#include <cmath>
#include <cstring>
#include <functional>

namespace {

using velto::glm::Column;
using velto::glm::Design;
using velto::glm::Output;

using velto::glm_call::check_double;
using velto::glm_call::poll_r;

Design design(SEXP x) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x))
        throw std::invalid_argument("x must be a double matrix");
    return Design(REAL(x), Rf_nrows(x), Rf_ncols(x));
}

Column column(SEXP v) { return Column(REAL(v), Rf_xlength(v)); }

// Calls an R closure with one or two double vectors. R's allocations and the
// call run under unwind protection, so an R error (or an interrupt) unwinds
// through the engine's C++ objects before R takes its jump.
SEXP call_r(SEXP fn, const Eigen::VectorXd& a, const Eigen::VectorXd* b, bool flag) {
    return Rcpp::unwindProtect([&]() -> SEXP {
        SEXP ra = PROTECT(Rf_allocVector(REALSXP, a.size()));
        std::memcpy(REAL(ra), a.data(), sizeof(double) * a.size());
        SEXP call;
        if (b) {
            SEXP rb = PROTECT(Rf_allocVector(REALSXP, b->size()));
            std::memcpy(REAL(rb), b->data(), sizeof(double) * b->size());
            call = PROTECT(Rf_lang3(fn, ra, rb));
        } else {
            SEXP rf = PROTECT(Rf_ScalarLogical(flag));
            call = PROTECT(Rf_lang3(fn, ra, rf));
        }
        SEXP out = Rf_eval(call, R_GlobalEnv);
        UNPROTECT(3);
        return out;
    });
}

// Reads element k of the list an R closure returned: a double vector.
const double* element(SEXP list, int k, R_xlen_t len, const char* what) {
    if (TYPEOF(list) != VECSXP || Rf_xlength(list) <= k)
        throw std::invalid_argument("family: internal closure returned no list");
    SEXP v = VECTOR_ELT(list, k);
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != len)
        throw std::invalid_argument(std::string("family: ") + what +
                                    " must give one number per observation");
    return REAL(v);
}

class RFamily : public velto::glm::Family {
public:
    RFamily(SEXP evaluate, SEXP working) : evaluate_(evaluate), working_(working) {}

    void evaluate(const Eigen::VectorXd& eta, Eigen::VectorXd& mu,
                  bool with_deviance, double& deviance, bool& valid) override {
        Rcpp::Shield<SEXP> out(call_r(evaluate_, eta, nullptr, with_deviance));
        const R_xlen_t n = eta.size();
        mu = Eigen::Map<const Eigen::VectorXd>(element(out, 0, n, "linkinv"), n);
        if (with_deviance) deviance = *element(out, 1, 1, "the deviance");
        valid = *element(out, 2, 1, "valideta and validmu") != 0;
    }

    void working(const Eigen::VectorXd& eta, const Eigen::VectorXd& mu,
                 Eigen::VectorXd& mu_eta, Eigen::VectorXd& variance) override {
        Rcpp::Shield<SEXP> out(call_r(working_, eta, &mu, false));
        const R_xlen_t n = eta.size();
        mu_eta = Eigen::Map<const Eigen::VectorXd>(element(out, 0, n, "mu.eta"), n);
        variance = Eigen::Map<const Eigen::VectorXd>(element(out, 1, n, "variance"), n);
    }

private:
    SEXP evaluate_, working_;
};

}  // namespace

SEXP glm_irls(SEXP xs, SEXP ys, SEXP priors, SEXP offsets, SEXP etas,
              SEXP starts, SEXP family, SEXP controls) {
    const Design x = design(xs);
    return velto::glm_call::irls_call(
        x.rows(), x.cols(), ys, priors, offsets, etas, starts, controls,
        [&](const Column& y, const Column& prior) -> std::unique_ptr<velto::glm::Family> {
            if (velto::glm_call::is_codes(family))
                return velto::glm_call::coded_family(family, y, prior);
            if (TYPEOF(family) == VECSXP && Rf_xlength(family) == 2 &&
                Rf_isFunction(VECTOR_ELT(family, 0)) && Rf_isFunction(VECTOR_ELT(family, 1)))
                return std::unique_ptr<velto::glm::Family>(
                    new RFamily(VECTOR_ELT(family, 0), VECTOR_ELT(family, 1)));
            throw std::invalid_argument("family must be two codes or two R functions");
        },
        [&](const Column& y, const Column& prior, const Column& offset, const double* start,
            velto::glm::Family& fam, const velto::glm::Control& control,
            velto::glm::Result& res) {
            velto::glm::irls(x, y, prior, offset, start, fam, control, res);
        });
}

SEXP glm_qr(SEXP xs, SEXP ws, SEXP zs, SEXP goods, SEXP pivots, SEXP dimnames,
            SEXP tols) {
    const Design x = design(xs);
    const R_xlen_t n = x.rows(), p = x.cols();
    check_double(ws, n, "w");
    check_double(zs, n, "z");
    check_double(tols, 1, "tol");
    if (TYPEOF(goods) != INTSXP || Rf_xlength(goods) != n)
        throw std::invalid_argument("good must be an integer vector, one per row");
    if (TYPEOF(pivots) != INTSXP || Rf_xlength(pivots) != p)
        throw std::invalid_argument("pivot must be an integer vector, one per column");
    const int* good = INTEGER(goods);
    R_xlen_t rows = 0;
    for (R_xlen_t i = 0; i < n; ++i) rows += good[i] != 0;
    for (R_xlen_t j = 0; j < p; ++j)
        if (INTEGER(pivots)[j] < 1 || INTEGER(pivots)[j] > p)
            throw std::invalid_argument("pivot must index the columns of x");

    // The QR matrix carries its dimnames from the start, so that R never
    // copies it to name it.
    Rcpp::NumericMatrix qr(Rcpp::no_init(static_cast<int>(rows), static_cast<int>(p)));
    if (!Rf_isNull(dimnames)) Rf_setAttrib(qr, R_DimNamesSymbol, dimnames);
    Rcpp::NumericVector qraux(p), effects(rows);
    Rcpp::IntegerVector pivot(INTEGER(pivots), INTEGER(pivots) + p);
    Rcpp::IntegerVector rank(1);
    // glm.fit's R, the upper triangle of the QR's first p rows, named by the
    // columns as given; with fewer rows than columns it is made in R.
    const bool square = rows >= p;
    Rcpp::NumericMatrix upper(square ? static_cast<int>(p) : 0, square ? static_cast<int>(p) : 0);
    const SEXP colnames = Rf_isNull(dimnames) ? R_NilValue : VECTOR_ELT(dimnames, 1);
    if (square && !Rf_isNull(colnames))
        Rf_setAttrib(upper, R_DimNamesSymbol, Rcpp::List::create(colnames, colnames));
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("qr") = qr,
                                        Rcpp::Named("qraux") = qraux,
                                        Rcpp::Named("effects") = effects,
                                        Rcpp::Named("pivot") = pivot,
                                        Rcpp::Named("rank") = rank,
                                        Rcpp::Named("R") = square ? SEXP(upper) : R_NilValue);
    velto::qr::final_qr(x, column(ws), column(zs), good, pivot.begin(), REAL(tols)[0],
                        Eigen::Map<Eigen::MatrixXd>(qr.begin(), rows, p),
                        Output(qraux.begin(), p), Output(effects.begin(), rows),
                        rank[0], poll_r);
    for (R_xlen_t j = 0; square && j < p; ++j)
        for (R_xlen_t i = 0; i <= j; ++i) upper(i, j) = qr(i, j);
    return out;
}

// The start stats' binomial, poisson and Gamma initialize make for a
// numeric vector y, in one pass: list(y, n, mustart), y as binomial's
// makes it (double, the responses of weight-zero rows set to 0; the given
// vector itself where that changes nothing) and as given for the others. NULL
// wherever that initialize would stop or warn, or y or the weights are not
// all finite, so that R runs the family's own code and says it in its
// words.
SEXP glm_start(SEXP codes, SEXP ys, SEXP weights) {
    if (TYPEOF(codes) != INTSXP || Rf_xlength(codes) != 1)
        throw std::invalid_argument("family must be one code");
    const int family = INTEGER(codes)[0];
    const R_xlen_t n = Rf_xlength(ys);
    const bool numeric = TYPEOF(ys) == REALSXP || TYPEOF(ys) == INTSXP;
    if (!numeric || !Rf_isNull(Rf_getAttrib(ys, R_DimSymbol)) ||
        TYPEOF(weights) != REALSXP || Rf_xlength(weights) != n)
        return R_NilValue;
    const double* w = REAL(weights);
    const bool real = TYPEOF(ys) == REALSXP;
    // binomial's y is a new vector only where it differs from the one given.
    bool new_y = family == 1 && !real;
    if (family == 1 && real)
        for (R_xlen_t i = 0; i < n && !new_y; ++i) new_y = w[i] == 0 && REAL(ys)[i] != 0;
    Rcpp::NumericVector y(new_y ? n : 0), trials(n), mustart(n);
    const double* yr = real ? REAL(ys) : nullptr;
    const int* yi = real ? nullptr : INTEGER(ys);
    for (R_xlen_t i = 0; i < n; ++i) {
        if (!real && yi[i] == NA_INTEGER) return R_NilValue;
        double v = real ? yr[i] : yi[i];
        if (!std::isfinite(v) || !std::isfinite(w[i])) return R_NilValue;
        double start;
        switch (family) {
        case 1: {  // binomial
            if (w[i] == 0) v = 0;
            if (v < 0 || v > 1) return R_NilValue;
            const double m = w[i] * v;
            if (std::fabs(m - std::nearbyint(m)) > 1e-3) return R_NilValue;
            start = (m + 0.5) / (w[i] + 1);
            break;
        }
        case 3:  // poisson
            if (v < 0) return R_NilValue;
            start = v + 0.1;
            break;
        case 5:  // Gamma
            if (v <= 0) return R_NilValue;
            start = v;
            break;
        default:
            return R_NilValue;
        }
        if (new_y) y[i] = v;
        trials[i] = 1;
        mustart[i] = start;
    }
    return Rcpp::List::create(Rcpp::Named("y") = new_y ? SEXP(y) : ys,
                              Rcpp::Named("n") = trials,
                              Rcpp::Named("mustart") = mustart);
}
