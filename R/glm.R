#' Fit a generalised linear model as glm.fit does, on velto's engine
#'
#' `velto_glm_fit()` takes the arguments of [stats::glm.fit()] and returns
#' the same list, so that `glm(..., method = velto::velto_glm_fit)` gives a
#' true `"glm"` object; `velto_glm()` takes [stats::glm()]'s arguments and
#' makes that call. Every `glm` method applies to the result (`summary`,
#' `anova`, `predict`, `residuals`, `influence`, `confint`, `drop1`,
#' `step`, `update`, ...), and so do the packages built on glm objects.
#'
#' The iteration is glm.fit's, step for step: the same start (`start`,
#' `etastart`, `mustart` and the family's `initialize`), the same working
#' weights and response, prior weights (rows of weight zero are left out of
#' the fit), offset, the convergence rule
#' `|dev - devold| / (|dev| + 0.1) < epsilon`, `maxit`, the halving of a
#' step whose deviance is not finite or whose `eta` or `mu` leave the
#' family's valid range (the `boundary` flag), and glm.fit's warnings and
#' errors. Only the solve of each step differs: instead of a QR of
#' `sqrt(w) X` it solves the weighted normal equations, formed on OpenMP
#' threads from the model matrix in place; so at the same `control` the
#' coefficients, standard errors and deviance agree with glm's to about
#' 1e-8 relative or better on any design that is not close to collinear.
#' A step on a design close to collinear (a column kept although its Cholesky
#' pivot is under 1e-8 of its squared norm) is solved by a QR of
#' `sqrt(w) X`, as glm.fit solves it, so that such a fit converges as glm's.
#'
#' **Bad input** ends as glm.fit ends, said in terms of the argument at
#' fault: a model matrix or (after the family's `initialize`) a response
#' that is not numeric, and weights, an offset or a response that are not
#' finite, are refused (an `NA` weight with glm's "NAs in V(mu)"); a step
#' whose working weights are not finite (a variance below zero at a fitted
#' mean outside the family's range) stops with glm's "NA/NaN/Inf in 'x'".
#' Where glm.fit fails inside itself (every weight zero, no rows), the
#' answer is a fit of `NA` coefficients with glm's warnings.
#'
#' **Interrupts.** A fit looks for Ctrl-C and for [setTimeLimit()]'s limits
#' between its steps and every few tens of milliseconds of work within them
#' (in the normal equations and the final QR), and stops there, releasing
#' what it holds; the next fit gives the same answers.
#'
#' **Families.** Every family and link of stats (binomial and quasibinomial
#' with logit, probit, cauchit, log and cloglog; poisson and quasipoisson
#' with log, identity and sqrt; Gamma with inverse, identity and log;
#' gaussian with identity, log and inverse; inverse.gaussian with 1/mu^2,
#' inverse, identity and log) is evaluated natively, on the threads too. Any
#' other family object (for example `MASS::negative.binomial(theta = 2)`, or
#' one of these with a function replaced) runs its own R functions between
#' the native steps.
#'
#' **Aliased columns** are found as glm.fit finds them: a column whose part
#' not explained by the columns before it is smaller than
#' `min(1e-7, epsilon / 1000)` of its norm (in the weighted design) gets an
#' `NA` coefficient and goes to the end of `qr$pivot`; `singular.ok = FALSE`
#' makes that an error. The test reads the Cholesky pivots of the normal
#' equations; a column whose pivot is below 1e-8 of its squared norm is
#' measured again from the model matrix itself, as a QR sees it, so that
#' columns aliased exactly (covariates constant within the levels of a
#' factor, say) are found as glm finds them.
#'
#' **The QR.** The returned `qr` (with `R` and `effects`) is the Householder
#' QR of `sqrt(w) X` on the rows used, at the weights of the last step, in
#' LINPACK's layout, so that [qr.R()], [qr.Q()], [qr.coef()], [chol2inv()]
#' and [lm.influence()] read it as glm.fit's. It is computed once, after the
#' iteration, with dqrdc2's limited pivoting (a column whose remaining norm
#' falls below the tolerance times its own goes last), in blocks of
#' reflectors applied a slab of rows at a time with AVX2/FMA where the CPU
#' has them; the columns after a block are shared by the threads, and each
#' column's arithmetic is fixed, so the factor does not depend on their
#' number.
#'
#' With a sparse `x` (a `dgCMatrix` of the Matrix package) the iteration
#' forms each step's normal equations from the non-zeros (see
#' [velto_fit()]); the `qr` glm's methods read (`summary`, `vcov`, `anova`,
#' `predict(se.fit = TRUE)`) is then computed once on the design made dense,
#' so the object is glm's in full, at the cost of one dense copy of x.
#'
#' With a file-backed `x` (a bigstatsr `FBM` or a file-backed or shared
#' `big.matrix`) the rows are streamed from its file at every step and the
#' result is a `"velto_stream_fit"`, without the `qr` (see
#' [velto_stream_fit]).
#'
#' @param x,y,weights,start,etastart,mustart,offset,family,control,intercept,singular.ok
#'   As for [stats::glm.fit()].
#' @param workers,shards For a file-backed `x`: a cluster of the parallel
#'   package or `"future"` (the workers of the current future plan) to fit
#'   on, and the number of row shards (by default one per worker); see
#'   [velto_stream_fit].
#' @return The list [stats::glm.fit()] returns, with the same components.
#' @seealso [velto_glm()]; [velto_fit()] for velto's own matrix interface.
#' @examples
#' fit <- glm(cbind(ncases, ncontrols) ~ agegp + tobgp + alcgp, binomial,
#'            data = esoph, method = velto_glm_fit)
#' all.equal(coef(fit), coef(glm(cbind(ncases, ncontrols) ~ agegp + tobgp +
#'                                 alcgp, binomial, data = esoph)))
#' @export
velto_glm_fit <- function(x, y, weights = rep.int(1, nobs), start = NULL,
                          etastart = NULL, mustart = NULL,
                          offset = rep.int(0, nobs), family = stats::gaussian(),
                          control = list(), intercept = TRUE,
                          singular.ok = TRUE, workers = NULL, shards = NULL,
                          threads = NULL) {
  old <- set_threads(threads)
  on.exit(restore_threads(old), add = TRUE)
  nobs <- NROW(y)
  if (!is.null(workers)) {
    if (!is_stream_x(x)) {
      stop("workers takes a file-backed x (an FBM or a file-backed or shared big.matrix), whose rows the workers read from its file.",
           call. = FALSE)
    }
    return(shard_fit(x, y, weights, offset, family, control, intercept,
                     workers, shards, match.call(), added_intercept = FALSE,
                     step_epsilon = 0))
  }
  if (is_stream_x(x)) {
    return(stream_glm_fit(x, y, weights, start, etastart, mustart, offset,
                          family, control, intercept, singular.ok, match.call()))
  }
  glm_fit_engine(x, y, weights, start, etastart, mustart, offset, family,
                 control, intercept, singular.ok)
}

