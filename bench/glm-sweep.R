# velto_glm_fit against glm.fit on every data frame of datasets, MASS, boot
# and survival: each column that suits a family is a response, the other
# columns (up to eight, factors with few levels included) the predictors.
# Both fits run at the same control; the script reports the largest relative
# differences of coefficients, standard errors and deviance, and any case
# where one fails and the other does not. coef_se is the coefficients'
# difference relative to the larger of their size and standard error (a
# coefficient near zero has no relative precision to speak of); kappa is the
# condition number of glm's final R. Fits that are exact (deviance below
# 1e-8 of the null deviance) are set apart: their coefficients are noise;
# so are binomial fits with fitted probabilities 0 or 1 (separation: glm
# stops where the deviance stalls, with coefficients that diverge).
#
#   Rscript bench/glm-sweep.R
suppressPackageStartupMessages(library(velto))

families_for <- function(y) {
  if (is.factor(y)) return(if (nlevels(y) == 2L) list(binomial(), binomial("probit")))
  if (!is.numeric(y) || length(unique(y)) < 3L) {
    if (is.numeric(y) && all(y %in% 0:1)) return(list(binomial(), binomial("cloglog")))
    return(NULL)
  }
  out <- list(gaussian())
  if (all(y >= 0) && all(y == round(y))) out <- c(out, list(poisson(), quasipoisson()))
  if (all(y > 0)) out <- c(out, list(Gamma("log"), Gamma(), inverse.gaussian("log")))
  out
}

usable <- function(col) {
  (is.numeric(col) && is.null(dim(col)) && length(unique(col)) > 1L) ||
    (is.factor(col) && nlevels(col) >= 2L && nlevels(col) <= 10L)
}

rel <- function(a, b) {
  ok <- is.finite(a) & is.finite(b) & a != b
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), 1e-300))
}

frames <- list()
for (pkg in c("datasets", "MASS", "boot", "survival")) {
  items <- utils::data(package = pkg)$results[, "Item"]
  for (item in sub(" .*", "", items)) {
    env <- new.env()
    ok <- tryCatch({ utils::data(list = item, package = pkg, envir = env); TRUE },
                   error = function(e) FALSE, warning = function(w) FALSE)
    if (!ok || !exists(item, envir = env)) next
    d <- get(item, envir = env)
    if (is.data.frame(d) && nrow(d) >= 10L && nrow(d) <= 1e5) {
      frames[[paste0(pkg, "::", item)]] <- d
    }
  }
}

rows <- list()
for (name in names(frames)) {
  d <- frames[[name]]
  keep <- vapply(d, usable, logical(1))
  d <- stats::na.omit(d[keep])
  if (ncol(d) < 2L || nrow(d) < 10L) next
  for (resp in names(d)) {
    fams <- families_for(d[[resp]])
    if (is.null(fams)) next
    preds <- utils::head(setdiff(names(d), resp), 8L)
    dd <- d[c(resp, preds)]
    names(dd) <- make.names(names(dd), unique = TRUE)
    f <- stats::reformulate(names(dd)[-1L], names(dd)[1L])
    for (fam in fams) {
      quiet <- function(expr) suppressWarnings(tryCatch(expr, error = function(e) e))
      g <- quiet(glm(f, fam, dd))
      v <- quiet(glm(f, fam, dd, method = velto_glm_fit))
      case <- sprintf("%s: %s, %s(%s)", name, resp, fam$family, fam$link)
      if (inherits(g, "error") && inherits(v, "error")) next
      if (inherits(g, "error") != inherits(v, "error")) {
        rows[[case]] <- data.frame(case = case, coef = NA, coef_se = NA, se = NA,
                                   dev = NA, kappa = NA, note = "only one fails")
        next
      }
      sg <- summary(g)$coefficients
      sv <- summary(v)$coefficients
      same_alias <- identical(is.na(coef(g)), is.na(coef(v)))
      exact <- g$deviance <= 1e-8 * g$null.deviance
      eps <- 10 * .Machine$double.eps
      separated <- fam$family == "binomial" &&
        any(fitted(g) < eps | fitted(g) > 1 - eps)
      kept <- !is.na(coef(g))
      scale <- if (same_alias) pmax(abs(coef(g)[kept]), sg[, 2L]) else NA
      r <- seq_len(g$rank)
      rows[[case]] <- data.frame(
        case = case, coef = rel(coef(v), coef(g)),
        coef_se = if (same_alias) max(abs(coef(v)[kept] - coef(g)[kept]) / scale) else NA,
        se = if (same_alias) rel(sv[, 2L], sg[, 2L]) else NA,
        dev = rel(v$deviance, g$deviance),
        kappa = kappa(g$R[r, r, drop = FALSE], exact = TRUE),
        note = paste(c(if (!same_alias) "aliasing differs",
                       if (!g$converged) "glm not converged",
                       if (exact) "exact fit",
                       if (separated) "fitted probabilities 0 or 1",
                       if (v$iter != g$iter) "iterations differ"), collapse = "; "))
    }
  }
}
res <- do.call(rbind, rows)
rownames(res) <- NULL
ok <- res$note == ""
cat(sprintf("%d cases from %d data frames; %d converged alike with the same aliasing\n",
            nrow(res), length(frames), sum(ok)))
for (q in c("coef", "coef_se", "se", "dev")) {
  cat(sprintf("worst relative %s difference, converged cases: %.2g (%s)\n", q,
              max(res[[q]][ok]), res$case[ok][which.max(res[[q]][ok])]))
  cat(sprintf("  cases above 1e-8: %d\n", sum(res[[q]][ok] > 1e-8)))
}
cat("\nCases with a note:\n")
print(res[!ok, ], row.names = FALSE)
cat("\nThe ten largest coefficient differences among converged cases:\n")
print(utils::head(res[ok, ][order(-res$coef[ok]), ], 10L), row.names = FALSE)
cat("\nThe ten largest coefficient differences relative to max(|coef|, se):\n")
print(utils::head(res[ok, ][order(-res$coef_se[ok]), ], 10L), row.names = FALSE)
