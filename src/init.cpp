// The .Call routines: convert R's arguments, call a fitting function and turn
// its result, or any exception, back into R objects.
#include "entry.h"

#include "adjusted_screen.h"
#include "column_read.h"
#include "screen_plan.h"
#include "family_entry.h"
#include "glm_engine.h"
#include "normal_kernel.h"
#include "routine_normal.h"
#include "routines.h"
#include "screen_columns.h"
#include "sparse_fit.h"
#include "threads.h"
#include "stream_fit.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <R_ext/Rdynload.h>
#if defined(_OPENMP) && !defined(_WIN32)
#include <pthread.h>
#endif

namespace {

bool forked_child = false;

// Runs in the child of every fork once velto is loaded. Eigen's products
// are kept on one thread too; the library is never unloaded (velto has no
// .onUnload), so the handler stays valid for the life of the process.
void on_fork_child() {
    forked_child = true;
    Eigen::setNbThreads(1);
}

typedef Rcpp::List (*fit_fn)(const Eigen::MatrixXd&, const Eigen::VectorXd&,
                             double, int);
typedef Eigen::MatrixXd (*screen_fn)(const Eigen::MatrixXd&,
                                     const Eigen::VectorXd&, double, int,
                                     bool);

// The call of the R function that invoked the routine. sys.calls() sees no
// frames when evaluated in the global environment directly, as Rcpp's own
// look-up does, so it is evaluated through Rcpp's evalq wrapper, and the
// calls from that wrapper on are skipped.
SEXP caller_call() {
    Rcpp::Shield<SEXP> expr(Rf_lang1(Rf_install("sys.calls")));
    Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_eval(expr, R_GlobalEnv));
    SEXP prev = R_NilValue;
    for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur)) {
        if (Rcpp::internal::is_Rcpp_eval_call(CAR(cur))) break;
        prev = cur;
    }
    return prev == R_NilValue ? R_NilValue : CAR(prev);
}

template <typename Exception>
SEXP to_condition(const Exception& ex, bool include_call) {
    Rcpp::Shelter<SEXP> shelter;
    SEXP call = include_call ? shelter(caller_call()) : R_NilValue;
    SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
    return make_condition(ex.what(), call, R_NilValue, classes);
}

// Runs body and turns whatever it throws into an R error. R's jumps (an
// interrupt, a resumed unwind, the error) are taken only after the catch
// blocks, when every native object of the call has been destroyed and no
// C++ exception is left half-handled.
template <typename Body>
SEXP guarded(Body body) {
    static SEXP stop_sym = Rf_install("stop");
    bool interrupted = false;
    SEXP token = NULL;
    SEXP condition = R_NilValue;
    try {
        return body();
    } catch (Rcpp::internal::InterruptedException&) {
        interrupted = true;
    } catch (Rcpp::LongjumpException& ex) {
        token = ex.token;
    } catch (Rcpp::exception& ex) {
        condition = PROTECT(to_condition(ex, ex.include_call()));
    } catch (std::exception& ex) {
        condition = PROTECT(to_condition(ex, true));
    } catch (...) {
        condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
    }
    if (interrupted) {
        Rf_onintr();
        return R_NilValue;
    }
    if (token != NULL) Rcpp::internal::resumeJump(token);
    Rf_eval(PROTECT(Rf_lang2(stop_sym, condition)), R_BaseEnv);
    UNPROTECT(2);
    return R_NilValue;
}

// An argument converted by Rcpp's rules, under unwind protection: R may
// allocate while a converted x is alive.
template <typename T>
T convert(SEXP s) {
    T out;
    velto::r_alloc([&] {
        out = Rcpp::as<T>(s);
        return R_NilValue;
    });
    return out;
}

// The index of `name` among names, refused with the choices otherwise.
template <std::size_t N>
int choice(const std::string& what, const std::string& name, const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<int>(i);
    std::string all;
    for (std::size_t i = 0; i < N; ++i) all += std::string(i ? ", " : "") + names[i];
    throw std::invalid_argument(what + " is \"" + name + "\", not one of " + all);
}

