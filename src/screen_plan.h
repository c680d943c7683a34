// A screening's settings by name: what R's plan (R/screen-plan.R) resolves
// once per call, decoded from its named list by the entry layer
// (screen_plan() in init.cpp) and handed to the engines, which read no R
// object for them.
#ifndef VELTO_SCREEN_PLAN_H
#define VELTO_SCREEN_PLAN_H

namespace velto {

enum class ScreenTest { lrt = 0, wald = 1, score = 2 };
enum class ScreenMissing { fail = 0, omit = 1, mean = 2 };
enum class ScreenFirth { never = 0, fallback = 1, always = 2 };

struct ScreenPlan {
    int family = -1;  // the family's code in the shared table (family.h)
    int link = -1;    // the link's code there
    ScreenTest test = ScreenTest::lrt;
    ScreenMissing missing = ScreenMissing::fail;
    ScreenFirth firth = ScreenFirth::never;
    bool parallel = true;
    double tol = 1e-10;  // relative change of the deviance that stops a fit
    int maxiters = 25;   // solves a fit may take
};

}  // namespace velto

#endif
