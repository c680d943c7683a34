// Covariate-adjusted screening's entries: they read the R objects, turn the
// plan's family and link codes into a model once per call, and hand the
// work to that model's compiled column fits (adjusted_kernels.h).
// Before R's headers, whose Rmath renames pnorm and qnorm by macros.
#include "family.h"

#include "adjusted_screen.h"

#include "adjusted_kernels.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Eigen::Index;
using namespace velto::adjusted;

// A family's entry in the shared code table and its link, from the plan's
// two codes (R's table's).
struct FamilyCodes {
    const velto::family::FamilyEntry* entry;
    velto::family::Link link;
};

FamilyCodes family_codes(const velto::ScreenPlan& plan) {
    FamilyCodes f{velto::family::find_family(plan.family), velto::family::Link::logit};
    if (!f.entry || !velto::family::find_link(plan.link, f.link))
        throw std::invalid_argument("unknown family or link code " +
                                    std::to_string(plan.family) + ", " +
                                    std::to_string(plan.link));
    return f;
}

// Runs job under the column fits of the family and link given.
void run_family(const FamilyCodes& f, const Job& job) {
    using velto::family::Variance;
    switch (f.entry->variance) {
    case Variance::binomial: return run_binomial(f.link, job);
    case Variance::poisson: return run_poisson(f.link, job);
    case Variance::gamma: return run_gamma(f.link, job);
    case Variance::gaussian: return run_gaussian(f.link, job);
    case Variance::inverse_gaussian: return run_inverse_gaussian(f.link, job);
    }
}

}  // namespace

SEXP adjusted_null(SEXP ys, SEXP zs, SEXP starts, const velto::ScreenPlan& plan) {
    const FamilyCodes fc = family_codes(plan);
    const double tol = plan.tol;
    const int maxiters = plan.maxiters;
    Rcpp::NumericVector y, start, coef, proj, weights;
    Rcpp::NumericMatrix z, factor, chol, basis;
    velto::r_alloc([&] {
        y = Rcpp::as<Rcpp::NumericVector>(ys);
        z = Rcpp::as<Rcpp::NumericMatrix>(zs);
        start = Rcpp::as<Rcpp::NumericVector>(starts);
        coef = Rcpp::clone(start);
        factor = Rcpp::NumericMatrix(z.ncol() + 1, z.nrow());
        proj = Rcpp::NumericVector(z.ncol());
        weights = Rcpp::NumericVector(z.nrow());
        chol = Rcpp::NumericMatrix(z.ncol(), z.ncol());
        basis = Rcpp::NumericMatrix(z.nrow(), z.ncol());
        return R_NilValue;
    });
    const Index m = z.nrow();
    const int k = z.ncol();
    if (y.size() != m || start.size() != k || k < 1)
        throw std::invalid_argument("y, covariates and start do not match");
    Fit fit{0, 0, false, false};
    double dispersion = 1.0;
    std::vector<double> moments;
    {
        const Problem P{m, k, z.begin(), m, y.begin(), nullptr};
        const NullJob job{P, tol, maxiters, coef.begin(), factor.begin(), proj.begin(),
                          weights.begin(), chol.begin(), basis.begin(), moments,
                          fc.entry->dispersion, fit, dispersion};
        run_family(fc, Job{&job, nullptr});
    }
    return velto::r_alloc([&]() -> SEXP {
        // The score test's moments (see Shared), 0 x 0 where there are none.
        const int pairs = moments.empty() ? 0 : k * (k + 1) / 2;
        const int rows3 = moments.empty() ? 0 : k;
        const double* at = moments.data();
        Rcpp::NumericMatrix third(rows3, pairs, at), fourth(pairs, pairs, at + rows3 * pairs),
            fifth(pairs, pairs * rows3, at + rows3 * pairs + pairs * pairs);
        return Rcpp::List::create(
            Rcpp::Named("coefficients") = coef, Rcpp::Named("deviance") = fit.deviance,
            Rcpp::Named("dispersion") = dispersion, Rcpp::Named("iter") = fit.iter,
            Rcpp::Named("converged") = fit.converged, Rcpp::Named("factor") = factor,
            Rcpp::Named("proj") = proj, Rcpp::Named("weights") = weights,
            Rcpp::Named("chol") = chol, Rcpp::Named("basis") = basis,
            Rcpp::Named("third") = third, Rcpp::Named("fourth") = fourth,
            Rcpp::Named("fifth") = fifth);
    });
}