// A screening's plan from R's named list (R/screen-plan.R): family, link,
// tol and maxiters always; test, missing, firth and parallel where the
// engine tests columns. An unknown or repeated name is refused, so that a
// setting cannot be lost to a misspelling.
velto::ScreenPlan screen_plan(SEXP plan) {
    const Rcpp::List list = convert<Rcpp::List>(plan);
    if (list.size() && Rf_isNull(list.names()))
        throw std::invalid_argument("plan must be a named list");
    const Rcpp::CharacterVector names =
        list.size() ? Rcpp::CharacterVector(list.names()) : Rcpp::CharacterVector();
    velto::ScreenPlan out;
    bool seen[8] = {false, false, false, false, false, false, false, false};
    static const char* const fields[] = {"family", "link",     "test", "missing",
                                         "firth",  "parallel", "tol",  "maxiters"};
    static const char* const tests[] = {"lrt", "wald", "score"};
    static const char* const missings[] = {"fail", "omit", "mean"};
    static const char* const firths[] = {"never", "fallback", "always"};
    for (R_xlen_t i = 0; i < list.size(); ++i) {
        const std::string field = Rcpp::as<std::string>(names[i]);
        const int f = choice("a setting of plan", field, fields);
        if (seen[f]) throw std::invalid_argument("plan$" + field + " is given twice");
        seen[f] = true;
        SEXP v = list[i];
        switch (f) {
        case 0: out.family = convert<int>(v); break;
        case 1: out.link = convert<int>(v); break;
        case 2:
            out.test = static_cast<velto::ScreenTest>(
                choice("plan$test", convert<std::string>(v), tests));
            break;
        case 3:
            out.missing = static_cast<velto::ScreenMissing>(
                choice("plan$missing", convert<std::string>(v), missings));
            break;
        case 4:
            out.firth = static_cast<velto::ScreenFirth>(
                choice("plan$firth", convert<std::string>(v), firths));
            break;
        case 5: out.parallel = convert<bool>(v); break;
        case 6: out.tol = convert<double>(v); break;
        default: out.maxiters = convert<int>(v); break;
        }
    }
    for (int f : {0, 1, 6, 7})
        if (!seen[f])
            throw std::invalid_argument(std::string("plan$") + fields[f] + " is missing");
    return out;
}

// x as a dense double matrix, by RcppEigen's rules: the dimension test
// first, then R's coercion to double, then the copy. The copy of a large x
// is spread over the OpenMP team, so that it does not leave every core idle
// (each thread also takes the page faults of its own part). Never more than
// the matrix holds is copied.
Eigen::MatrixXd as_matrix(SEXP xs) {
    Rcpp::Shield<SEXP> dims(Rf_getAttrib(xs, R_DimSymbol));
    if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
    const int* d = INTEGER(dims);
    // Coerced before x is allocated, so that an R error here leaks nothing.
    Rcpp::Shield<SEXP> values(
        velto::r_alloc([&] { return Rcpp::r_cast<REALSXP>(xs); }));
    Eigen::MatrixXd x(d[0], d[1]);
    const double* from = REAL(values);
    double* to = x.data();
    const Eigen::Index len = std::min<Eigen::Index>(Rf_xlength(values), x.size());
    const Eigen::Index chunk = 1 << 16;
    const Eigen::Index chunks = (len + chunk - 1) / chunk;
#ifdef _OPENMP
#pragma omp parallel for schedule(static) num_threads(velto::team_size(chunks, 16))
#endif
    for (Eigen::Index k = 0; k < chunks; ++k) {
        const Eigen::Index begin = k * chunk;
        std::copy(from + begin, from + std::min(len, begin + chunk), to + begin);
    }
    return x;
}

// Arguments are converted one statement each, in the order x, y, (parallel,)
// maxiters, tol, so which error a caller sees does not rest on the compiler.
SEXP call_fit(fit_fn fit, SEXP xs, SEXP ys, SEXP tols, SEXP maxiterss) {
    return guarded([&]() -> SEXP {
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        const Eigen::MatrixXd x = as_matrix(xs);
        const Eigen::VectorXd y = convert<Eigen::VectorXd>(ys);
        const int maxiters = convert<int>(maxiterss);
        const double tol = convert<double>(tols);
        const Rcpp::List fitted = fit(x, y, tol, maxiters);
        velto::r_alloc([&] {
            result = fitted;
            return R_NilValue;
        });
        return result;
    });
}

SEXP call_screen(screen_fn screen, SEXP xs, SEXP ys, SEXP tols,
                 SEXP maxiterss, SEXP parallels) {
    return guarded([&]() -> SEXP {
        Rcpp::RObject result;
        Rcpp::RNGScope rng_scope;
        const Eigen::MatrixXd x = as_matrix(xs);
        const Eigen::VectorXd y = convert<Eigen::VectorXd>(ys);
        const bool parallel = convert<bool>(parallels);
        const int maxiters = convert<int>(maxiterss);
        const double tol = convert<double>(tols);
        const Eigen::MatrixXd rows = screen(x, y, tol, maxiters, parallel);
        velto::r_alloc([&] {
            result = Rcpp::wrap(rows);
            return R_NilValue;
        });
        return result;
    });
}

