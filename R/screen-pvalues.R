# -log10 of each test's p-value, computed on the log scale from the
# statistic (as PLINK 2's LOG10_P), so that it stays finite where the
# p-value itself underflows to 0: the same distributions as adjusted_p()
# and screen_lrt() refer the statistics to (F and t on df degrees of freedom
# where the dispersion is estimated, chi-squared or normal otherwise).
log10_p <- function(test, statistic, df, fam) {
  logp <- if (test == "wald") {
    log(2) + if (family_dispersion(fam)) stats::pt(-abs(statistic), df, log.p = TRUE)
             else stats::pnorm(-abs(statistic), log.p = TRUE)
  } else if (test == "lrt" && family_dispersion(fam)) {
    stats::pf(statistic, 1, df, lower.tail = FALSE, log.p = TRUE)
  } else {
    stats::pchisq(statistic, 1, lower.tail = FALSE, log.p = TRUE)
  }
  -logp / log(10)
}