# velto_glm_fit's body. velto_fit calls it too, with a rule on the step
# besides glm's (`step_epsilon`, 0 for none), Newton's steps on the observed
# information (`newton`) and without the final QR, whose covariance it
# replaces by one at the final coefficients.
glm_fit_engine <- function(x, y, weights, start, etastart, mustart, offset,
                           family, control, intercept, singular.ok,
                           step_epsilon = 0, with_qr = TRUE, newton = FALSE) {
  control <- do.call(stats::glm.control, control)
  stream <- is_stream_design(x)
  sparse <- is_sparse_x(x)
  x <- if (sparse) as_sparse_x(x)$x else if (stream) x else as.matrix(x)
  xnames <- if (stream) x$names else dimnames(x)[[2L]]
  ynames <- if (is.matrix(y)) rownames(y) else names(y)
  nobs <- NROW(y)
  nvars <- if (stream) x$ncol else ncol(x)
  # Weights made here are named at once, while nothing else holds them.
  unit_weights <- is.null(weights)
  if (unit_weights) {
    weights <- rep.int(1, nobs)
    names(weights) <- ynames
  }
  if (is.null(offset)) offset <- rep.int(0, nobs)
  variance <- family$variance
  linkinv <- family$linkinv
  if (!is.function(variance) || !is.function(linkinv)) {
    stop("'family' argument seems not to be a valid family object", call. = FALSE)
  }
  dev.resids <- family$dev.resids
  aic <- family$aic
  mu.eta <- family$mu.eta
  valideta <- family$valideta
  if (is.null(valideta)) valideta <- function(eta) TRUE
  validmu <- family$validmu
  if (is.null(validmu)) validmu <- function(mu) TRUE
  if (!stream && !sparse && !(is.numeric(x) || is.logical(x))) {
    stop(sprintf("'x' must be a numeric matrix, not a %s one", typeof(x)),
         call. = FALSE)
  }
  codes <- native_glm_family(family)
  # The family's initialize reads and sets y, weights, mustart, n, etc. here;
  # stats' own for a numeric y runs natively in one pass.
  n <- NULL
  start_values <- if (is.null(mustart)) native_glm_start(family, codes, y, weights)
  if (!is.null(start_values)) {
    if (!identical(names(start_values$y), ynames)) names(start_values$y) <- ynames
    y <- start_values$y
    n <- start_values$n
    mustart <- start_values$mustart
  } else if (is.null(mustart)) {
    eval(family$initialize)
  } else {
    mukeep <- mustart
    eval(family$initialize)
    mustart <- mukeep
  }
  # The native start has read y and the weights, and returned NULL for any
  # value that is not finite.
  check_glm_inputs(y, weights, offset, nobs, family, checked = !is.null(start_values))
  if (nvars == 0L) {
    fit <- empty_glm_fit(y, weights, offset, family, valideta, validmu)
  } else {
    coefold <- NULL
    eta <- if (!is.null(etastart)) etastart
    else if (!is.null(start)) {
      if (length(start) != nvars) {
        stop(gettextf("length of 'start' should equal %d and correspond to initial coefs for %s",
                      nvars, paste(deparse(xnames), collapse = ", ")), domain = NA)
      }
      coefold <- start
      offset + if (stream) stream_predict(x, start)
               else as.vector(if (NCOL(x) == 1L) x * start else x %*% start)
    } else family$linkfun(mustart)
    # The engine tests a native family's start itself, in the same pass that
    # evaluates it.
    if (is.null(codes) && !(validmu(linkinv(eta)) && valideta(eta))) {
      stop(glm_engine_errors[["invalid_start"]], call. = FALSE)
    }
    if (!stream && !is.double(x) && !sparse) storage.mode(x) <- "double"
    fit <- run_glm_engine(x, y_double <- doubles(y), doubles(weights), doubles(offset),
                          doubles(eta), coefold, family, control,
                          valideta, validmu, step_epsilon, newton, codes,
                          if (!stream && !sparse) ynames)
    if (!singular.ok && fit$rank < nvars) stop("singular fit encountered")
  }
  conv <- fit$converged
  mu <- fit$fitted.values
  eta <- fit$linear.predictors
  dev <- fit$deviance
  if (nvars > 0L) {
    if (!conv) warning("glm.fit: algorithm did not converge", call. = FALSE)
    if (fit$boundary) {
      warning("glm.fit: algorithm stopped at boundary value", call. = FALSE)
    }
    edge <- glm_edge_warning(family, mu)
    if (!is.null(edge)) warning(edge, call. = FALSE)
  }

  out <- list(coefficients = NULL, residuals = NULL, fitted.values = mu, effects = NULL, R = NULL, rank = 0L, qr = NULL)
  good <- fit$good
  if (nvars > 0L) {
    coef <- fit$coefficients
    pivot <- fit$pivot
    rank <- fit$rank
    if (rank < nvars) coef[pivot][seq.int(rank + 1L, nvars)] <- NA
    names(coef) <- xnames
    xxnames <- xnames[pivot]
    out$coefficients <- coef
    out$rank <- rank
    out$pivot <- pivot
  } else {
    out$coefficients <- numeric()
  }
  if (nvars > 0L && with_qr) {
    # glm's QR needs the design whole: a sparse one is made dense for it.
    tol <- min(1e-07, control$epsilon / 1000)
    used <- sum(good)
    rows <- rownames(x)
    if (!is.null(rows) && used < nobs) rows <- rows[good != 0L]
    q <- glm_qr(if (sparse) as.matrix(x) else x, fit$weights, fit$z, good, pivot,
                list(rows, xxnames), tol)
    Rmat <- q$R
    if (!identical(q$pivot, pivot)) {
      # The QR's pivoting at the final weights has the last word, as glm's.
      pivot <- q$pivot
      rank <- q$rank
      xxnames <- xnames[pivot]
      colnames(q$qr) <- xxnames
      Rmat <- NULL
      coef[pivot][seq.int(rank + 1L, nvars)[rank < nvars]] <- NA
      out$coefficients <- coef
      out$rank <- rank
      out$pivot <- pivot
    }
    qr <- q$qr
    if (is.null(Rmat)) {
      nr <- min(used, nvars)
      if (nr < nvars) {
        Rmat <- diag(nvars)
        Rmat[seq_len(nr), seq_len(nvars)] <- qr[seq_len(nr), seq_len(nvars)]
      } else Rmat <- qr[seq_len(nvars), seq_len(nvars), drop = FALSE]
      Rmat[row(Rmat) > col(Rmat)] <- 0
      dimnames(Rmat) <- list(xxnames, xxnames)
    }
    # glm.fit's c(xxnames[seq_len(rank)], rep.int("", used - rank)), set on
    # the QR's own vector, which nothing else holds, so that R does not copy
    # it (a design without column names gets glm.fit's short names).
    names(q$effects) <- if (is.null(xxnames)) rep.int("", used - rank) else {
      effect_names <- character(used)
      effect_names[seq_len(rank)] <- xxnames[seq_len(rank)]
      effect_names
    }
    out$effects <- q$effects
    out$R <- Rmat
    qr <- list(qr = qr, rank = rank, qraux = q$qraux, pivot = pivot, tol = tol)
    class(qr) <- "qr"
    out$qr <- qr
  }
  if (with_qr) out$pivot <- NULL
  # stats' own families have glm.fit's closing sums computed natively;
  # any other family's functions are called as glm.fit calls them.
  ends <- if (!is.null(codes)) {
    family_glm_summary(codes, if (nvars > 0L) y_double else doubles(y), if (length(n) == nobs) doubles(n) else
                       rep.int(1, nobs), mu, eta, doubles(weights), doubles(offset),
                       dev, intercept, attr(codes, "aic"))
  }
  if (is.null(ends)) {
    residuals <- (y - mu) / mu.eta(eta)
    wtdmu <- if (intercept) sum(weights * y) / sum(weights) else linkinv(offset)
    nulldev <- sum(dev.resids(y, wtdmu, weights))
    names(residuals) <- ynames
  } else {
    names(ends$residuals) <- ynames
    residuals <- ends$residuals
    nulldev <- ends$null.deviance
  }
  # The engine's vectors carry the names already; any other is named here
  # (y mostly has them: they are where ynames came from).
  out$residuals <- residuals
  if (!identical(names(mu), ynames)) names(out$fitted.values) <- ynames
  if (!identical(names(eta), ynames)) names(eta) <- ynames
  wt <- fit$weights
  if (!identical(names(wt), ynames)) names(wt) <- ynames
  if (!identical(names(weights), ynames)) names(weights) <- ynames
  if (!identical(names(y), ynames)) names(y) <- ynames
  n.ok <- if (unit_weights) nobs else nobs - sum(weights == 0)
  nulldf <- n.ok - as.integer(intercept)
  resdf <- n.ok - out$rank
  aic.model <- if (is.null(ends) || is.na(ends$aic)) aic(y, n, mu, weights, dev)
               else ends$aic
  aic.model <- aic.model + 2 * out$rank
  c(out, list(family = family, linear.predictors = eta, deviance = dev,
              aic = aic.model, null.deviance = nulldev, iter = fit$iter,
              weights = wt, prior.weights = weights, df.residual = resdf,
              df.null = nulldf, y = y, converged = conv,
              boundary = fit$boundary))
}

