# Row shards of a file-backed design over workers: each shard is a range of
# the matrix's rows, which its worker reads from the matrix's file. y, the
# prior weights, the offset and the starting linear predictor go once into
# a file of their own beside it, so a worker's call carries the two files'
# descriptions, the shard's range and the coefficients, and its answer the
# shard's X' W X, X' W z, deviance and counts: O(p^2) each way per step.
# The parent sums the shards in shard order and solves, so a fixed layout
# gives the same numbers on any number of workers.

# The rows of each of `shards` shards, in order: ranges fixed by n and the
# number of shards alone.
shard_ranges <- function(n, shards) {
  cuts <- floor(seq(0, n, length.out = shards + 1L))
  data.frame(first = cuts[-length(cuts)] + 1, last = cuts[-1L])
}

# The description of rows first..last of a streamed design: the same file,
# its start moved down to row `first`.
shard_source <- function(source, first, last) {
  size <- c(double = 8, float = 4, integer = 4, short = 2, ushort = 2,
            char = 1, uchar = 1, code = 1)[[source$type]]
  source$offset <- source$offset + (first - 1) * size
  source$nrow <- last - first + 1
  source
}

# One step on one worker: for each of its shards, the deviance at the
# coefficients `beta` (or at the starting linear predictor when beta is
# NULL), and the sums of the solve that follows from there.
shard_step <- function(job) {
  if (is.function(job$hook)) job$hook(job$shards, job$round)
  fam <- do.call(job$family[["family"]], list(link = job$family[["link"]]))
  lapply(seq_len(nrow(job$shards)), function(s) {
    first <- job$shards$first[s]
    last <- job$shards$last[s]
    m <- last - first + 1
    con <- file(job$aux, "rb")
    on.exit(close(con))
    column <- function(k) {
      seek(con, ((k - 1) * job$n + first - 1) * 8)
      readBin(con, "double", m)
    }
    y <- column(1L)
    prior <- column(2L)
    offset <- column(3L)
    src <- shard_source(job$source, first, last)
    eta <- if (is.null(job$beta)) column(4L)
           else .Call(`_velto_stream_predict`, src, job$beta) + offset
    mu <- fam$linkinv(eta)
    dev <- sum(fam$dev.resids(y, mu, prior))
    valid <- isTRUE(fam$valideta(eta) && fam$validmu(mu))
    out <- list(dev = dev, valid = valid)
    if (!job$form || !valid || !is.finite(dev)) return(out)
    me <- fam$mu.eta(eta)
    var <- fam$variance(mu)
    used <- prior > 0
    out$status <- if (anyNA(var[used])) "na_variance"
                  else if (any(var[used] == 0)) "zero_variance"
                  else if (anyNA(me[used])) "na_mu_eta" else "ok"
    if (out$status != "ok") return(out)
    good <- used & me != 0
    r <- ifelse(good, (y - mu) / me, 0)
    w <- ifelse(good, prior * me^2 / var, 0)
    if (!is.null(job$u)) {
      # A column's residual X u on the kept columns, measured from X.
      xu <- .Call(`_velto_stream_predict`, src, job$u)
      sums <- .Call(`_velto_stream_normal`, src, numeric(m), as.double(w * xu))
      return(list(g = sums$b, ss = sum(w * xu^2)))
    }
    v <- w * if (job$increment) r else ifelse(good, eta - offset + r, 0)
    sums <- .Call(`_velto_stream_normal`, src, as.double(w), as.double(v))
    out$A <- sums$A
    out$b <- sums$b
    out$good <- sum(good)
    if (job$fitted) {
      out$eta <- eta
      out$mu <- mu
      out$w <- w
    }
    out
  })
}

