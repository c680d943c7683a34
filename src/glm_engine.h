// velto's IRLS engine for glm's families: the iteration of stats::glm.fit on
// velto's threaded normal equations, with the family and link as data.
#ifndef VELTO_GLM_ENGINE_H
#define VELTO_GLM_ENGINE_H

#include "eigen.h"
#include "family.h"
#include "threads.h"

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>  // SEXP, for the .Call bodies declared last

#include <functional>
#include <memory>
#include <vector>

namespace velto {
namespace glm {

typedef Eigen::Map<const Eigen::MatrixXd> Design;
typedef Eigen::Map<const Eigen::VectorXd> Column;
typedef Eigen::Map<Eigen::VectorXd> Output;

using family::Link;
using family::Variance;

// What the iteration needs from a family, at the current linear predictor:
// the mean, the deviance and whether both lie in the family's valid range;
// and the working quantities mu.eta(eta) and variance(mu).
class Family {
public:
    virtual ~Family() {}
    // The deviance is left alone unless asked for: glm.fit does not
    // evaluate it while it halves a step back into the valid range.
    virtual void evaluate(const Eigen::VectorXd& eta, Eigen::VectorXd& mu,
                          bool with_deviance, double& deviance, bool& valid) = 0;
    virtual void working(const Eigen::VectorXd& eta, const Eigen::VectorXd& mu,
                         Eigen::VectorXd& mu_eta, Eigen::VectorXd& variance) = 0;
    // Newton's steps take the observed information, whose working weight is
    // glm.fit's times 1 + (y - mu) c: this sets c and returns true, or
    // returns false where the two informations agree (a canonical link) or
    // the family cannot say (one given by R functions).
    virtual bool observed(const Eigen::VectorXd& /*eta*/, const Eigen::VectorXd& /*mu*/,
                          Eigen::VectorXd& /*factor*/) {
        return false;
    }
};

// How a fit ended, beyond converging or not: glm.fit's errors, each of which
// the R side raises in glm's words.
// Then the weighted design and response of a step that are not finite,
// which glm.fit's QR refuses (a variance below zero, say), and a start
// outside the family's valid range.
enum class Status { ok = 0, no_valid_start, inner_loop_1, inner_loop_2,
                    na_variance, zero_variance, na_mu_eta, nonfinite_x,
                    nonfinite_z, invalid_start };

struct Control {
    double epsilon;
    int maxit;
    double tol;  // the aliasing tolerance of the QR glm.fit takes
    bool trace;
    // 0 for glm's rule alone. Otherwise the fit has converged only when, as
    // well, the last step d was small in the information's own metric,
    // d' A d < step_epsilon * (|dev| + 0.1): a rule on the coefficients
    // themselves, which a linearly converging fit meets only near its end.
    double step_epsilon = 0;
    // Newton's method on the observed information rather than glm.fit's
    // Fisher scoring, step by step where the observed information is
    // positive definite: it converges quadratically where Fisher scoring on
    // a non-canonical link (Gamma's log, say) converges only linearly.
    bool newton = false;
    // Looks for an interrupt or an expired time limit, on the calling thread
    // between parallel regions, and throws to stop the fit; empty for none.
    std::function<void()> poll;
};

// The fit's results, written into memory the caller owns (R's result).
struct Result {
    Output coefficients;  // aliased columns 0, as glm.fit iterates them
    Output eta, mu;
    Output weights;       // the working weights of the last solve
    Output z;             // its working response
    int* good;            // the rows that solve used
    int* pivot;           // 1-based, aliased columns last
    int rank = 0, iter = 0;
    bool converged = false, boundary = false;
    double deviance = 0;
    int divergences = 0, out_of_bounds = 0;  // step-halving warnings
    int stop_reason = 0;   // 1 no informative rows, 2 non-finite coefficients
    int newton_steps = 0;  // the solves on the observed information
    Status status = Status::ok;
};

// A family and link of stats (family.h): every vector operation runs
// natively, over row chunks fixed by n on the OpenMP team.
std::unique_ptr<Family> native_family(Link link, Variance variance,
                                      const Column& y, const Column& prior);

// Runs glm.fit's iteration from eta and mu (which result.eta and result.mu
// hold on entry); start, when not null, is glm's coefold.
void irls(const Design& x, const Column& y, const Column& prior,
          const Column& offset,
          const double* start, Family& family, const Control& control,
          Result& result);

}  // namespace glm
}  // namespace velto

// The .Call routines' bodies (wrapped by the entry layer).
SEXP glm_irls(SEXP x, SEXP y, SEXP prior, SEXP offset, SEXP eta,
              SEXP start, SEXP family, SEXP control);
SEXP glm_qr(SEXP x, SEXP w, SEXP z, SEXP good, SEXP pivot, SEXP dimnames,
            SEXP tol);
SEXP glm_start(SEXP family, SEXP y, SEXP weights);

#endif
