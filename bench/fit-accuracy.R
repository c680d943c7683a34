# velto_fit's accuracy at its defaults against glm iterated to epsilon =
# 1e-14 and then polished by Newton's method, on every data frame of datasets, MASS, boot and survival: each
# numeric column that suits a family is a response, the other numeric
# columns (up to four, complete rows) its predictors. A coefficient's error
# is measured against the larger of its size and its standard error (one
# near zero has no relative precision to speak of). Exact fits (deviance
# below 1e-8 of the null deviance) and fits at the edge (fitted
# probabilities 0 or 1, rates 0: separation) are set apart, as are fits
# that do not converge within velto_fit's default 50 solves.
# Run: Rscript bench/fit-accuracy.R
suppressPackageStartupMessages(library(velto))
pkgs <- intersect(c("datasets", "MASS", "boot", "survival"),
                  rownames(installed.packages()))

families <- function(y) {
  if (all(y %in% 0:1)) return(list(binomial = binomial(), probit = binomial("probit")))
  out <- list()
  if (all(y >= 0) && all(y == round(y)) && any(y > 0)) out$poisson <- poisson()
  if (all(y > 0)) out <- c(out, list(gamma_log = Gamma("log"), gamma_inverse = Gamma()))
  out
}

rel <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-300))

# Newton's steps on glm's score, X' (y - mu) mu.eta / V, with its Jacobian
# by central differences (accurate to about 1e-8, so each step gains eight
# digits), kept while they shrink the score (the deviance, flat at the
# maximum, cannot tell such steps apart).
polish <- function(beta, X, y, family) {
  score <- function(b) {
    eta <- drop(X %*% b)
    mu <- family$linkinv(eta)
    drop(crossprod(X, (y - mu) * family$mu.eta(eta) / family$variance(mu)))
  }
  for (k in 1:4) {
    J <- vapply(seq_along(beta), function(j) {
      h <- 1e-6 * max(1, abs(beta[[j]]))
      e <- replace(numeric(length(beta)), j, h)
      (score(beta + e) - score(beta - e)) / (2 * h)
    }, numeric(length(beta)))
    step <- tryCatch(solve(J, score(beta)), error = function(e) NULL)
    if (is.null(step) || !all(is.finite(step))) break
    next_beta <- beta - step
    if (!(sum(abs(score(next_beta))) < sum(abs(score(beta))))) break
    beta <- next_beta
  }
  beta
}
rows <- list()
for (pkg in pkgs) {
  for (name in utils::data(package = pkg)$results[, "Item"]) {
    name <- sub(" .*", "", name)
    d <- tryCatch(get(name, envir = asNamespace(pkg)), error = function(e) NULL)
    if (is.null(d)) d <- tryCatch({
      e <- new.env(); utils::data(list = name, package = pkg, envir = e); e[[name]]
    }, error = function(e) NULL, warning = function(w) NULL)
    if (!is.data.frame(d)) next
    num <- names(d)[vapply(d, function(v) is.numeric(v) && is.null(dim(v)), logical(1))]
    if (length(num) < 2L) next
    for (resp in num) {
      preds <- utils::head(setdiff(num, resp), 4L)
      cc <- stats::complete.cases(d[, c(resp, preds)])
      if (sum(cc) < 10L) next
      y <- d[[resp]][cc]
      x <- as.matrix(d[cc, preds, drop = FALSE])
      for (fam in names(families(y))) {
        family <- families(y)[[fam]]
        g <- tryCatch(suppressWarnings(glm(y ~ x, family,
                                           control = list(epsilon = 1e-14, maxit = 500))),
                      error = function(e) NULL)
        if (is.null(g) || !g$converged || g$boundary || anyNA(coef(g))) next
        # Fisher scoring converges linearly on a non-canonical link, and
        # glm's rule stops it there while the coefficients still move (by up
        # to 4e-7 on these data; 50 more steps of it leave as much): Newton's
        # steps from its end make the reference, and glm's standard errors
        # at it (one more glm step, from there, without moving).
        ref <- polish(coef(g), cbind(1, x), y, family)
        f <- tryCatch(suppressWarnings(velto_fit(x, y, family)), error = function(e) NULL)
        if (is.null(f)) next
        at_ref <- suppressWarnings(glm(y ~ x, family, start = ref,
                                       control = list(maxit = 1)))
        sg <- summary(at_ref)$coefficients[, 2L]
        mu <- fitted(g)
        edge <- length(unique(y)) == 1L || deviance(g) <= 1e-8 * g$null.deviance ||
          (fam %in% c("binomial", "probit") && any(mu < 1e-8 | mu > 1 - 1e-8)) ||
          (fam == "poisson" && any(mu < 1e-8))
        rows[[length(rows) + 1L]] <- data.frame(
          data = paste0(pkg, "::", name), response = resp, family = fam,
          converged = f$converged, edge = edge, iter = f$iter, glm_iter = g$iter,
          coef = max(abs(coef(f) - ref) / pmax(abs(ref), sg)),
          se = rel(unname(f$se), unname(sg)))
      }
    }
  }
}
res <- do.call(rbind, rows)
cat(sprintf("%d cases; velto_fit converged in %d.\n", nrow(res), sum(res$converged)))
cat(sprintf("%d set apart as exact or at the edge.\n", sum(res$edge)))
ok <- res[res$converged & !res$edge, ]
for (fam in unique(ok$family)) {
  s <- ok[ok$family == fam, ]
  cat(sprintf("%-14s %4d cases: worst coef %.1e, worst se %.1e; over 1e-7: %d; solves median %g, max %d, over 25: %d\n",
              fam, nrow(s), max(s$coef, na.rm = TRUE), max(s$se, na.rm = TRUE),
              sum(s$coef > 1e-7 | s$se > 1e-7, na.rm = TRUE), stats::median(s$iter),
              max(s$iter), sum(s$iter > 25)))
}
cat("\nWorst cases:\n")
print(utils::head(ok[order(-pmax(ok$coef, ok$se)), ], 8L), row.names = FALSE)
cat("\nNot converged at the defaults:\n")
print(res[!res$converged, c("data", "response", "family", "edge", "iter", "glm_iter")],
      row.names = FALSE)