# Runs one step on every worker and returns the shards' answers in shard
# order, with the bytes sent and received; a worker that fails stops the
# fit with its name.
shard_round <- function(state, beta, form = TRUE, increment = TRUE, fitted = FALSE,
                        u = NULL) {
  jobs <- lapply(seq_along(state$assign), function(k) {
    list(source = state$source, aux = state$aux, n = state$n,
         shards = state$ranges[state$assign[[k]], , drop = FALSE],
         beta = beta, family = state$family, form = form,
         increment = increment, fitted = fitted, hook = state$hook, u = u,
         round = state$rounds + 1L)
  })
  handles <- lapply(seq_along(jobs), function(k) {
    tryCatch(state$launch(jobs[[k]]), error = function(e) e)
  })
  answers <- vector("list", length(jobs))
  failed <- NULL
  for (k in seq_along(jobs)) {
    answers[[k]] <- if (inherits(handles[[k]], "error")) handles[[k]]
                    else tryCatch(state$value(handles[[k]]), error = function(e) e)
    if (inherits(answers[[k]], "error") && is.null(failed)) {
      failed <- sprintf("worker %d of %d (rows %s) failed: %s", k, length(jobs),
                        paste(range(unlist(jobs[[k]]$shards)), collapse = "-"),
                        sub("\\s*\\[future [^]]*\\]", "",
                            conditionMessage(answers[[k]])))
    }
  }
  if (!is.null(failed)) {
    stop(paste0("the sharded fit stopped; no result is returned: ", failed),
         call. = FALSE)
  }
  state$bytes_out <- state$bytes_out +
    sum(vapply(jobs, function(j) length(serialize(j[c("source", "aux", "n", "shards", "beta", "family", "form", "increment", "u")], NULL)), 1))
  state$bytes_in <- state$bytes_in +
    sum(vapply(answers, function(a) length(serialize(a, NULL)), 1))
  state$rounds <- state$rounds + 1L
  unlist(answers, recursive = FALSE)
}

# The shards' answers summed in shard order.
shard_sum <- function(parts) {
  out <- list(dev = 0, valid = TRUE, status = "ok", good = 0, A = 0, b = 0)
  for (part in parts) {
    out$dev <- out$dev + part$dev
    out$valid <- out$valid && part$valid
    if (!is.null(part$status) && part$status != "ok" && out$status == "ok") {
      out$status <- part$status
    }
    if (!is.null(part$A)) {
      out$A <- out$A + part$A
      out$b <- out$b + part$b
      out$good <- out$good + part$good
    }
  }
  out
}

# Solves A beta = b keeping, in order, the columns whose Cholesky pivot is at
# least tol^2 of their own squared norm (glm.fit's pivoted QR's rule); the
# others get 0. Returns the solution and the kept columns. As in the
# in-memory engine, a column whose pivot falls below 1e-8 of its norm is
# measured again from X itself by `measure` (the rounding of the normal
# equations is far above tol^2): its weighted residual on the kept columns,
# with one step of refinement.
shard_solve <- function(A, b, tol, measure = NULL) {
  p <- ncol(A)
  kept <- integer()
  R <- matrix(0, 0, 0)
  for (j in seq_len(p)) {
    l <- if (length(kept)) backsolve(R, A[kept, j], transpose = TRUE) else numeric()
    d <- A[j, j] - sum(l^2)
    ref <- if (A[j, j] > 0) A[j, j] else 1
    if (!is.null(measure) && !is.na(d) && d < 1e-8 * ref) {
      u <- numeric(p)
      u[j] <- 1
      if (length(kept)) u[kept] <- -backsolve(R, l)
      g <- measure(u)$g
      if (length(kept)) {
        u[kept] <- u[kept] - backsolve(R, backsolve(R, g[kept], transpose = TRUE))
      }
      d <- measure(u)$ss
    }
    if (!is.na(d) && d >= tol^2 * ref) {
      k <- length(kept)
      R <- rbind(cbind(R, l), c(rep(0, k), sqrt(max(d, 0))))
      kept <- c(kept, j)
    }
  }
  beta <- numeric(p)
  if (length(kept)) {
    beta[kept] <- backsolve(R, backsolve(R, b[kept], transpose = TRUE))
  }
  list(beta = beta, kept = kept, R = R)
}

