# The main job: each family fitted by velto_fit on a data set shipped with R,
# beside glm(), then a screening of a wide simulated data set.
library(velto)

side_by_side <- function(title, x, y, family, glm_family) {
  t_velto <- system.time(f <- velto_fit(x, y, family))[["elapsed"]]
  X <- as.matrix(x)
  t_glm <- system.time(g <- glm(y ~ X, family = glm_family))[["elapsed"]]
  cat("==", title, "==\n")
  tab <- data.frame(velto = coef(f), glm = unname(coef(g)),
                    se_velto = f$se, se_glm = unname(sqrt(diag(vcov(g)))))
  print(signif(tab, 7))
  cat(sprintf("deviance: velto %.10g, glm %.10g;  AIC: velto %.8g, glm %.8g\n",
              deviance(f), deviance(g), AIC(f), AIC(g)))
  cat(sprintf("time: velto %.4f s, glm %.4f s\n\n", t_velto, t_glm))
}

side_by_side("Logistic: infert$case (case-control status)",
             infert[, c("age", "parity", "induced", "spontaneous")], infert$case,
             "binomial", binomial())
side_by_side("Poisson: warpbreaks$breaks on wool and tension",
             data.frame(woolB = as.numeric(warpbreaks$wool == "B"),
                        tensionM = as.numeric(warpbreaks$tension == "M"),
                        tensionH = as.numeric(warpbreaks$tension == "H")),
             warpbreaks$breaks, "poisson", poisson())
aq <- na.omit(airquality[, c("Ozone", "Solar.R", "Wind", "Temp")])
side_by_side("Gamma (log link): airquality$Ozone",
             aq[, c("Solar.R", "Wind", "Temp")], aq$Ozone, "gamma",
             Gamma(link = "log"))

n <- 2000
p <- 5000
signal <- c(17, 230, 1999, 3500, 4801)
set.seed(42)
x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, sprintf("g%04d", seq_len(p))))
y <- rbinom(n, 1, plogis(-0.3 + x[, signal] %*% c(0.5, -0.4, 0.3, 0.3, -0.25)))
t_screen <- system.time(s <- velto_screen(x, y, "binomial"))[["elapsed"]]
s$p.adjusted <- p.adjust(s$p.value, "BH")
cat(sprintf("== Screening: %d columns, n = %d, binomial; signal in %s ==\n", p, n,
            paste(colnames(x)[signal], collapse = ", ")))
print(head(s[order(s$p.value), ], 10), digits = 4, row.names = FALSE)
cat(sprintf("time: %.3f s (OMP_NUM_THREADS = %s)\n", t_screen,
            Sys.getenv("OMP_NUM_THREADS", "unset")))

# glm's own interface on velto's engine: a Poisson rate model with an offset.
f <- Claims ~ District + Group + Age + offset(log(Holders))
t_glm <- system.time(g <- glm(f, poisson, data = MASS::Insurance))[["elapsed"]]
t_velto <- system.time(v <- velto_glm(f, poisson, data = MASS::Insurance))[["elapsed"]]
cat("\n== glm(", deparse(f), ", poisson, MASS::Insurance) beside velto_glm() ==\n")
print(signif(cbind(velto = coef(v), glm = coef(g),
                   se_velto = sqrt(diag(vcov(v))), se_glm = sqrt(diag(vcov(g)))), 7))
cat(sprintf("deviance: velto %.10g, glm %.10g;  largest coefficient difference %.1e\n",
            deviance(v), deviance(g), max(abs(coef(v) - coef(g)))))
print(anova(v, test = "Chisq"))

# The same screening adjusted for covariates, with the score test.
z <- data.frame(age = rnorm(n, 50, 10), batch = factor(sample(1:4, n, TRUE)))
t_adj <- system.time(a <- velto_screen(x, y, "binomial", covariates = z,
                                       test = "score"))[["elapsed"]]
cat(sprintf("\n== Adjusted for age and batch, score test: %.3f s ==\n", t_adj))
print(head(a[order(a$p.value), ], 5), digits = 4, row.names = FALSE)
