# Row-streamed fits: a bigstatsr FBM or a file-backed or shared bigmemory
# big.matrix as the design of velto_glm_fit() and velto_fit(). Each step of
# the iteration reads the rows a block at a time from the matrix's file
# (src/stream_fit.cpp); nothing of the size of the matrix is held.

# TRUE for the file-backed matrices a fit streams.
is_stream_x <- function(x) inherits(x, "FBM") || inherits(x, "big.matrix")

# The design a streamed fit reads: the file as the screenings describe it
# (R/screen-source.R), with a column of ones first when `intercept`.
stream_design <- function(x, intercept = FALSE) {
  src <- if (inherits(x, "FBM")) fbm_source(x) else big_matrix_source(x)
  if (!is.null(src$fetch) || !can_read_files()) {
    stop("x is a big.matrix held in this process's memory only; a streamed fit reads a file-backed or shared big.matrix (or an FBM).",
         call. = FALSE)
  }
  s <- src$source
  structure(list(source = list(file = s$file, offset = as.double(s$offset),
                               type = s$type, ld = as.double(s$ld),
                               nrow = as.double(s$nrow), ncol = as.double(s$ncol),
                               code = s$code, intercept = as.double(intercept),
                               block_rows = stream_block_rows()),
                 names = c(if (intercept) "(Intercept)", src$names),
                 nrow = s$nrow, ncol = s$ncol + intercept,
                 kind = if (inherits(x, "FBM")) "an FBM" else "a big.matrix"),
            class = "velto_stream_design")
}

# The rows a block holds, fixed by the number of columns (NULL); the tests
# set smaller blocks through an option to see the sums over several.
stream_block_rows <- function() {
  rows <- getOption("velto.stream_block_rows")
  if (is.null(rows)) NULL else as.double(rows)
}

is_stream_design <- function(x) inherits(x, "velto_stream_design")

stream_irls <- function(x, y, weights, offset, eta, start, family, control) {
  if (!is.integer(family)) {
    stop("a file-backed x is fitted with the families and links of stats only; this family runs its own R functions, which need x in memory.",
         call. = FALSE)
  }
  .Call(`_velto_stream_irls`, x$source, y, weights, offset, eta, start,
        family, control)
}

stream_predict <- function(x, beta) {
  .Call(`_velto_stream_predict`, x$source, as.double(beta))
}

# The inverse of X' diag(w) X on the kept columns (1-based).
stream_unscaled <- function(x, w, kept) {
  .Call(`_velto_stream_unscaled`, x$source, as.double(w), as.integer(kept))
}

# y, weights and offset against the rows of a file-backed x, refused in
# terms of the argument at fault: a streamed fit has no rows to drop.
check_stream_rows <- function(design, y, weights, offset) {
  n <- design$nrow
  if (NROW(y) != n) {
    stop(sprintf("y has %s %d but x (%s) has %d rows; they must match.",
                 if (is.matrix(y)) "rows" else "length", NROW(y), design$kind, n),
         call. = FALSE)
  }
  for (what in c("y", "weights", "offset")) {
    v <- get(what)
    if (is.null(v)) next
    if (what != "y" && length(v) != n) {
      stop(sprintf("%s has length %d but x (%s) has %d rows; they must match.",
                   what, length(v), design$kind, n), call. = FALSE)
    }
    if (anyNA(v)) {
      stop(sprintf("%s has missing values (the first is row %d); a file-backed x is fitted on all its rows: remove or impute them first.",
                   what, which(is.na(if (is.matrix(v)) rowSums(v) else v))[1L]),
           call. = FALSE)
    }
  }
}

# What a streamed fit lacks of glm's object, and why.
stream_lacks <- c(
  qr = "the QR of sqrt(w) X needs the whole matrix in memory; cov.unscaled holds what summary and vcov read from it",
  R = "the triangular factor of that QR",
  effects = "Q' sqrt(w) z, from that QR",
  x = "the model matrix stays in its file")

