// The normal distribution and quantile functions of the probit link, as R's
// pnorm and qnorm compute them, so that the link's values are R's.
#include "family.h"

namespace velto {
namespace family {
namespace dist {

// Cody's rational approximations (Mathematics of Computation 23, 1969) in
// three ranges of |x|; beyond 5.657 the exponential's argument is split,
// as in dnorm, and beyond the range of doubles the tail is 0 or 1.
double pnorm(double x) {
    // The numerator's leading coefficient is stored last, as it also is in c and p, because it
    // starts the Horner loop before index 0 is used. The denominators in b, d and q have an
    // implied leading coefficient of 1, so reordering a table breaks the loops.
    static const double a[5] = {2.2352520354606839287, 161.02823106855587881,
                                1067.6894854603709582, 18154.981253343561249,
                                0.065682337918207449113};
    static const double b[4] = {47.20258190468824187, 976.09855173777669322,
                                10260.932208618978205, 45507.789335026729956};
    static const double c[9] = {0.39894151208813466764, 8.8831497943883759412,
                                93.506656132177855979, 597.27027639480026226,
                                2494.5375852903726711, 6848.1904505362823326,
                                11602.651437647350124, 9842.7148383839780218,
                                1.0765576773720192317e-8};
    static const double d[8] = {22.266688044328115691, 235.38790178262499861,
                                1519.377599407554805, 6485.558298266760755,
                                18615.571640885098091, 34900.952721145977266,
                                38912.003286093271411, 19685.429676859990727};
    static const double p[6] = {0.21589853405795699, 0.1274011611602473639,
                                0.022235277870649807, 0.001421619193227893466,
                                2.9112874951168792e-5, 0.02307344176494017303};
    static const double q[5] = {1.28426009614491121, 0.468238212480865118,
                                0.0659881378689285515, 0.00378239633202758244,
                                7.29751555083966205e-5};
    // A NaN would fail each comparison below and come out as 0, so it is returned here.
    if (std::isnan(x)) return x;
    if (std::isinf(x)) return x < 0 ? 0 : 1;
    const double y = std::fabs(x);
    double xnum, xden, temp, xsq, del, cum;
    if (y <= 0.67448975) {
        // For a smaller y the terms in x squared are lost to rounding. Both sums are then set to
        // 0, leaving x * a[3] / b[3], a slope of about 0.39894, the density at 0.
        if (y > DBL_EPSILON * 0.5) {
            xsq = x * x;
            xnum = a[4] * xsq;
            xden = xsq;
            for (int i = 0; i < 3; ++i) {
                xnum = (xnum + a[i]) * xsq;
                xden = (xden + b[i]) * xsq;
            }
        } else {
            xnum = xden = 0.0;
        }
        temp = x * (xnum + a[3]) / (xden + b[3]);
        return 0.5 + temp;
    }
    if (y <= 5.656854249492380195206754896838) {
        xnum = c[8] * y;
        xden = y;
        for (int i = 0; i < 7; ++i) {
            xnum = (xnum + c[i]) * y;
            xden = (xden + d[i]) * y;
        }
        temp = (xnum + c[7]) / (xden + d[7]);
        // Here xsq is y cut to a multiple of 1/16, not a square. Its own square is exact, so the
        // exponential does not magnify a rounding error in y * y. For y = 1.3, xsq is 1.25 and del
        // is 0.05 * 2.55 = 0.1275, and 1.5625 + 0.1275 = 1.69.
        xsq = std::trunc(y * 16) / 16;
        del = (y - xsq) * (y + xsq);
        cum = std::exp(-xsq * xsq * 0.5) * std::exp(-del * 0.5) * temp;
        // cum is the tail beyond |x|. A negative x returns it directly, which keeps its relative
        // accuracy; subtracting from 1 would lose it.
        return x > 0 ? 1.0 - cum : cum;
    }
    // The bounds differ because a small lower tail is still a representable double, while above
    // about 8.29 the upper tail vanishes when subtracted from 1.
    if (-37.5193 < x && x < 8.2924) {
        xsq = 1.0 / (x * x);
        xnum = p[5] * xsq;
        xden = xsq;
        for (int i = 0; i < 4; ++i) {
            xnum = (xnum + p[i]) * xsq;
            xden = (xden + q[i]) * xsq;
        }
        temp = xsq * (xnum + p[4]) / (xden + q[4]);
        temp = (kInvSqrt2Pi - temp) / y;
        // x keeps its sign here. trunc rounds toward zero and both factors of del change sign
        // together, so x and -x give the same cum.
        xsq = std::trunc(x * 16) / 16;
        del = (x - xsq) * (x + xsq);
        cum = std::exp(-xsq * xsq * 0.5) * std::exp(-del * 0.5) * temp;
        return x > 0 ? 1.0 - cum : cum;
    }
    return x > 0 ? 1 : 0;
}

double qnorm(double p) {
    if (std::isnan(p) || p < 0 || p > 1) return NAN;
    // The endpoints must leave before the logarithm below: an infinite r would turn the ratio of
    // polynomials into NaN.
    if (p == 0) return -INFINITY;
    if (p == 1) return INFINITY;
    const double q = p - 0.5;
    double r, val;
    // This covers p from 0.075 to 0.925. As .180625 is 0.425 squared, r stays between 0 and
    // .180625, and p = 0.5 gives exactly 0.
    if (std::fabs(q) <= 0.425) {
        r = .180625 - q * q;
        return q * (((((((r * 2509.0809287301226727 + 33430.575583588128105) * r +
                         67265.770927008700853) * r + 45921.953931549871457) * r +
                       13731.693765509461125) * r + 1971.5909503065514427) * r +
                     133.14166789178437745) * r + 3.387132872796366608) /
               (((((((r * 5226.4952788528544610 + 28729.085735721942674) * r +
                     39307.89580009271061) * r + 21213.794301586595867) * r +
                   5394.1960214247511077) * r + 687.1870074920579083) * r +
                 42.313330701600911252) * r + 1.);
    }
    // r becomes the smaller tail probability, then the square root of its negative log. For p =
    // 0.975 that is 0.025, then about 1.92, so the first branch is taken with r near 0.32 and val
    // near 1.96.
    r = q < 0 ? p : 0.5 - p + 0.5;
    r = std::sqrt(-std::log(r));
    if (r <= 5.) {
        r += -1.6;
        val = (((((((r * 7.7454501427834140764e-4 + .0227238449892691845833) * r +
                    .24178072517745061177) * r + 1.27045825245236838258) * r +
                  3.64784832476320460504) * r + 5.7694972214606914055) * r +
                4.6303378461565452959) * r + 1.42343711074968357734) /
              (((((((r * 1.05075007164441684324e-9 + 5.475938084995344946e-4) * r +
                    .0151986665636164571966) * r + .14810397642748007459) * r +
                  .68976733498510000455) * r + 1.6763848301838038494) * r +
                2.05319162663775882187) * r + 1.);
    } else {
        // Reached when the tail is below exp(-25), about 1.4e-11.
        r += -5.;
        val = (((((((r * 2.01033439929228813265e-7 + 2.71155556874348757815e-5) * r +
                    .0012426609473880784386) * r + .026532189526576123093) * r +
                  .29656057182850489123) * r + 1.7848265399172913358) * r +
                5.4637849111641143699) * r + 6.6579046435011037772) /
              (((((((r * 2.04426310338993978564e-15 + 1.4215117583164458887e-7) * r +
                    1.8463183175100546818e-5) * r + 7.868691311456132591e-4) * r +
                  .0148753612908506148525) * r + .13692988092273580531) * r +
                .59983220655588793769) * r + 1.);
    }
    // val is the distance from 0 for either tail, so the sign comes from the side of 0.5 on which
    // p lies.
    return q < 0 ? -val : val;
}

}  // namespace dist
}  // namespace family
}  // namespace velto