# A vector as the native code reads it: as.double() would copy a double
# vector only to drop its names.
doubles <- function(v) if (is.double(v)) v else as.double(v)

# What glm.fit refuses (or fails on) once the family's initialize has made y
# one number per observation, refused here in terms of the argument at
# fault. glm.fit's own message is kept where it has one: an NA weight makes
# V(mu) NA on a row it takes, and a y of several columns (quasi's, say)
# stops it at its first subscript.
check_glm_inputs <- function(y, weights, offset, nobs, family, checked = FALSE) {
  if (is.factor(y) || !(is.numeric(y) || is.logical(y))) {
    stop(sprintf("y is %s: the %s family needs a numeric response%s",
                 if (is.factor(y)) "a factor" else paste("of type", typeof(y)),
                 family$family,
                 if (is.factor(y)) " (binomial families read a factor)" else ""),
         call. = FALSE)
  }
  if (length(y) != nobs) stop("(subscript) logical subscript too long", call. = FALSE)
  if (!checked) {
    if (anyNA(weights)) stop("NAs in V(mu)", call. = FALSE)
    refuse_glm_nonfinite(weights, "weights")
  }
  refuse_glm_nonfinite(offset, "offset")
  if (!checked) refuse_glm_nonfinite(y, "y")
}

# A finite sum clears v in one pass; only otherwise is each element seen.
refuse_glm_nonfinite <- function(v, what) {
  if (is.double(v) && is.finite(sum(v)) || !is.double(v) && !anyNA(v)) return()
  bad <- which(!is.finite(v))
  if (length(bad)) {
    stop(gettextf("NA/NaN/Inf in '%s' (element %d is %s)", what, bad[1L],
                  format(v[bad[1L]])), call. = FALSE, domain = NA)
  }
}

