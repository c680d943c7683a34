// What the entry layer shares, the code that turns R's objects into C++
// ones and results back into R objects: Rcpp and RcppEigen, and r_alloc,
// which allocates R objects while C++ objects of the call are alive.
#ifndef VELTO_ENTRY_H
#define VELTO_ENTRY_H

#include "eigen.h"
VELTO_EIGEN_QUIET
#include <RcppEigen.h>
VELTO_EIGEN_LOUD

#include <exception>

namespace velto {

// Runs make(), which allocates R objects, under unwind protection. R's
// error (memory exhausted, say) would otherwise jump over the C++ frames of
// the call and leak everything they own; here it comes out as
// Rcpp::LongjumpException, the frames unwind as usual, and the entry layer
// lets R's error go on. What make() throws is caught on its side of R's C
// frames and rethrown on this one.
template <typename Make>
SEXP r_alloc(Make make) {
    std::exception_ptr failure;
    SEXP out = Rcpp::unwindProtect([&]() -> SEXP {
        try {
            return make();
        } catch (...) {
            failure = std::current_exception();
            return R_NilValue;
        }
    });
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace velto

#endif