namespace {

// One trait's covariate-only model as the entry reads it: y and Z on its
// rows, the fit of adjusted_null, and (several traits) `at`, its rows'
// places among those read, or none where it uses them all.
struct TraitModel {
    Rcpp::NumericVector y, coef, proj, weights;
    Rcpp::NumericMatrix z, factor, chol, basis, third, fourth, fifth;
    Rcpp::IntegerVector at;
    bool all_rows = true;
    double deviance = 0, dispersion = 1;
    bool converged = false;
    Eigen::MatrixXd info;
    Eigen::VectorXd wr, resid, basis_resid;
    double weight_ratio = 0;

    // Reads the R objects; under r_alloc.
    void read(SEXP ys, SEXP zs, const Rcpp::List& null) {
        y = Rcpp::as<Rcpp::NumericVector>(ys);
        z = Rcpp::as<Rcpp::NumericMatrix>(zs);
        coef = Rcpp::as<Rcpp::NumericVector>(null["coefficients"]);
        factor = Rcpp::as<Rcpp::NumericMatrix>(null["factor"]);
        proj = Rcpp::as<Rcpp::NumericVector>(null["proj"]);
        weights = Rcpp::as<Rcpp::NumericVector>(null["weights"]);
        chol = Rcpp::as<Rcpp::NumericMatrix>(null["chol"]);
        basis = Rcpp::as<Rcpp::NumericMatrix>(null["basis"]);
        // A fit made without the score test's moments has none.
        const char* names[] = {"third", "fourth", "fifth"};
        Rcpp::NumericMatrix* moments[] = {&third, &fourth, &fifth};
        for (int j = 0; j < 3; ++j)
            *moments[j] = null.containsElementNamed(names[j])
                              ? Rcpp::as<Rcpp::NumericMatrix>(null[names[j]])
                              : Rcpp::NumericMatrix(0, 0);
        deviance = Rcpp::as<double>(null["deviance"]);
        dispersion = Rcpp::as<double>(null["dispersion"]);
        converged = Rcpp::as<bool>(null["converged"]);
        all_rows = !null.containsElementNamed("at") || Rf_isNull(null["at"]);
        if (!all_rows) at = Rcpp::as<Rcpp::IntegerVector>(null["at"]);
    }

    // Checks the shapes against the rows read of x and forms what the
    // column tests read; nothing here calls R.
    void prepare(Index rows_read, bool linear) {
        const Index m = z.nrow();
        const int k = z.ncol();
        if (y.size() != m || (all_rows ? rows_read != m : at.size() != m))
            throw std::invalid_argument(
                "y, the covariates and the rows read of x do not match");
        for (Index r = 0; !all_rows && r < m; ++r)
            if (at[r] < 0 || at[r] >= rows_read)
                throw std::invalid_argument("a trait's rows are not among those read of x");
        if (coef.size() != k || factor.nrow() != k + 1 || factor.ncol() != m ||
            proj.size() != k || weights.size() != m || chol.nrow() != k ||
            chol.ncol() != k || basis.nrow() != m || basis.ncol() != k)
            throw std::invalid_argument("the covariate-only fit does not match the covariates");
        const int pairs = k * (k + 1) / 2;
        if ((third.size() || fourth.size() || fifth.size()) &&
            (third.nrow() != k || third.ncol() != pairs || fourth.nrow() != pairs ||
             fourth.ncol() != pairs || fifth.nrow() != pairs || fifth.ncol() != pairs * k))
            throw std::invalid_argument("the covariate-only fit does not match the covariates");
        const Eigen::Map<const Eigen::MatrixXd> L0(chol.begin(), k, k);
        info = L0 * L0.transpose();
        wr = Eigen::Map<const Eigen::MatrixXd>(factor.begin(), k + 1, m).row(k).transpose();
        const Eigen::Map<const Eigen::VectorXd> w(weights.begin(), m);
        const double low = m ? w.minCoeff() : 0.0, high = m ? w.maxCoeff() : 0.0;
        weight_ratio = low > 0 && std::isfinite(high) ? low / high : 0.0;
        if (linear) {
            resid = Eigen::Map<const Eigen::VectorXd>(y.begin(), m);
            resid.noalias() -= Eigen::Map<const Eigen::MatrixXd>(z.begin(), m, k) *
                               Eigen::Map<const Eigen::VectorXd>(coef.begin(), k);
            basis_resid.noalias() =
                Eigen::Map<const Eigen::MatrixXd>(basis.begin(), m, k).transpose() * resid;
        }
    }

