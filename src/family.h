// The families and links of stats as static policies: each link's linkfun,
// linkinv, mu.eta and the derivative of mu.eta, each variance function's V
// and V', the unit deviance and the valid ranges, written as stats writes
// them (R's C code for the logit link, make.link and the family functions
// for the rest, with their guards and clamps), so that a fit evaluated here
// takes the numbers glm.fit takes.
//
// A kernel is a template on a Model (a link and a variance function), and
// with_family() turns the run-time codes into one once per call, not per
// element. Every function is inline arithmetic on doubles: no allocation,
// no R, no exception, so a kernel may call it inside a parallel region.
//
// The codes are the ones R's family table (R/family.R) uses; the package
// compares the two tables when it loads (family_entry.cpp), so that neither
// can be renumbered alone.
#ifndef VELTO_FAMILY_H
#define VELTO_FAMILY_H

#include <cfloat>
#include <cmath>

namespace velto {
namespace family {

enum class Link : int { logit = 1, probit, cauchit, log, cloglog, identity,
                        inverse, sqrt, inverse_square };
enum class Variance : int { binomial = 1, poisson, gamma, gaussian,
                            inverse_gaussian };
enum class Family : int { binomial = 1, quasibinomial, poisson, quasipoisson,
                          gamma, gaussian, inverse_gaussian };

// The code table: links by their names in stats, families by theirs, each
// family with its variance function (named as quasi() names it) and whether
// its dispersion is estimated rather than fixed at 1.
struct LinkEntry {
    Link code;
    const char* name;
};

struct FamilyEntry {
    Family code;
    const char* name;
    Variance variance;
    const char* variance_name;
    bool dispersion;
};

constexpr LinkEntry kLinks[] = {
    {Link::logit, "logit"},       {Link::probit, "probit"},
    {Link::cauchit, "cauchit"},   {Link::log, "log"},
    {Link::cloglog, "cloglog"},   {Link::identity, "identity"},
    {Link::inverse, "inverse"},   {Link::sqrt, "sqrt"},
    {Link::inverse_square, "1/mu^2"}};

constexpr FamilyEntry kFamilies[] = {
    {Family::binomial, "binomial", Variance::binomial, "mu(1-mu)", false},
    {Family::quasibinomial, "quasibinomial", Variance::binomial, "mu(1-mu)", true},
    {Family::poisson, "poisson", Variance::poisson, "mu", false},
    {Family::quasipoisson, "quasipoisson", Variance::poisson, "mu", true},
    {Family::gamma, "Gamma", Variance::gamma, "mu^2", true},
    {Family::gaussian, "gaussian", Variance::gaussian, "constant", true},
    {Family::inverse_gaussian, "inverse.gaussian", Variance::inverse_gaussian,
     "mu^3", true}};

constexpr int kLinkCount = sizeof(kLinks) / sizeof(kLinks[0]);
constexpr int kFamilyCount = sizeof(kFamilies) / sizeof(kFamilies[0]);

// A run-time code's entry; false (or null) for a code outside the table.
inline bool find_link(int code, Link& link) {
    for (const LinkEntry& e : kLinks)
        if (static_cast<int>(e.code) == code) {
            link = e.code;
            return true;
        }
    return false;
}

inline const FamilyEntry* find_family(int code) {
    for (const FamilyEntry& e : kFamilies)
        if (static_cast<int>(e.code) == code) return &e;
    return nullptr;
}

// The distribution functions the links use, as R's nmath computes them.
namespace dist {

constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;

// Cody's algorithm, as R's pnorm (family.cpp).
double pnorm(double x);

// Beyond 5 the square of x is formed in two parts, as R does, so that the
// density keeps its relative accuracy far in the tail.
inline double dnorm(double x) {
    x = std::fabs(x);
    if (x < 5) return kInvSqrt2Pi * std::exp(-0.5 * x * x);
    if (x > std::sqrt(-2 * M_LN2 * (DBL_MIN_EXP + 1 - DBL_MANT_DIG))) return 0;
    const double x1 = std::ldexp(std::nearbyint(std::ldexp(x, 16)), -16);
    const double x2 = x - x1;
    return kInvSqrt2Pi * (std::exp(-0.5 * x1 * x1) * std::exp((-0.5 * x2 - x1) * x2));
}

// Wichura's algorithm AS 241, as R's qnorm (family.cpp).
double qnorm(double p);

inline double pcauchy(double x) {
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return x < 0 ? 0 : 1;
    if (std::fabs(x) > 1) {
        const double y = std::atan(1 / x) / M_PI;
        return x > 0 ? 0.5 - y + 0.5 : -y;
    }
    return 0.5 + std::atan(x) / M_PI;
}

inline double dcauchy(double x) { return 1 / (M_PI * (1 + x * x)); }

inline double tanpi(double x) {
    x = std::fmod(x, 1.0);
    if (x <= -0.5) x++;
    else if (x > 0.5) x--;
    return x == 0 ? 0 : x == 0.5 ? NAN : x == 0.25 ? 1 : x == -0.25 ? -1 : std::tan(M_PI * x);
}

inline double qcauchy(double p) {
    if (std::isnan(p) || p < 0 || p > 1) return NAN;
    bool lower = true;
    if (p > 0.5) {
        if (p == 1) return INFINITY;
        p = 1 - p;
        lower = false;
    }
    if (p == 0.5) return 0;
    if (p == 0) return lower ? -INFINITY : INFINITY;
    return (lower ? -1.0 : 1.0) / tanpi(p);
}

}  // namespace dist

// The links. mu_eta_deriv is the derivative in eta of mu_eta as stats
// computes it: 0 where its clamp holds it at DBL_EPSILON.
namespace links {

constexpr double kEps = DBL_EPSILON;

// R's pmax and pmin against a bound: a NaN stays NaN.
inline double pmax(double x, double lo) { return x < lo ? lo : x; }
inline double pmin(double x, double hi) { return x > hi ? hi : x; }

struct Logit {
    static constexpr Link code = Link::logit;
    static double linkfun(double mu) { return std::log(mu / (1 - mu)); }
    static double linkinv(double eta) {
        const double t = eta < -30 ? kEps : eta > 30 ? 1 / kEps : std::exp(eta);
        return t / (1 + t);
    }
    static double mu_eta(double eta) {
        const double opexp = 1 + std::exp(eta);
        return (eta > 30 || eta < -30) ? kEps : std::exp(eta) / (opexp * opexp);
    }
    static double mu_eta_deriv(double eta) {
        if (eta > 30 || eta < -30) return 0;
        const double e = std::exp(eta), opexp = 1 + e;
        return e * (1 - e) / (opexp * opexp * opexp);
    }
    static bool valid_eta(double) { return true; }
};

// -qnorm(DBL_EPSILON) and -qcauchy(DBL_EPSILON), where linkinv stops.
constexpr double kProbitThresh = 8.125890664701906;
constexpr double kCauchitThresh = 1433540284805664.8;

struct Probit {
    static constexpr Link code = Link::probit;
    static double linkfun(double mu) { return dist::qnorm(mu); }
    static double linkinv(double eta) {
        return dist::pnorm(pmin(pmax(eta, -kProbitThresh), kProbitThresh));
    }
    static double mu_eta(double eta) { return pmax(dist::dnorm(eta), kEps); }
    static double mu_eta_deriv(double eta) {
        const double d = dist::dnorm(eta);
        return d < kEps ? 0 : -eta * d;
    }
    static bool valid_eta(double) { return true; }
};

struct Cauchit {
    static constexpr Link code = Link::cauchit;
    static double linkfun(double mu) { return dist::qcauchy(mu); }
    static double linkinv(double eta) {
        return dist::pcauchy(pmin(pmax(eta, -kCauchitThresh), kCauchitThresh));
    }
    static double mu_eta(double eta) { return pmax(dist::dcauchy(eta), kEps); }
    static double mu_eta_deriv(double eta) {
        const double d = dist::dcauchy(eta);
        return d < kEps ? 0 : -2 * M_PI * eta * d * d;
    }
    static bool valid_eta(double) { return true; }
};

struct Log {
    static constexpr Link code = Link::log;
    static double linkfun(double mu) { return std::log(mu); }
    static double linkinv(double eta) { return pmax(std::exp(eta), kEps); }
    static double mu_eta(double eta) { return pmax(std::exp(eta), kEps); }
    static double mu_eta_deriv(double eta) {
        const double e = std::exp(eta);
        return e < kEps ? 0 : e;
    }
    static bool valid_eta(double) { return true; }
};

struct Cloglog {
    static constexpr Link code = Link::cloglog;
    static double linkfun(double mu) { return std::log(-std::log(1 - mu)); }
    static double linkinv(double eta) {
        return pmax(pmin(-std::expm1(-std::exp(eta)), 1 - kEps), kEps);
    }
    static double mu_eta(double eta) {
        const double e = pmin(eta, 700);
        return pmax(std::exp(e) * std::exp(-std::exp(e)), kEps);
    }
    static double mu_eta_deriv(double eta) {
        if (eta > 700) return 0;
        const double e = std::exp(eta), d = e * std::exp(-e);
        return d < kEps ? 0 : d * (1 - e);
    }
    static bool valid_eta(double) { return true; }
};

struct Identity {
    static constexpr Link code = Link::identity;
    static double linkfun(double mu) { return mu; }
    static double linkinv(double eta) { return eta; }
    static double mu_eta(double) { return 1; }
    static double mu_eta_deriv(double) { return 0; }
    static bool valid_eta(double) { return true; }
};

struct Inverse {
    static constexpr Link code = Link::inverse;
    static double linkfun(double mu) { return 1 / mu; }
    static double linkinv(double eta) { return 1 / eta; }
    static double mu_eta(double eta) { return -1 / (eta * eta); }
    static double mu_eta_deriv(double eta) { return 2 / (eta * eta * eta); }
    static bool valid_eta(double eta) { return std::isfinite(eta) && eta != 0; }
};

struct Sqrt {
    static constexpr Link code = Link::sqrt;
    static double linkfun(double mu) { return std::sqrt(mu); }
    static double linkinv(double eta) { return eta * eta; }
    static double mu_eta(double eta) { return 2 * eta; }
    static double mu_eta_deriv(double) { return 2; }
    static bool valid_eta(double eta) { return std::isfinite(eta) && eta > 0; }
};

struct InverseSquare {
    static constexpr Link code = Link::inverse_square;
    static double linkfun(double mu) { return 1 / (mu * mu); }
    static double linkinv(double eta) { return 1 / std::sqrt(eta); }
    static double mu_eta(double eta) { return -1 / (2 * std::pow(eta, 1.5)); }
    static double mu_eta_deriv(double eta) { return 0.75 / std::pow(eta, 2.5); }
    static bool valid_eta(double eta) { return std::isfinite(eta) && eta > 0; }
};

}  // namespace links

// The variance functions, each with its canonical link and the unit
// deviance of its family, at prior weight wt.
namespace variances {

inline double y_log_y(double y, double mu) { return y != 0 ? y * std::log(y / mu) : 0; }

struct Binomial {
    static constexpr Variance code = Variance::binomial;
    static constexpr Link canonical = Link::logit;
    static double variance(double mu) { return mu * (1 - mu); }
    static double variance_deriv(double mu) { return 1 - 2 * mu; }
    static bool valid_mu(double mu) { return std::isfinite(mu) && mu > 0 && mu < 1; }
    static double dev_resid(double y, double mu, double wt) {
        return 2 * wt * (y_log_y(y, mu) + y_log_y(1 - y, 1 - mu));
    }
};

struct Poisson {
    static constexpr Variance code = Variance::poisson;
    static constexpr Link canonical = Link::log;
    static double variance(double mu) { return mu; }
    static double variance_deriv(double) { return 1; }
    static bool valid_mu(double mu) { return std::isfinite(mu) && mu > 0; }
    static double dev_resid(double y, double mu, double wt) {
        return 2 * (y > 0 ? wt * (y * std::log(y / mu) - (y - mu)) : mu * wt);
    }
};

struct Gamma {
    static constexpr Variance code = Variance::gamma;
    static constexpr Link canonical = Link::inverse;
    static double variance(double mu) { return mu * mu; }
    static double variance_deriv(double mu) { return 2 * mu; }
    static bool valid_mu(double mu) { return std::isfinite(mu) && mu > 0; }
    static double dev_resid(double y, double mu, double wt) {
        return -2 * wt * (std::log(y == 0 ? 1 : y / mu) - (y - mu) / mu);
    }
};

struct Gaussian {
    static constexpr Variance code = Variance::gaussian;
    static constexpr Link canonical = Link::identity;
    static double variance(double) { return 1; }
    static double variance_deriv(double) { return 0; }
    static bool valid_mu(double) { return true; }
    static double dev_resid(double y, double mu, double wt) {
        return wt * ((y - mu) * (y - mu));
    }
};

struct InverseGaussian {
    static constexpr Variance code = Variance::inverse_gaussian;
    static constexpr Link canonical = Link::inverse_square;
    static double variance(double mu) { return std::pow(mu, 3.0); }
    static double variance_deriv(double mu) { return 3 * (mu * mu); }
    static bool valid_mu(double) { return true; }
    static double dev_resid(double y, double mu, double wt) {
        return wt * ((y - mu) * (y - mu)) / (y * (mu * mu));
    }
};

}  // namespace variances

// A link and a variance function: what a kernel is compiled for.
template <class L, class V>
struct Model {
    typedef L link_policy;
    typedef V variance_policy;
    // The observed and the expected information agree.
    static constexpr bool canonical = L::code == V::canonical;