# The streamed fit's object from glm_fit_engine's list (without the QR):
# the covariance is the inverse of X' W X on the kept columns at `w`.
stream_fit_object <- function(fit, design, w, call, added_intercept,
                              unscaled = NULL) {
  nvars <- length(fit$coefficients)
  kept <- fit$pivot[seq_len(fit$rank)]
  if (is.null(unscaled)) {
    unscaled <- matrix(NA_real_, nvars, nvars,
                       dimnames = list(design$names, design$names))
    if (fit$rank > 0L) unscaled[kept, kept] <- stream_unscaled(design, w, kept)
  }
  fit$pivot <- NULL
  fit$qr <- fit$R <- fit$effects <- NULL
  fit$cov.unscaled <- unscaled
  f <- fit$family
  good <- fit$prior.weights > 0
  fit$dispersion <- if (!estimates_dispersion(f)) 1
    else if (fit$df.residual > 0) {
      sum((w * fit$residuals^2)[good]) / fit$df.residual
    } else NaN
  fit$call <- call
  fit$added_intercept <- added_intercept
  fit$lacks <- stream_lacks
  class(fit) <- "velto_stream_fit"
  fit
}

# velto_glm_fit on a file-backed x: glm.fit's iteration and components,
# the covariance at the weights of the last solve (as glm's QR holds it).
stream_glm_fit <- function(x, y, weights, start, etastart, mustart, offset,
                           family, control, intercept, singular.ok, call) {
  design <- stream_design(x)
  check_stream_rows(design, y, weights, offset)
  fit <- glm_fit_engine(design, y, weights, start, etastart, mustart, offset,
                        family, control, intercept, singular.ok, with_qr = FALSE)
  w <- fit$weights
  w[fit$prior.weights == 0] <- 0
  stream_fit_object(fit, design, w, call, FALSE)
}

# velto_fit on a file-backed x: an intercept before its columns, velto_fit's
# stopping rule, and the covariance at the final coefficients.
stream_velto_fit <- function(x, y, fam, tol, maxiters, weights, offset, call) {
  design <- stream_design(x, intercept = TRUE)
  check_stream_rows(design, y, weights, offset)
  y <- as_response(y, fam)
  if (is.null(weights)) weights <- rep(1, design$nrow)
  if (is.null(offset)) offset <- rep(0, design$nrow)
  fit <- glm_fit_engine(design, y, as.double(weights), NULL, NULL, NULL,
                        as.double(offset), fam$glm,
                        list(epsilon = tol, maxit = maxiters), intercept = TRUE,
                        singular.ok = TRUE, step_epsilon = fit_step_epsilon,
                        with_qr = FALSE, newton = TRUE)
  if (fit$rank < design$ncol) {
    dropped <- design$names[is.na(fit$coefficients)]
    many <- length(dropped) > 1L
    warning(sprintf("velto_fit: %s %s %s aliased with the columns before %s; %s NA, as glm reports.",
                    if (many) "columns" else "column",
                    paste0("'", dropped, "'", collapse = ", "),
                    if (many) "are" else "is", if (many) "them" else "it",
                    if (many) "their coefficients are" else "its coefficient is"),
            call. = FALSE)
  }
  # With an offset the null model is a fit of its own, as velto_fit makes
  # it: its design, a column of ones, is held in memory.
  if (any(offset != 0)) {
    fit$null.deviance <- glm_fit_engine(
      matrix(1, design$nrow, 1L), y, as.double(weights), NULL, NULL,
      fit$fitted.values, as.double(offset), fam$glm,
      list(epsilon = tol, maxit = maxiters), intercept = TRUE, singular.ok = TRUE,
      step_epsilon = fit_step_epsilon, with_qr = FALSE, newton = TRUE)$deviance
  }
  f <- fam$glm
  w <- fit$prior.weights * f$mu.eta(fit$linear.predictors)^2 /
    f$variance(fit$fitted.values)
  fit$weights <- w
  fit$maxiters <- maxiters
  stream_fit_object(fit, design, w, call, TRUE)
}