# glm.fit's errors, by the name of the status the engine returns; those of
# glm_errors_without_call are raised without a call, as glm.fit raises
# them. nonfinite_x and nonfinite_z are the QR's refusal of a step's
# weighted design or response, in its words, with why.
glm_engine_errors <- c(
  no_valid_start = "no valid set of coefficients has been found: please supply starting values",
  inner_loop_1 = "inner loop 1; cannot correct step size",
  inner_loop_2 = "inner loop 2; cannot correct step size",
  na_variance = "NAs in V(mu)", zero_variance = "0s in V(mu)",
  na_mu_eta = "NAs in d(mu)/d(eta)",
  nonfinite_x = paste("NA/NaN/Inf in 'x' times the working weights: the variance is negative",
                      "or not finite at a fitted mean outside the family's range"),
  nonfinite_z = paste("NA/NaN/Inf in 'y' as the working response: a fitted mean or the",
                      "linear predictor is not finite"),
  invalid_start = "cannot find valid starting values: please specify some")
glm_errors_without_call <- c("no_valid_start", "inner_loop_1", "inner_loop_2",
                             "invalid_start")

# The start of stats' binomial, poisson and Gamma initialize, computed
# natively for a numeric y (src/glm_entry.cpp): list(y, n, mustart), or NULL
# where the family's own code is to run (another initialize, a factor or
# matrix y, or one it stops or warns on).
native_glm_start <- function(family, codes, y, weights) {
  make <- switch(family$family, binomial = stats::binomial, poisson = stats::poisson,
                 Gamma = stats::Gamma)
  if (is.null(codes) || is.null(make) || !is.double(weights) ||
      !identical(family$initialize,
                 reference_parts(family$family, native_families[[family$family]],
                                 family$link)$initialize)) {
    return(NULL)
  }
  .Call(`_velto_glm_start`, codes[[1L]], y, weights)
}