    static double linkfun(double mu) { return L::linkfun(mu); }
    static double linkinv(double eta) { return L::linkinv(eta); }
    static double mu_eta(double eta) { return L::mu_eta(eta); }
    static double mu_eta_deriv(double eta) { return L::mu_eta_deriv(eta); }
    static bool valid_eta(double eta) { return L::valid_eta(eta); }
    static double variance(double mu) { return V::variance(mu); }
    static double variance_deriv(double mu) { return V::variance_deriv(mu); }
    static bool valid_mu(double mu) { return V::valid_mu(mu); }
    static double dev_resid(double y, double mu, double wt) {
        return V::dev_resid(y, mu, wt);
    }

    // The log-likelihood's second derivative in eta is
    //   -wt mu.eta^2 / V + wt (y - mu) d/deta [mu.eta / V],
    // so the observed information's working weight is the expected one
    // (glm.fit's w = wt mu.eta^2 / V) times 1 + (y - mu) c, with
    //   c = V'(mu) / V(mu) - mu.eta'(eta) / mu.eta(eta)^2,
    // which vanishes for the canonical link.
    static double observed_factor(double eta, double mu) {
        if (canonical) return 0;
        const double me = L::mu_eta(eta);
        return V::variance_deriv(mu) / V::variance(mu) - L::mu_eta_deriv(eta) / (me * me);
    }
};

// Calls body(Model<..., V>()) for the link given under the variance
// function V, for a caller that compiles each variance apart; false (body
// not called) for a code outside the table.
template <class V, class Body>
bool with_link(Link link, Body&& body) {
    switch (link) {
    case Link::logit: body(Model<links::Logit, V>()); return true;
    case Link::probit: body(Model<links::Probit, V>()); return true;
    case Link::cauchit: body(Model<links::Cauchit, V>()); return true;
    case Link::log: body(Model<links::Log, V>()); return true;
    case Link::cloglog: body(Model<links::Cloglog, V>()); return true;
    case Link::identity: body(Model<links::Identity, V>()); return true;
    case Link::inverse: body(Model<links::Inverse, V>()); return true;
    case Link::sqrt: body(Model<links::Sqrt, V>()); return true;
    case Link::inverse_square: body(Model<links::InverseSquare, V>()); return true;
    }
    return false;
}

// Calls body(Model<...>()) for the link and variance function given, the
// one place a run-time code becomes a compiled policy; false (body not
// called) for a code outside the table.
template <class Body>
bool with_family(Link link, Variance variance, Body&& body) {
    switch (variance) {
    case Variance::binomial: return with_link<variances::Binomial>(link, body);
    case Variance::poisson: return with_link<variances::Poisson>(link, body);
    case Variance::gamma: return with_link<variances::Gamma>(link, body);
    case Variance::gaussian: return with_link<variances::Gaussian>(link, body);
    case Variance::inverse_gaussian:
        return with_link<variances::InverseGaussian>(link, body);
    }
    return false;
}

}  // namespace family
}  // namespace velto

#endif
