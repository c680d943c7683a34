# The logistic and Poisson fits build their normal equations from row blocks
# and slabs of rows (a narrow design) or slabs and column panels (a wide
# one); the small data sets elsewhere fit in one slab. These designs span
# several blocks, slabs and panels.

block_cases <- function() {
  narrow <- sim_x(5000, 4, seed = 3)  # 2 blocks of 3 slabs
  wide <- sim_x(2600, 70, seed = 4)   # 3 slabs, 5 panels
  eta <- function(x) drop(x[, 1:4] %*% c(0.4, -0.3, 0.2, 0.1))
  set.seed(5)
  list(
    logistic_narrow = list(routine = "logistic_cpp", family = binomial(), x = narrow,
                           y = rbinom(nrow(narrow), 1, plogis(eta(narrow)))),
    logistic_wide = list(routine = "logistic_cpp", family = binomial(), x = wide,
                         y = rbinom(nrow(wide), 1, plogis(eta(wide)))),
    poisson_narrow = list(routine = "poisson_cpp", family = poisson(), x = narrow,
                          y = rpois(nrow(narrow), exp(eta(narrow)))),
    poisson_wide = list(routine = "poisson_cpp", family = poisson(), x = wide,
                        y = rpois(nrow(wide), exp(eta(wide))))
  )
}

test_that("fits across blocks, slabs and panels agree with glm.fit", {
  cases <- block_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    fit <- getFromNamespace(case$routine, "velto")(case$x, case$y, 1e-12, 50L)
    ref <- glm.fit(cbind(1, case$x), case$y, family = case$family,
                   control = list(epsilon = 1e-14, maxit = 100))
    expect_equal(fit$coefficients, unname(ref$coefficients), tolerance = 1e-9,
                 label = name)
    expect_equal(fit$dev, ref$deviance, tolerance = 1e-12, label = name)
    ref_se <- sqrt(diag(chol2inv(qr.R(ref$qr))))[order(ref$qr$pivot)]
    expect_equal(fit$se, ref_se, tolerance = 1e-6, label = name)
  }
})

test_that("a fit's result does not depend on the number of threads", {
  run <- function(routine, x, y) getFromNamespace(routine, "velto")(x, y, 1e-10, 50L)
  cases <- block_cases()
  for (name in names(cases)) {
    case <- cases[[name]]
    args <- list(case$routine, case$x, case$y)
    one <- in_child(run, args, env = c(OMP_NUM_THREADS = 1))
    for (t in c(2L, 5L))
      expect_identical(in_child(run, args, env = c(OMP_NUM_THREADS = t)), one,
                       label = paste(name, "on", t, "threads"))
  }
})