# The engine's settings by name, as its entry reads them (src/glm_call.h).
glm_engine_control <- function(control, step_epsilon = 0, newton = FALSE) {
  list(epsilon = control$epsilon, maxit = control$maxit,
       tol = min(1e-07, control$epsilon / 1000), trace = isTRUE(control$trace),
       step_epsilon = step_epsilon, newton = newton)
}

# Runs the native iteration; a family that is not stats' own is handed over
# as two closures over its R functions.
run_glm_engine <- function(x, y, weights, offset, eta, start, family, control,
                           valideta, validmu, step_epsilon = 0, newton = FALSE,
                           codes = native_glm_family(family), names = NULL) {
  fam <- if (!is.null(codes)) codes else {
    linkinv <- family$linkinv
    dev.resids <- family$dev.resids
    list(function(eta, with_deviance) {
      mu <- linkinv(eta)
      list(as.double(mu),
           if (with_deviance) as.double(sum(dev.resids(y, mu, weights))) else 0,
           as.double(isTRUE(valideta(eta) && validmu(mu))))
    }, function(eta, mu) {
      list(as.double(family$mu.eta(eta)), as.double(family$variance(mu)))
    })
  }
  if (!is.null(start)) start <- as.double(start)
  irls <- if (is_sparse_x(x)) sparse_irls
          else if (is_stream_design(x)) stream_irls else glm_irls
  res <- irls(x, y, weights, offset, eta, start, fam,
              glm_engine_control(control, step_epsilon, newton))
  info <- res$info
  status <- info$status
  for (i in seq_len(info$divergences)) {
    warning("step size truncated due to divergence", call. = FALSE)
  }
  for (i in seq_len(info$out_of_bounds)) {
    warning("step size truncated: out of bounds", call. = FALSE)
  }
  if (status != "ok") {
    stop(simpleError(glm_engine_errors[[status]],
                     if (!status %in% glm_errors_without_call) sys.call(-1L)))
  }
  # Named while the engine's list alone holds them, so that R does not copy.
  if (!is.null(names)) {
    names(res$mu) <- names
    names(res$eta) <- names
    names(res$weights) <- names
  }
  iter <- info$iter
  if (info$stop_reason == "no_informative_rows") {
    warning(gettextf("no observations informative at iteration %d", iter),
            domain = NA, call. = FALSE)
  } else if (info$stop_reason == "nonfinite_coefficients") {
    warning(gettextf("non-finite coefficients at iteration %d", iter),
            domain = NA, call. = FALSE)
  }
  list(coefficients = res$coefficients, fitted.values = res$mu,
       linear.predictors = res$eta, weights = res$weights, z = res$z,
       good = res$good, pivot = res$pivot, rank = info$rank,
       iter = iter, converged = info$converged, boundary = info$boundary,
       deviance = info$deviance)
}

