# References for the adjusted screening: glm(y ~ Z + x[, j]) for every column,
# far past glm's default tolerance, tested as users test it: anova() for the
# likelihood-ratio and score tests, summary() for the Wald test. The score
# statistic is scaled by the covariate-only model's dispersion.
glm_adjusted <- function(x, y, family, covariates, test) {
  z <- if (is.null(covariates)) {
    matrix(0, length(y), 0L)
  } else if (is.data.frame(covariates)) {
    stats::model.matrix(~ ., stats::model.frame(~ ., covariates, na.action = na.pass))[, -1L, drop = FALSE]
  } else as.matrix(covariates)
  control <- list(epsilon = 1e-14, maxit = 200)
  t(vapply(seq_len(ncol(x)), function(j) {
    xj <- as.double(x[, j])
    ok <- !is.na(xj) & !is.na(y) & (!ncol(z) | stats::complete.cases(z))
    zj <- z[ok, , drop = FALSE]
    yj <- y[ok]
    xj <- xj[ok]
    g0 <- if (ncol(zj)) glm(yj ~ zj, family = family, control = control)
          else glm(yj ~ 1, family = family, control = control)
    g <- if (ncol(zj)) glm(yj ~ zj + xj, family = family, control = control)
         else glm(yj ~ xj, family = family, control = control)
    dispersed <- !family$family %in% c("binomial", "poisson")
    if (test == "wald") {
      cf <- summary(g)$coefficients["xj", ]
      return(c(cf[[1L]], cf[[2L]], cf[[3L]], cf[[4L]], sum(ok)))
    }
    a <- if (test == "score") {
      anova(g0, g, test = "Rao", dispersion = summary(g0)$dispersion)
    } else anova(g0, g, test = if (dispersed) "F" else "Chisq")
    # anova's Rao column is unscaled; its p-value divides by the dispersion.
    stat <- if (test == "score") a$Rao[2L] / summary(g0)$dispersion else if (dispersed) a$F[2L] else a$Deviance[2L]
    c(coef(g)[["xj"]], summary(g)$coefficients["xj", 2L], stat,
      a[2L, ncol(a)], sum(ok))
  }, numeric(5)))
}

# Simulated genotypes 0/1/2 (an integer matrix) with principal components
# of the genotypes as covariates, and a response of each family.
sim_genotypes <- function(n = 400, p = 12, seed = 3) {
  set.seed(seed)
  freq <- runif(p, 0.1, 0.5)
  g <- vapply(freq, function(f) rbinom(n, 2, f), integer(n))
  colnames(g) <- sprintf("snp%d", seq_len(p))
  pcs <- stats::prcomp(g, scale. = TRUE)$x[, 1:min(3, p), drop = FALSE]
  eta <- 0.4 * pcs[, 1] - 0.3 * pcs[, 2] + 0.5 * (g[, 2] - 2 * freq[2])
  list(x = g, covariates = pcs,
       y = list(binomial = rbinom(n, 1, plogis(eta - 0.5)),
                poisson = rpois(n, exp(0.3 * eta + 0.5)),
                gamma = rgamma(n, shape = 4, rate = 4 / exp(0.3 * eta + 1))))
}
