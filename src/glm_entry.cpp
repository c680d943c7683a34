// The bodies of the engine's .Call routines: check and map R's arguments,
// allocate the R result before any working buffer, run the engine into it.
// A family that is not built in is a pair of R closures, called here on the
// calling thread between the native steps.
#include "entry.h"

#include "glm_engine.h"

#include "final_qr.h"

#include <cstring>
#include <functional>

namespace {

using velto::glm::Column;
using velto::glm::Design;
using velto::glm::Output;

void check_double(SEXP v, R_xlen_t len, const char* what) {
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != len)
        throw std::invalid_argument(std::string(what) + " must be a double vector of length " +
                                    std::to_string(static_cast<long long>(len)));
}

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

// Stops the fit at an interrupt or an expired time limit: R's jump is taken
// under unwind protection, so it comes out as an exception that unwinds the
// engine's objects, and the entry lets R's jump go on once they are gone.
// R looks at the clock of its time limits only at one call of
// R_CheckUserInterrupt() in several, hence a thousand (microseconds).
void poll_r() {
    velto::r_alloc([] {
        for (int i = 0; i < 1000; ++i) R_CheckUserInterrupt();
        return R_NilValue;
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
    const R_xlen_t n = x.rows(), p = x.cols();
    check_double(ys, n, "y");
    check_double(priors, n, "weights");
    check_double(offsets, n, "offset");
    check_double(etas, n, "eta");
    if (!Rf_isNull(starts)) check_double(starts, p, "start");
    check_double(controls, 6, "control");
    if (!x.allFinite()) throw std::invalid_argument("NA/NaN/Inf in 'x'");
    const double* ctl = REAL(controls);
    velto::glm::Control control{ctl[0], static_cast<int>(ctl[1]), ctl[2],
                                ctl[3] != 0, ctl[4], ctl[5] != 0, poll_r};
    if (!(control.maxit >= 1)) throw std::invalid_argument("maxit must be at least 1");

    // The result, allocated before the engine's buffers.
    Rcpp::NumericVector coefficients(p), eta(n), mu(n), weights(n), z(n);
    Rcpp::IntegerVector good(n), pivot(p);
    Rcpp::NumericVector info(10);
    Rcpp::IntegerVector newton_steps(1);
    std::copy(REAL(etas), REAL(etas) + n, eta.begin());
    for (R_xlen_t j = 0; j < p; ++j) pivot[j] = static_cast<int>(j + 1);
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("coefficients") = coefficients, Rcpp::Named("eta") = eta,
        Rcpp::Named("mu") = mu, Rcpp::Named("weights") = weights,
        Rcpp::Named("z") = z, Rcpp::Named("good") = good,
        Rcpp::Named("pivot") = pivot, Rcpp::Named("info") = info,
        Rcpp::Named("newton_steps") = newton_steps);
    {
        const Column y = column(ys), prior = column(priors), offset = column(offsets);
        velto::glm::Result res{Output(coefficients.begin(), p), Output(eta.begin(), n),
                               Output(mu.begin(), n), Output(weights.begin(), n),
                               Output(z.begin(), n), good.begin(), pivot.begin()};
        std::unique_ptr<velto::glm::Family> fam;
        if (TYPEOF(family) == INTSXP && Rf_xlength(family) == 2) {
            const velto::family::FamilyEntry* entry =
                velto::family::find_family(INTEGER(family)[0]);
            velto::family::Link link;
            if (!entry || !velto::family::find_link(INTEGER(family)[1], link))
                throw std::invalid_argument("family: unknown family or link code");
            fam = velto::glm::native_family(link, entry->variance, y, prior);
        } else if (TYPEOF(family) == VECSXP && Rf_xlength(family) == 2 &&
                   Rf_isFunction(VECTOR_ELT(family, 0)) &&
                   Rf_isFunction(VECTOR_ELT(family, 1))) {
            fam.reset(new RFamily(VECTOR_ELT(family, 0), VECTOR_ELT(family, 1)));
        } else {
            throw std::invalid_argument(
                "family must be two codes or two R functions");
        }
        velto::glm::irls(x, y, prior, offset,
                         Rf_isNull(starts) ? nullptr : REAL(starts), *fam,
                         control, res);
        const double values[] = {static_cast<double>(res.status),
                                 static_cast<double>(res.rank),
                                 static_cast<double>(res.iter),
                                 static_cast<double>(res.converged),
                                 static_cast<double>(res.boundary),
                                 res.deviance,
                                 static_cast<double>(res.divergences),
                                 static_cast<double>(res.out_of_bounds),
                                 static_cast<double>(res.stop_reason), 0.0};
        std::copy(values, values + 10, info.begin());
        newton_steps[0] = res.newton_steps;
    }
    return out;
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
    Rcpp::List out = Rcpp::List::create(Rcpp::Named("qr") = qr,
                                        Rcpp::Named("qraux") = qraux,
                                        Rcpp::Named("effects") = effects,
                                        Rcpp::Named("pivot") = pivot,
                                        Rcpp::Named("rank") = rank);
    velto::qr::final_qr(x, column(ws), column(zs), good, pivot.begin(), REAL(tols)[0],
                        Eigen::Map<Eigen::MatrixXd>(qr.begin(), rows, p),
                        Output(qraux.begin(), p), Output(effects.begin(), rows),
                        rank[0], poll_r);
    return out;
}