# glm.fit's model without coefficients: nothing to iterate.
empty_glm_fit <- function(y, weights, offset, family, valideta, validmu) {
  eta <- rep.int(0, NROW(y)) + offset
  if (!valideta(eta)) {
    stop("invalid linear predictor values in empty model", call. = FALSE)
  }
  mu <- family$linkinv(eta)
  if (!validmu(mu)) stop("invalid fitted means in empty model", call. = FALSE)
  list(fitted.values = mu, linear.predictors = eta,
       weights = weights * family$mu.eta(eta)^2 / family$variance(mu),
       good = rep_len(1L, length(mu)), rank = 0L, iter = 0L,
       converged = TRUE, boundary = TRUE,
       deviance = sum(family$dev.resids(y, mu, weights)))
}

#' @rdname velto_glm_fit
#' @param threads `NULL` (the default) for the process's OpenMP setting
#'   (`OMP_NUM_THREADS`, or the runtime's choice), or the number of OpenMP
#'   threads this call uses. The process's setting is put back when the call
#'   ends, so other packages' OpenMP code does not see it.
#' @param formula,data,subset,na.action,model,method,contrasts,...
#'   As for [stats::glm()]; `method` defaults to `velto_glm_fit`.
#' @details `velto_glm()` calls [stats::glm()] with `method =
#'   velto_glm_fit` and records its own call, so that `update()` and
#'   `step()` refit through it. Under the default `na.action` (`na.omit`)
#'   a model frame without missing values is used as it is, without the
#'   copy `na.omit()` makes of it: the frame is the same.
#' @examples
#' fit <- velto_glm(Claims ~ District + Group + Age + offset(log(Holders)),
#'                  poisson, data = MASS::Insurance)
#' summary(fit)
#' @export
velto_glm <- function(formula, family = stats::gaussian, data, weights, subset,
                      na.action, start = NULL, etastart, mustart, offset,
                      control = list(...), model = TRUE,
                      method = velto::velto_glm_fit, x = FALSE, y = TRUE,
                      singular.ok = TRUE, contrasts = NULL, threads = NULL, ...) {
  cal <- match.call()
  old <- set_threads(threads)
  on.exit(restore_threads(old), add = TRUE)
  glm_call <- cal
  glm_call$threads <- NULL
  glm_call[[1L]] <- quote(stats::glm)
  if (is.null(glm_call$method)) glm_call$method <- quote(velto::velto_glm_fit)
  # glm checks control only for its own method; the fit keeps it checked.
  glm_call$control <- do.call(stats::glm.control, control)
  glm_call[setdiff(names(formals(stats::glm.control)), "control")] <- NULL
  if (missing(na.action) && identical(getOption("na.action"), "na.omit")) {
    glm_call$na.action <- na_omit_frame
  }
  fit <- eval(glm_call, parent.frame())
  if (inherits(fit, "glm")) fit$call <- cal
  fit
}

# na.omit for velto_glm()'s model frame: the frame itself where no column
# has an NA, without the copy stats::na.omit() makes of every row (a fifth
# of a formula-level fit at n = 100,000, p = 50), and stats::na.omit()'s
# answer otherwise; the same frame either way.
na_omit_frame <- function(object, ...) {
  for (v in object) if (is.atomic(v) && anyNA(v)) return(stats::na.omit(object, ...))
  object
}