#' Fits of a file-backed design, streamed by rows
#'
#' `velto_glm_fit(x = <FBM>, y, ...)` and `velto_fit(x = <FBM>, y, family)`
#' (or a file-backed or shared `bigmemory::big.matrix`) fit the model
#' without holding the design in memory: each step of the iteration reads
#' the matrix's rows a block at a time from its file (blocks of about 16 MB,
#' fixed by the number of columns) and adds up X'WX and X'Wz block by
#' block in a fixed order, so the fit holds vectors of length n and p x p
#' matrices only, and no result depends on the number of threads. The
#' iteration, the families and links of stats, aliased columns, weights and
#' offset are those of the in-memory fit, whose results these equal to about
#' 1e-10 relative. `velto_fit()` puts its intercept before the matrix's
#' columns without copying them; `velto_glm_fit()` fits the columns as they
#' are (`intercept` says, as for glm.fit, whether the null model has one).
#' [velto_glm()] takes a formula, whose model matrix is made in memory: for
#' a file-backed design call these two directly.
#'
#' **Row shards over workers.** With `workers =` (a cluster of the parallel
#' package, or `"future"` for the workers of the current [future::plan()])
#' and `shards =` (by default one per worker), the rows are cut into
#' `shards` ranges fixed by n; each worker reads its ranges from the
#' matrix's file, and y, the weights, the offset and the start go once into
#' a file beside it. Each step sends the coefficients and gets back each
#' shard's X'WX, X'Wz, deviance and counts, O(p^2) bytes (the fit's
#' `shards` component records the bytes per step); the parent sums the
#' shards in shard order and solves, so a fixed `shards` gives identical
#' results on any number of workers. glm.fit's iteration and aliasing rule
#' are those of the in-memory fit, except that a step on nearly collinear
#' kept columns is solved by its normal equations. A worker that fails or
#' dies stops the fit with an error naming it and its rows; no result is
#' returned. Every worker must see the matrix's file at the same path.
#'
#' The design must be complete (an `NA` in it is an error naming its row
#' and column), and `y`, `weights` and `offset` must have one value per row
#' of the file, without `NA`: a streamed fit has no rows to drop.
#'
#' The result, of class `"velto_stream_fit"`, holds glm.fit's components
#' but `qr`, `R` and `effects`, which need the whole matrix; its `lacks`
#' component names them with the reason. In their place `cov.unscaled` is
#' the inverse of X'WX on the kept columns (at the weights of the last
#' solve for `velto_glm_fit()`, at the final coefficients for
#' `velto_fit()`). `print`, `summary`, `coef`, `vcov`, `predict` (with
#' `newdata`, a matrix of the fit's columns, or none) and `anova` between
#' nested fits of the same rows work on it.
#'
#' @param object,x A `"velto_stream_fit"` fit, or its summary.
#' @param newdata A numeric matrix with the fit's columns (without the
#'   intercept column `velto_fit()` adds); `NULL` for the fitted rows.
#' @param type `"link"` or `"response"`.
#' @param offset For `newdata`, its offset; `NULL` for none.
#' @param dispersion The dispersion to use; `NULL` for the fit's.
#' @param test For `anova`: `"Chisq"` (the default for families of fixed
#'   dispersion) or `"F"`.
#' @param digits Significant digits to print.
#' @param ... For `anova`, further fits, nested in order; unused otherwise.
#' @return `summary`: an object of class `"summary.velto_stream_fit"` with
#'   the coefficient table (`coefficients`), `dispersion`, `cov.unscaled`,
#'   `cov.scaled`, the deviances and their degrees of freedom. `anova`: a
#'   table of class `"anova"`.
#' @examples
#' if (requireNamespace("bigstatsr", quietly = TRUE)) {
#'   X <- bigstatsr::FBM(nrow(infert), 3,
#'                       init = as.matrix(infert[, c("age", "parity", "spontaneous")]))
#'   fit <- velto_fit(X, infert$case, "binomial")
#'   summary(fit)
#'   fit0 <- velto_fit(bigstatsr::FBM(nrow(infert), 1, init = infert$age),
#'                     infert$case, "binomial")
#'   anova(fit0, fit)
#' }
#' @name velto_stream_fit
NULL

#' @rdname velto_stream_fit
#' @export
print.velto_stream_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print_fit(x, digits, " (rows streamed from the file)")
  cat("Not held: ", paste(names(x$lacks), collapse = ", "),
      " (they need the whole matrix; see x$lacks)\n", sep = "")
  invisible(x)
}

