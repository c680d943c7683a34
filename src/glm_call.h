// What the .Call bodies of the fits share, whatever their design (a matrix
// in memory, glm_entry.cpp; a sparse one, sparse_fit.cpp; rows streamed
// from a file, stream_fit.cpp): the argument checks, the poll for
// interrupts, and the IRLS call with its R result allocated before any of
// the engine's buffers.
#ifndef VELTO_GLM_CALL_H
#define VELTO_GLM_CALL_H

#include "entry.h"
#include "glm_engine.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace velto {
namespace glm_call {

inline void check_double(SEXP v, R_xlen_t len, const char* what) {
    if (TYPEOF(v) != REALSXP || Rf_xlength(v) != len)
        throw std::invalid_argument(std::string(what) + " must be a double vector of length " +
                                    std::to_string(static_cast<long long>(len)));
}

// The element `name` of a named list, or R_NilValue.
inline SEXP slot(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::string(CHAR(STRING_ELT(names, i))) == name) return VECTOR_ELT(list, i);
    return R_NilValue;
}

// Stops a fit at an interrupt or an expired time limit: R's jump is taken
// under unwind protection, so it comes out as an exception that unwinds the
// engine's objects, and the entry lets R's jump go on once they are gone.
// R looks at the clock of its time limits only at one call of
// R_CheckUserInterrupt() in several, hence a thousand (microseconds).
inline void poll_r() {
    r_alloc([] {
        for (int i = 0; i < 1000; ++i) R_CheckUserInterrupt();
        return R_NilValue;
    });
}

// The built-in family of two codes (family, link).
inline std::unique_ptr<glm::Family> coded_family(SEXP family, const glm::Column& y,
                                                 const glm::Column& prior) {
    const family::FamilyEntry* entry = family::find_family(INTEGER(family)[0]);
    family::Link link;
    if (!entry || !family::find_link(INTEGER(family)[1], link))
        throw std::invalid_argument("family: unknown family or link code");
    return glm::native_family(link, entry->variance, y, prior);
}

inline bool is_codes(SEXP family) {
    return TYPEOF(family) == INTSXP && Rf_xlength(family) == 2;
}

// The inverse of X' diag(w) X on the kept columns (1-based) of a design of
// n rows and p columns that has no QR: form(w, v, A, b) gives A's lower
// triangle (and b = X' v, unused). The R matrix is allocated first.
template <class Form>
SEXP unscaled_call(R_xlen_t n, R_xlen_t p, SEXP ws, SEXP kepts, Form&& form) {
    check_double(ws, n, "w");
    if (TYPEOF(kepts) != INTSXP) throw std::invalid_argument("kept must be an integer vector");
    const int* kept = INTEGER(kepts);
    const int k = Rf_length(kepts);
    for (int r = 0; r < k; ++r)
        if (kept[r] < 1 || kept[r] > p) throw std::invalid_argument("kept must index x's columns");
    Rcpp::NumericMatrix unscaled(k, k);
    {
        Eigen::MatrixXd A(p, p), K(k, k);
        Eigen::VectorXd b(p);
        const Eigen::VectorXd w = Eigen::Map<const Eigen::VectorXd>(REAL(ws), n);
        form(w, Eigen::VectorXd::Zero(n), A, b);
        A = A.selfadjointView<Eigen::Lower>();
        for (int c = 0; c < k; ++c)
            for (int r = 0; r < k; ++r) K(r, c) = A(kept[r] - 1, kept[c] - 1);
        const Eigen::LLT<Eigen::MatrixXd> llt(K);
        if (llt.info() != Eigen::Success)
            throw std::runtime_error("the information on the kept columns is not positive definite");
        Eigen::Map<Eigen::MatrixXd>(unscaled.begin(), k, k) =
            llt.solve(Eigen::MatrixXd::Identity(k, k));
    }
    return unscaled;
}

// glm_irls's result for a design of n rows and p columns: make_family(y,
// prior) gives the family, run(y, prior, offset, start, family, control,
// result) runs the engine on the design.
template <class MakeFamily, class Run>
SEXP irls_call(R_xlen_t n, R_xlen_t p, SEXP ys, SEXP priors, SEXP offsets, SEXP etas,
               SEXP starts, SEXP controls, MakeFamily&& make_family, Run&& run) {
    using glm::Column;
    using glm::Output;
    check_double(ys, n, "y");
    check_double(priors, n, "weights");
    check_double(offsets, n, "offset");
    check_double(etas, n, "eta");
    if (!Rf_isNull(starts)) check_double(starts, p, "start");
    check_double(controls, 6, "control");
    const double* ctl = REAL(controls);
    const glm::Control control{ctl[0], static_cast<int>(ctl[1]), ctl[2],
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
        const Column y(REAL(ys), n), prior(REAL(priors), n), offset(REAL(offsets), n);
        glm::Result res{Output(coefficients.begin(), p), Output(eta.begin(), n),
                        Output(mu.begin(), n), Output(weights.begin(), n),
                        Output(z.begin(), n), good.begin(), pivot.begin()};
        std::unique_ptr<glm::Family> fam = make_family(y, prior);
        run(y, prior, offset, Rf_isNull(starts) ? nullptr : REAL(starts), *fam, control, res);
        const double values[] = {static_cast<double>(res.status),
                                 static_cast<double>(res.rank),
                                 static_cast<double>(res.iter),
                                 static_cast<double>(res.converged),
                                 static_cast<double>(res.boundary),
                                 res.deviance,
                                 static_cast<double>(res.divergences),
                                 static_cast<double>(res.out_of_bounds),
                                 static_cast<double>(res.stop_reason),
                                 0.0};
        std::copy(values, values + 10, info.begin());
        newton_steps[0] = res.newton_steps;
    }
    return out;
}

}  // namespace glm_call
}  // namespace velto

#endif