// A double vector of n elements, read in place.
const double* doubles(SEXP s, Eigen::Index n, const char* name) {
    if (TYPEOF(s) != REALSXP || Rf_xlength(s) != n)
        throw std::invalid_argument(std::string(name) +
                                    " must be a double vector of length nrow(x)");
    return REAL(s);
}

// The normal equations X' W z formed reps times by one object, as an IRLS
// fit forms them once a step: by the kernel (method "kernel", on the path
// the CPU and VELTO_KERNEL choose) or by the logistic and Poisson fits'
// NormalEquations (method "eigen"). For tests and benchmarks.
SEXP normal_equations(SEXP xs, SEXP ws, SEXP zs, SEXP repss, SEXP methods) {
    Rcpp::Shield<SEXP> dims(Rf_getAttrib(xs, R_DimSymbol));
    if (TYPEOF(xs) != REALSXP || Rf_length(dims) != 2)
        throw std::invalid_argument("x must be a double matrix");
    const Eigen::Index n = INTEGER(dims)[0];
    const Eigen::Index p = INTEGER(dims)[1];
    if (p >= INT_MAX) throw std::length_error("x has too many columns");
    const double* x = REAL(xs);
    const double* w = doubles(ws, n, "w");
    const double* z = doubles(zs, n, "z");
    const int reps = convert<int>(repss);
    if (reps < 1) throw std::invalid_argument("reps must be at least 1");
    const std::string method = convert<std::string>(methods);
    Eigen::MatrixXd A(p, p);
    Eigen::VectorXd b(p);
    std::string path;
    if (method == "kernel") {
        velto::NormalKernel kernel(n, static_cast<int>(p));
        for (int k = 0; k < reps; ++k) {
            kernel.form(x, n, w, z, A.data(), p, b.data(),
                        [] { Rcpp::checkUserInterrupt(); });
            if (k + 1 < reps) Rcpp::checkUserInterrupt();
        }
        path = kernel.path();
    } else if (method == "eigen") {
        const Eigen::Map<const Eigen::MatrixXd> X(x, n, p);
        const Eigen::Map<const Eigen::VectorXd> W(w, n), Z(z, n);
        const Eigen::VectorXd weights = W;
        const Eigen::VectorXd v = W.cwiseProduct(Z);
        velto::NormalEquations normal(n, static_cast<int>(p));
        for (int k = 0; k < reps; ++k) {
            normal.form(X, X.transpose(), weights, v, A, b);
            if (k + 1 < reps) Rcpp::checkUserInterrupt();
        }
        A.triangularView<Eigen::StrictlyUpper>() = A.transpose();
        path = "eigen";
    } else {
        throw std::invalid_argument("method must be \"kernel\" or \"eigen\"");
    }
    Rcpp::RObject result;
    velto::r_alloc([&] {
        result = Rcpp::List::create(Rcpp::Named("A") = A, Rcpp::Named("b") = b,
                                    Rcpp::Named("path") = path);
        return R_NilValue;
    });
    return result;
}

}  // namespace

bool velto::in_forked_child() { return forked_child; }