#' @rdname velto_stream_fit
#' @export
coef.velto_stream_fit <- function(object, ...) object$coefficients

#' @rdname velto_stream_fit
#' @export
vcov.velto_stream_fit <- function(object, dispersion = NULL, ...) {
  fit_dispersion(object, dispersion) * object$cov.unscaled
}

#' @rdname velto_stream_fit
#' @export
summary.velto_stream_fit <- function(object, dispersion = NULL, ...) {
  as_fit <- object
  if (is.null(as_fit$maxiters)) as_fit$maxiters <- NA_integer_
  as_fit["na.action"] <- list(NULL)
  class(as_fit) <- "velto_fit"
  s <- summary.velto_fit(as_fit, dispersion)
  class(s) <- c("summary.velto_stream_fit", class(s))
  s
}

#' @rdname velto_stream_fit
#' @export
print.summary.velto_stream_fit <- function(x, ...) {
  x$converged <- TRUE
  NextMethod()
}

#' @rdname velto_stream_fit
#' @export
predict.velto_stream_fit <- function(object, newdata = NULL,
                                     type = c("link", "response"),
                                     offset = NULL, ...) {
  type <- match.arg(type)
  if (is.null(newdata)) {
    return(if (type == "link") object$linear.predictors else object$fitted.values)
  }
  beta <- object$coefficients
  beta[is.na(beta)] <- 0
  has_intercept <- isTRUE(object$added_intercept)
  nd <- as.matrix(newdata)
  if (!is.numeric(nd)) stop("newdata must be a numeric matrix.", call. = FALSE)
  want <- length(beta) - has_intercept
  if (ncol(nd) != want) {
    stop(sprintf("newdata has %d columns, the fit %d; give the fit's columns in order.",
                 ncol(nd), want), call. = FALSE)
  }
  eta <- drop(nd %*% beta[seq_len(want) + has_intercept])
  if (has_intercept) eta <- eta + beta[[1L]]
  if (!is.null(offset)) eta <- eta + offset
  if (type == "link") eta else object$family$linkinv(eta)
}

#' @rdname velto_stream_fit
#' @export
anova.velto_stream_fit <- function(object, ..., test = NULL) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2L || !all(vapply(fits, inherits, NA, "velto_stream_fit"))) {
    stop("anova of streamed fits compares two or more \"velto_stream_fit\" fits, nested in order.",
         call. = FALSE)
  }
  n <- vapply(fits, function(f) length(f$y), 1)
  if (length(unique(n)) > 1L) {
    stop("the fits are of different numbers of rows; anova compares fits of the same rows.",
         call. = FALSE)
  }
  fam <- object$family$family
  if (is.null(test)) test <- if (fam %in% c("binomial", "poisson")) "Chisq" else "F"
  test <- match.arg(test, c("Chisq", "F"))
  dev <- vapply(fits, `[[`, 1, "deviance")
  df <- vapply(fits, `[[`, 1, "df.residual")
  big <- fits[[which.min(df)]]
  disp <- big$dispersion
  tab <- data.frame(`Resid. Df` = df, `Resid. Dev` = dev,
                    Df = c(NA, -diff(df)), Deviance = c(NA, -diff(dev)),
                    check.names = FALSE)
  if (test == "Chisq") {
    tab[["Pr(>Chi)"]] <- c(NA, stats::pchisq(tab$Deviance[-1L] / disp,
                                             tab$Df[-1L], lower.tail = FALSE))
  } else {
    f <- tab$Deviance / tab$Df / disp
    tab$F <- f
    tab[["Pr(>F)"]] <- c(NA, stats::pf(f[-1L], tab$Df[-1L], big$df.residual,
                                       lower.tail = FALSE))
  }
  rownames(tab) <- seq_along(fits)
  structure(tab, heading = c("Analysis of Deviance Table\n",
                             paste0("Model ", seq_along(fits), ": ",
                                    vapply(fits, function(f) paste(deparse(f$call), collapse = " "), ""),
                                    collapse = "\n")),
            class = c("anova", "data.frame"))
}
