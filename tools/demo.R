# The main job on a built-in example: a logistic fit of infert beside glm(),
# and a screening of its columns.
library(velto)

x <- as.matrix(infert[, c("age", "parity", "induced", "spontaneous")])
y <- infert$case

t_velto <- system.time(f <- velto:::logistic_cpp(x, y, 1e-10, 25L))[["elapsed"]]
t_glm <- system.time(g <- glm(y ~ x, family = binomial))[["elapsed"]]

cat("Logistic regression of infert$case on", ncol(x), "columns, n =", nrow(x), "\n\n")
tab <- data.frame(velto = f$coefficients, glm = unname(coef(g)),
                  se_velto = f$se, se_glm = unname(sqrt(diag(vcov(g)))),
                  row.names = c("(Intercept)", colnames(x)))
print(signif(tab, 7))
cat(sprintf("\ndeviance: velto %.10g, glm %.10g\n", f$dev, deviance(g)))
cat(sprintf("time: velto %.4f s, glm %.4f s\n\n", t_velto, t_glm))

t_screen <- system.time(s <- velto:::logis_new(x, y, 1e-10, 25L, TRUE))[["elapsed"]]
dimnames(s) <- list(colnames(x), c("intercept", "slope", "deviance"))
cat("Screening: one model y ~ 1 + x[, j] per column\n")
print(signif(s, 7))
cat(sprintf("time: %.4f s\n", t_screen))
