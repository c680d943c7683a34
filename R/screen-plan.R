# The settings the native screening engines read, as one named list: the
# entry layer (src/init.cpp) decodes it by name into a ScreenPlan
# (src/screen_plan.h), refusing a name it does not know.
native_plan <- function(fam, tol, maxiters, ...) {
  codes <- family_codes(fam)
  c(list(family = codes[[1L]], link = codes[[2L]], tol = as.double(tol),
         maxiters = as.integer(maxiters)), list(...))
}