# How a call reaches a worker: the future plan `cluster` on a parallel
# cluster, or the current future plan.
shard_engine <- function(workers) {
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("workers needs the future package.", call. = FALSE)
  }
  list(
    launch = function(job) {
      quiet_lost(future::future(
        quote(shard_step(job)), substitute = FALSE,
        globals = list(shard_step = shard_step, shard_source = shard_source,
                       job = job),
        packages = "velto", seed = NULL))
    },
    value = function(handle) quiet_lost(future::value(handle)))
}

# glm.fit's iteration on the shards' sums: the start from mustart, Fisher
# scoring, step halving, glm's rule (and velto_fit's rule on the step),
# each step one round of calls to the workers.
shard_fit <- function(x, y, weights, offset, family, control, intercept,
                      workers, shards, call, added_intercept, step_epsilon) {
  codes <- native_glm_family(family)
  if (is.null(codes)) {
    stop("a sharded fit takes the families and links of stats only.", call. = FALSE)
  }
  design <- stream_design(x, intercept = added_intercept)
  check_stream_rows(design, y, weights, offset)
  check_workers(workers)
  control <- do.call(stats::glm.control, control)
  nrows <- design$nrow
  nvars <- design$ncol
  nobs <- NROW(y)
  if (is.null(weights)) weights <- rep.int(1, nobs)
  if (is.null(offset)) offset <- rep.int(0, nobs)
  # The family's initialize sets y, weights, mustart and n here.
  mustart <- NULL
  n <- NULL
  eval(family$initialize)
  check_glm_inputs(y, weights, offset, nobs, family)
  eta0 <- family$linkfun(mustart)
  if (is.null(shards)) shards <- worker_count(workers)
  if (!is.numeric(shards) || length(shards) != 1L || !(shards >= 1 && shards <= nrows)) {
    stop(sprintf("shards must be a whole number from 1 to the number of rows (%d), not %s.",
                 nrows, show_value(shards)), call. = FALSE)
  }
  shards <- as.integer(shards)
  aux <- tempfile(fileext = ".bin")
  on.exit(unlink(aux), add = TRUE)
  writeBin(as.double(c(y, weights, offset, eta0)), aux)
  if (inherits(workers, "cluster")) {
    old <- future::plan(future::cluster, workers = workers, gc = FALSE)
    on.exit(future::plan(old), add = TRUE)
  }
  nworkers <- min(worker_count(workers), shards)
  ranges <- shard_ranges(nrows, shards)
  engine <- shard_engine(workers)
  state <- new.env()
  state$source <- design$source
  state$aux <- normalizePath(aux)
  state$n <- nrows
  state$ranges <- ranges
  state$assign <- unname(split(seq_len(shards), (seq_len(shards) - 1L) * nworkers %/% shards))
  state$family <- c(family = family$family, link = family$link)
  state$launch <- engine$launch
  state$value <- engine$value
  state$hook <- getOption("velto.shard_hook")
  state$bytes_out <- state$bytes_in <- 0
  state$rounds <- 0L
  tol <- min(1e-07, control$epsilon / 1000)

  at <- shard_sum(shard_round(state, NULL, increment = FALSE))
  devold <- at$dev
  coefold <- NULL
  start <- numeric(nvars)
  conv <- boundary <- FALSE
  kept <- seq_len(nvars)
  last_A <- NULL
  for (iter in seq_len(control$maxit)) {
    if (at$status != "ok") stop(glm_engine_errors[[at$status]], call. = FALSE)
    increment <- !is.null(coefold)
    at_beta <- if (increment) start else NULL
    measure <- function(u) {
      parts <- shard_round(state, at_beta, increment = increment, u = u)
      list(g = Reduce(`+`, lapply(parts, `[[`, "g")),
           ss = Reduce(`+`, lapply(parts, `[[`, "ss")))
    }
    s <- shard_solve(at$A, at$b, tol, measure)
    last_A <- at$A
    kept <- s$kept
    beta <- if (increment) {
      stale <- any(start[-kept] != 0)
      if (stale) {
        rhs <- at$b + drop(at$A %*% start)
        out <- numeric(nvars)
        out[kept] <- backsolve(s$R, backsolve(s$R, rhs[kept], transpose = TRUE))
        out
      } else start + s$beta
    } else s$beta
    beta[-kept] <- 0
    start <- beta
    at <- shard_sum(shard_round(state, start))
    dev <- at$dev
    boundary <- FALSE
    if (!is.finite(dev) || !at$valid) {
      if (is.null(coefold)) {
        stop("no valid set of coefficients has been found: please supply starting values",
             call. = FALSE)
      }
      for (ii in seq_len(control$maxit + 1L)) {
        if (ii > control$maxit) stop("inner loop; cannot correct step size", call. = FALSE)
        start <- (start + coefold) / 2
        at <- shard_sum(shard_round(state, start))
        dev <- at$dev
        if (is.finite(dev) && at$valid) break
      }
      boundary <- TRUE
      warning("step size truncated due to divergence", call. = FALSE)
    }
    small_step <- step_epsilon <= 0
    if (!small_step && !is.null(coefold)) {
      d <- start - coefold
      small_step <- sum(d * drop(last_A %*% d)) < step_epsilon * (0.1 + abs(dev))
    }
    if (small_step && abs(dev - devold) / (abs(dev) + 0.1) < control$epsilon) {
      conv <- TRUE
      break
    }
    devold <- dev
    coefold <- start
  }
  if (!conv) warning("glm.fit: algorithm did not converge", call. = FALSE)
  per_round <- c(sent = state$bytes_out, received = state$bytes_in) / state$rounds
  rounds <- state$rounds
  # The fitted values travel once, at the end.
  final <- shard_round(state, start, fitted = TRUE)
  eta <- unlist(lapply(final, `[[`, "eta"))
  mu <- unlist(lapply(final, `[[`, "mu"))
  w_final <- unlist(lapply(final, `[[`, "w"))
  fin <- shard_sum(final)
  coef <- start
  coef[-kept] <- NA
  names(coef) <- design$names
  rank <- length(kept)
  n.ok <- nobs - sum(weights == 0)
  wtdmu <- if (intercept) sum(weights * y) / sum(weights) else family$linkinv(offset)
  # The unscaled covariance: at the final coefficients for velto_fit, at
  # the weights of the last solve for velto_glm_fit.
  info <- if (added_intercept) fin$A else last_A
  unscaled <- matrix(NA_real_, nvars, nvars, dimnames = list(design$names, design$names))
  unscaled[kept, kept] <- chol2inv(chol(info[kept, kept, drop = FALSE]))
  fit <- list(coefficients = coef, residuals = (y - mu) / family$mu.eta(eta),
              fitted.values = mu, rank = rank, family = family,
              linear.predictors = eta, deviance = fin$dev,
              aic = family$aic(y, n, mu, weights, fin$dev) + 2 * rank,
              null.deviance = sum(family$dev.resids(y, wtdmu, weights)),
              iter = iter, weights = w_final, prior.weights = weights,
              df.residual = n.ok - rank, df.null = n.ok - as.integer(intercept),
              y = y, converged = conv, boundary = boundary,
              pivot = c(kept, setdiff(seq_len(nvars), kept)))
  out <- stream_fit_object(fit, design, w_final, call, added_intercept,
                           unscaled = unscaled)
  if (added_intercept && any(offset != 0)) {
    out$null.deviance <- glm_fit_engine(
      matrix(1, nrows, 1L), y, weights, NULL, NULL, mu, offset, family,
      list(epsilon = control$epsilon, maxit = control$maxit), intercept = TRUE,
      singular.ok = TRUE, step_epsilon = step_epsilon, with_qr = FALSE,
      newton = TRUE)$deviance
  }
  out$shards <- list(shards = shards, workers = nworkers, rounds = rounds,
                     bytes_per_round = per_round)
  out
}