    Shared shared(const velto::ScreenPlan& plan, const FamilyCodes& fc) const {
        return Shared{static_cast<int>(plan.test), static_cast<int>(plan.missing),
                      static_cast<int>(plan.firth), fc.entry->dispersion,
                      plan.tol, plan.maxiters, z.nrow(), static_cast<int>(z.ncol()),
                      z.begin(), y.begin(),
                      Null{coef.begin(), deviance, dispersion, converged},
                      factor.begin(), proj.begin(), weights.begin(),
                      chol.begin(), basis.begin(), resid.data(),
                      basis_resid.size() ? basis_resid.data() : nullptr, info.data(), wr.data(),
                      weight_ratio, third.size() ? third.begin() : nullptr,
                      third.size() ? fourth.begin() : nullptr,
                      third.size() ? fifth.begin() : nullptr};
    }
};

}  // namespace

// Several traits: y, z and null are lists, a trait each, and the result's
// columns are each trait's kResultColumns in turn.
SEXP adjusted_screen(SEXP source, SEXP cols, SEXP ys, SEXP zs,
                     const Rcpp::List& null, const velto::ScreenPlan& plan) {
    const FamilyCodes fc = family_codes(plan);
    // Where x lies and how it is stored, checked and opened.
    const velto::ColumnBlock x(source, cols);
    const Index p = x.size();
    const bool traits = TYPEOF(ys) == VECSXP;
    const int count = traits ? Rf_length(ys) : 1;
    if (traits && (TYPEOF(zs) != VECSXP || Rf_length(zs) != count || null.size() != count ||
                   count < 1))
        throw std::invalid_argument("y, the covariates and the fits must be one per trait");
    std::vector<TraitModel> models(count);
    Rcpp::NumericMatrix res;
    velto::r_alloc([&] {
        for (int t = 0; t < count; ++t) {
            if (traits)
                models[t].read(VECTOR_ELT(ys, t), VECTOR_ELT(zs, t),
                               Rcpp::as<Rcpp::List>(null[t]));
            else
                models[t].read(ys, zs, null);
        }
        res = Rcpp::NumericMatrix(static_cast<int>(p), kResultColumns * count);
        return R_NilValue;
    });
    const bool linear = fc.entry->variance == velto::family::Variance::gaussian &&
                        fc.link == velto::family::Link::identity;
    for (TraitModel& model : models) model.prepare(x.rows(), linear);
    if (p == 0) return res;
    // From here on nothing calls R.
    std::vector<Shared> s;
    std::vector<const int*> at;
    for (const TraitModel& model : models) {
        s.push_back(model.shared(plan, fc));
        at.push_back(model.all_rows ? nullptr : model.at.begin());
    }
    const bool parallel = plan.parallel;
    const BlockJob job{x, s, at, traits, parallel, res.begin()};
    run_family(fc, Job{nullptr, &job});
    x.check_reads();
    return res;
}