extern "C" {

SEXP _velto_adjusted_null(SEXP y, SEXP z, SEXP start, SEXP plan) {
    return guarded([&]() -> SEXP { return adjusted_null(y, z, start, screen_plan(plan)); });
}

SEXP _velto_family_check(SEXP link_codes, SEXP family_names, SEXP family_codes,
                         SEXP variance_names, SEXP dispersion) {
    return guarded([&]() -> SEXP {
        return family_check(link_codes, family_names, family_codes, variance_names,
                            dispersion);
    });
}

SEXP _velto_family_values(SEXP family, SEXP link, SEXP eta, SEXP mu, SEXP y,
                          SEXP wt) {
    return guarded([&]() -> SEXP { return family_values(family, link, eta, mu, y, wt); });
}

SEXP _velto_family_glm_summary(SEXP family, SEXP link, SEXP y, SEXP n, SEXP mu, SEXP eta,
                               SEXP wt, SEXP offset, SEXP dev, SEXP options) {
    return guarded([&]() -> SEXP {
        return family_glm_summary(family, link, y, n, mu, eta, wt, offset, dev, options);
    });
}

SEXP _velto_gamma_cpp(SEXP x, SEXP y, SEXP tol, SEXP maxiters) {
    return call_fit(gamma_cpp, x, y, tol, maxiters);
}

SEXP _velto_gammas_new(SEXP x, SEXP y, SEXP tol, SEXP maxiters,
                       SEXP parallel) {
    return call_screen(gammas_new, x, y, tol, maxiters, parallel);
}

SEXP _velto_glm_irls(SEXP x, SEXP y, SEXP weights, SEXP offset, SEXP eta,
                     SEXP start, SEXP family, SEXP control) {
    return guarded([&]() -> SEXP {
        return glm_irls(x, y, weights, offset, eta, start, family, control);
    });
}

SEXP _velto_sparse_irls(SEXP x, SEXP y, SEXP weights, SEXP offset, SEXP eta,
                        SEXP start, SEXP family, SEXP control) {
    return guarded([&]() -> SEXP {
        return sparse_irls(x, y, weights, offset, eta, start, family, control);
    });
}

SEXP _velto_sparse_unscaled(SEXP x, SEXP w, SEXP kept) {
    return guarded([&]() -> SEXP { return sparse_unscaled(x, w, kept); });
}

SEXP _velto_stream_irls(SEXP x, SEXP y, SEXP weights, SEXP offset, SEXP eta,
                        SEXP start, SEXP family, SEXP control) {
    return guarded([&]() -> SEXP {
        return stream_irls(x, y, weights, offset, eta, start, family, control);
    });
}

SEXP _velto_stream_predict(SEXP x, SEXP beta) {
    return guarded([&]() -> SEXP { return stream_predict(x, beta); });
}

SEXP _velto_stream_normal(SEXP x, SEXP w, SEXP v) {
    return guarded([&]() -> SEXP { return stream_normal(x, w, v); });
}

SEXP _velto_stream_unscaled(SEXP x, SEXP w, SEXP kept) {
    return guarded([&]() -> SEXP { return stream_unscaled(x, w, kept); });
}

SEXP _velto_glm_qr(SEXP x, SEXP w, SEXP z, SEXP good, SEXP pivot,
                   SEXP dimnames, SEXP tol) {
    return guarded([&]() -> SEXP {
        return glm_qr(x, w, z, good, pivot, dimnames, tol);
    });
}

SEXP _velto_glm_start(SEXP family, SEXP y, SEXP weights) {
    return guarded([&]() -> SEXP { return glm_start(family, y, weights); });
}

SEXP _velto_logis_new(SEXP x, SEXP y, SEXP tol, SEXP maxiters, SEXP parallel) {
    return call_screen(logis_new, x, y, tol, maxiters, parallel);
}

SEXP _velto_logistic_cpp(SEXP x, SEXP y, SEXP tol, SEXP maxiters) {
    return call_fit(logistic_cpp, x, y, tol, maxiters);
}

SEXP _velto_normal_equations(SEXP x, SEXP w, SEXP z, SEXP reps,
                             SEXP method) {
    return guarded([&]() -> SEXP {
        return normal_equations(x, w, z, reps, method);
    });
}

SEXP _velto_poiss_new(SEXP x, SEXP y, SEXP tol, SEXP maxiters, SEXP parallel) {
    return call_screen(poiss_new, x, y, tol, maxiters, parallel);
}

SEXP _velto_poisson_cpp(SEXP x, SEXP y, SEXP tol, SEXP maxiters) {
    return call_fit(poisson_cpp, x, y, tol, maxiters);
}

// The team size of OpenMP regions started from R's thread: velto's calls
// with `threads =` set it for their duration and put the previous value
// back, so other packages' regions see the process's own setting. NULL
// only reads it.
SEXP _velto_set_threads(SEXP threads) {
    const int old = omp_get_max_threads();
#ifdef _OPENMP
    if (!Rf_isNull(threads)) omp_set_num_threads(Rf_asInteger(threads));
#else
    (void)threads;
#endif
    return Rf_ScalarInteger(old);
}

// R acts on an interrupt at any call of R_CheckUserInterrupt() but looks at
// the clock of its time limits (setTimeLimit) only at one call in several,
// so the check is repeated: a thousand calls take microseconds and do not
// miss an expired limit.
static void check_interrupts_and_limits() {
    for (int i = 0; i < 1000; ++i) R_CheckUserInterrupt();
}

// The checks run before and after the block, when no native object of the
// call exists, so their jump leaves nothing behind; a screening in blocks
// thus stops at the end of the block that crossed a limit or was
// interrupted, the last one included.
SEXP _velto_screen_columns(SEXP source, SEXP y, SEXP family, SEXP tol,
                           SEXP maxiters, SEXP parallel, SEXP cols) {
    check_interrupts_and_limits();
    SEXP result = PROTECT(guarded([&]() -> SEXP {
        return velto::screen_columns(source, y, family, tol, maxiters,
                                     parallel, cols);
    }));
    check_interrupts_and_limits();
    UNPROTECT(1);
    return result;
}

SEXP _velto_column_values(SEXP source, SEXP cols) {
    return guarded([&]() -> SEXP { return velto::column_values(source, cols); });
}

SEXP _velto_column_counts(SEXP source, SEXP cols, SEXP fitted) {
    return guarded([&]() -> SEXP { return velto::column_counts(source, cols, fitted); });
}

// The adjusted screening's blocks stop at limits and interrupts as the
// unadjusted screening's do.
SEXP _velto_adjusted_screen(SEXP source, SEXP cols, SEXP y, SEXP z, SEXP null,
                            SEXP plan) {
    check_interrupts_and_limits();
    SEXP result = PROTECT(guarded([&]() -> SEXP {
        const Rcpp::List fit = convert<Rcpp::List>(null);
        return adjusted_screen(source, cols, y, z, fit, screen_plan(plan));
    }));
    check_interrupts_and_limits();
    UNPROTECT(1);
    return result;
}

// Entries are cast through void (*)(), the function type compatible with
// all (so -Wextra's cast-function-type stays quiet); R calls each back with
// its registered argument count.
static const R_CallMethodDef call_routines[] = {
    {"_velto_adjusted_null", (DL_FUNC)(void (*)())&_velto_adjusted_null, 4},
    {"_velto_adjusted_screen", (DL_FUNC)(void (*)())&_velto_adjusted_screen, 6},
    {"_velto_family_check", (DL_FUNC)(void (*)())&_velto_family_check, 5},
    {"_velto_family_values", (DL_FUNC)(void (*)())&_velto_family_values, 6},
    {"_velto_family_glm_summary", (DL_FUNC)(void (*)())&_velto_family_glm_summary, 10},
    {"_velto_gamma_cpp", (DL_FUNC)(void (*)())&_velto_gamma_cpp, 4},
    {"_velto_gammas_new", (DL_FUNC)(void (*)())&_velto_gammas_new, 5},
    {"_velto_glm_irls", (DL_FUNC)(void (*)())&_velto_glm_irls, 8},
    {"_velto_glm_qr", (DL_FUNC)(void (*)())&_velto_glm_qr, 7},
    {"_velto_glm_start", (DL_FUNC)(void (*)())&_velto_glm_start, 3},
    {"_velto_logis_new", (DL_FUNC)(void (*)())&_velto_logis_new, 5},
    {"_velto_logistic_cpp", (DL_FUNC)(void (*)())&_velto_logistic_cpp, 4},
    {"_velto_normal_equations", (DL_FUNC)(void (*)())&_velto_normal_equations, 5},
    {"_velto_poiss_new", (DL_FUNC)(void (*)())&_velto_poiss_new, 5},
    {"_velto_poisson_cpp", (DL_FUNC)(void (*)())&_velto_poisson_cpp, 4},
    {"_velto_set_threads", (DL_FUNC)(void (*)())&_velto_set_threads, 1},
    {"_velto_screen_columns", (DL_FUNC)(void (*)())&_velto_screen_columns, 7},
    {"_velto_column_values", (DL_FUNC)(void (*)())&_velto_column_values, 2},
    {"_velto_column_counts", (DL_FUNC)(void (*)())&_velto_column_counts, 3},
    {"_velto_sparse_irls", (DL_FUNC)(void (*)())&_velto_sparse_irls, 8},
    {"_velto_sparse_unscaled", (DL_FUNC)(void (*)())&_velto_sparse_unscaled, 3},
    {"_velto_stream_irls", (DL_FUNC)(void (*)())&_velto_stream_irls, 8},
    {"_velto_stream_predict", (DL_FUNC)(void (*)())&_velto_stream_predict, 2},
    {"_velto_stream_normal", (DL_FUNC)(void (*)())&_velto_stream_normal, 3},
    {"_velto_stream_unscaled", (DL_FUNC)(void (*)())&_velto_stream_unscaled, 3},
    {NULL, NULL, 0}};

void R_init_velto(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_routines, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
#if defined(_OPENMP) && !defined(_WIN32)
    pthread_atfork(NULL, NULL, on_fork_child);
#endif
}

}  // extern "C"
