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
#include <cmath>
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

// The names of glm::Status and of Result::stop_reason, as R reads them
// (R/glm.R), in the enums' order.
constexpr const char* kStatusNames[] = {
    "ok",          "no_valid_start", "inner_loop_1", "inner_loop_2", "na_variance",
    "zero_variance", "na_mu_eta",    "nonfinite_x",  "nonfinite_z",  "invalid_start"};
constexpr const char* kStopNames[] = {"none", "no_informative_rows",
                                      "nonfinite_coefficients"};
static_assert(sizeof(kStatusNames) / sizeof(kStatusNames[0]) ==
                  static_cast<std::size_t>(glm::Status::invalid_start) + 1,
              "a status without a name");

// The one number of a setting, refused unless it is one finite number (or
// TRUE/FALSE for a flag).
inline double setting(SEXP v, const std::string& name, bool flag) {
    const bool number = (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP ||
                         (flag && TYPEOF(v) == LGLSXP)) && Rf_xlength(v) == 1;
    const double x = number ? Rf_asReal(v) : NA_REAL;
    if (!number || !std::isfinite(x))
        throw std::invalid_argument("control$" + name + " must be " +
                                    (flag ? "TRUE or FALSE" : "one finite number"));
    return x;
}

// The engine's settings from R's named list (run_glm_engine in R/glm.R):
// every one of epsilon, maxit, tol, trace, step_epsilon and newton, each
// once. An unknown name is refused, so that a setting cannot be lost to a
// misspelling, and so is a missing one, so that none is taken by default.
inline glm::Control control_of(SEXP list) {
    static const char* const fields[] = {"epsilon", "maxit", "tol", "trace",
                                         "step_epsilon", "newton"};
    constexpr int count = sizeof(fields) / sizeof(fields[0]);
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(list) != VECSXP || Rf_isNull(names))
        throw std::invalid_argument("control must be a named list");
    double value[count];
    bool seen[count] = {false, false, false, false, false, false};
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
        const std::string name = CHAR(STRING_ELT(names, i));
        int f = 0;
        while (f < count && name != fields[f]) ++f;
        if (f == count) {
            std::string all;
            for (int k = 0; k < count; ++k) all += std::string(k ? ", " : "") + fields[k];
            throw std::invalid_argument("control has \"" + name + "\", not one of " + all);
        }
        if (seen[f]) throw std::invalid_argument("control$" + name + " is given twice");
        seen[f] = true;
        value[f] = setting(VECTOR_ELT(list, i), name, f == 3 || f == 5);
    }
    for (int f = 0; f < count; ++f)
        if (!seen[f]) throw std::invalid_argument(std::string("control$") + fields[f] + " is missing");
    if (!(value[1] >= 1)) throw std::invalid_argument("maxit must be at least 1");
    return glm::Control{value[0], static_cast<int>(value[1]), value[2], value[3] != 0,
                        value[4], value[5] != 0, poll_r};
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
    const glm::Control control = control_of(controls);

    // The result, allocated before the engine's buffers.
    Rcpp::NumericVector coefficients(p), eta(n), mu(n), weights(n), z(n);
    Rcpp::IntegerVector good(n), pivot(p);
    // How the fit ended, by name; status and stop_reason are set once the
    // engine's objects are gone.
    Rcpp::IntegerVector rank(1), iter(1), divergences(1), out_of_bounds(1), newton_steps(1);
    Rcpp::LogicalVector converged(1), boundary(1);
    Rcpp::NumericVector deviance(1);
    Rcpp::CharacterVector status(1), stop_reason(1);
    Rcpp::List info = Rcpp::List::create(
        Rcpp::Named("status") = status, Rcpp::Named("rank") = rank,
        Rcpp::Named("iter") = iter, Rcpp::Named("converged") = converged,
        Rcpp::Named("boundary") = boundary, Rcpp::Named("deviance") = deviance,
        Rcpp::Named("divergences") = divergences,
        Rcpp::Named("out_of_bounds") = out_of_bounds,
        Rcpp::Named("stop_reason") = stop_reason);
    std::copy(REAL(etas), REAL(etas) + n, eta.begin());
    for (R_xlen_t j = 0; j < p; ++j) pivot[j] = static_cast<int>(j + 1);
    Rcpp::List out = Rcpp::List::create(
        Rcpp::Named("coefficients") = coefficients, Rcpp::Named("eta") = eta,
        Rcpp::Named("mu") = mu, Rcpp::Named("weights") = weights,
        Rcpp::Named("z") = z, Rcpp::Named("good") = good,
        Rcpp::Named("pivot") = pivot, Rcpp::Named("info") = info,
        Rcpp::Named("newton_steps") = newton_steps);
    int status_code = 0, stop_code = 0;
    {
        const Column y(REAL(ys), n), prior(REAL(priors), n), offset(REAL(offsets), n);
        glm::Result res{Output(coefficients.begin(), p), Output(eta.begin(), n),
                        Output(mu.begin(), n), Output(weights.begin(), n),
                        Output(z.begin(), n), good.begin(), pivot.begin()};
        std::unique_ptr<glm::Family> fam = make_family(y, prior);
        run(y, prior, offset, Rf_isNull(starts) ? nullptr : REAL(starts), *fam, control, res);
        rank[0] = res.rank;
        iter[0] = res.iter;
        converged[0] = res.converged;
        boundary[0] = res.boundary;
        deviance[0] = res.deviance;
        divergences[0] = res.divergences;
        out_of_bounds[0] = res.out_of_bounds;
        newton_steps[0] = res.newton_steps;
        status_code = static_cast<int>(res.status);
        stop_code = res.stop_reason;
    }
    r_alloc([&] {
        SET_STRING_ELT(status, 0, Rf_mkChar(kStatusNames[status_code]));
        SET_STRING_ELT(stop_reason, 0, Rf_mkChar(kStopNames[stop_code]));
        return R_NilValue;
    });
    return out;
}

}  // namespace glm_call
}  // namespace velto

#endif
