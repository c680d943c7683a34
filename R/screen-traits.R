# velto_screen() of several traits at once: y a numeric matrix, a trait per
# column, each trait screened by the same plan, its covariate-only model
# fitted once on its own complete rows, so that a trait's missing values
# drop its rows only. The unadjusted column fits of complete traits run in
# one pass over x: the native column loop reads each column once into its
# thread's buffer and fits every trait on it. The other routes (and a
# trait with missing values, or a sparse x) read x once per trait: a block
# read once into R's memory for all traits costs more than reading it
# again into each thread's buffer (bench/traits.R).

# Whether y holds several traits: a numeric or logical matrix of two
# columns or more, each named (the traits' names, unique). For a family of
# counts a matrix of two columns is not read as traits, since glm reads it
# as cbind(successes, failures), which velto_screen() refuses.
is_traits <- function(y, family) {
  # Traits read from a keyed data frame, or checked once before workers
  # are sent them, carry their mark whatever their count.
  if (isTRUE(attr(y, "velto.traits"))) return(TRUE)
  if (!is.matrix(y) || !(is.numeric(y) || is.logical(y)) || ncol(y) < 2L) return(FALSE)
  names <- colnames(y)
  if (is.null(names) || anyNA(names) || !all(nzchar(names)) || anyDuplicated(names)) {
    return(FALSE)
  }
  if (ncol(y) > 2L) return(TRUE)
  fam <- tryCatch(resolve_family(family, "screen"), error = function(e) NULL)
  name <- if (is.null(fam)) "" else fam$glm$family
  !isTRUE(native_families[[name]]$counts)
}

# `models`, a list of each trait's covariate-only model, is given by the
# workers' caller, which fits them once; plan$tol may hold one tolerance
# per trait (the unadjusted defaults follow each trait's null deviance).
screen_traits <- function(plan, x, y, covariates, ind.row, ind.col, models = NULL) {
  src <- screen_source(x, ind.row, ind.col)
  if (nrow(y) != src$n) {
    stop(sprintf("y has %d rows but x has %d rows; they must match (a trait per column of y).",
                 nrow(y), src$n), call. = FALSE)
  }
  traits <- colnames(y)
  fam <- plan$family
  trait_y <- lapply(seq_along(traits), function(t) as.vector(y[, t]))
  if (plan$route == "adjusted" && is.null(models)) {
    models <- lapply(trait_y, function(yt) {
      covariate_model(yt, covariates, fam, src$n, plan$tol, plan$maxiters)
    })
  }
  # A trait's screening of x on its rows `rows` (NULL: all), by the plan:
  # on its complete rows where the unadjusted screening would refuse a
  # missing value.
  one <- function(t, x, rows = NULL, cols = NULL) {
    yt <- trait_y[[t]]
    if (length(plan$tol) > 1L) plan$tol <- plan$tol[[t]]
    if (plan$route == "adjusted") return(run_plan(plan, x, yt, models[[t]], rows, cols))
    ok <- !is.na(yt)
    if (all(ok)) return(run_plan(plan, x, yt, NULL, rows, cols))
    if (is.null(rows)) rows <- seq_len(length(yt))
    run_plan(plan, x, yt[ok], NULL, rows[ok], cols)
  }
  said <- character()
  frames <- vector("list", length(traits))
  collect <- function(t, expr) {
    withCallingHandlers(expr, warning = function(w) {
      said <<- c(said, sprintf("trait '%s': %s", traits[t], conditionMessage(w)))
      invokeRestart("muffleWarning")
    })
  }
  if (plan$route == "columns" && !is_sparse_x(x) && !anyNA(y)) {
    # One pass over x: each block's columns read once for all traits.
    frames <- columns_traits(plan, x, trait_y, ind.row, ind.col, collect)
  } else {
    for (t in seq_along(traits)) frames[[t]] <- collect(t, one(t, x, ind.row, ind.col))
  }
  if (length(said)) warning(paste(unique(said), collapse = "\n"), call. = FALSE)
  traits_frame(frames, traits)
}

# The traits' frames as one, variant by variant with each variant's traits
# together (the order of one call per variant), a `trait` column after
# `column`. The attributes of the call are the first trait's, those that
# differ by trait (nobs, null.deviance, dropped, covariate.fit) per trait
# in the attribute `traits`.
traits_frame <- function(frames, traits) {
  p <- nrow(frames[[1L]])
  out <- do.call(rbind, lapply(seq_along(frames), function(t) {
    f <- frames[[t]]
    attributes(f) <- attributes(f)[c("names", "row.names", "class")]
    f
  }))
  out <- cbind(out[1L], trait = rep(traits, each = p), out[-1L], stringsAsFactors = FALSE)
  order <- as.vector(t(matrix(seq_len(p * length(traits)), p)))
  out <- out[order, , drop = FALSE]
  rownames(out) <- NULL
  per_trait <- c("nobs", "null.deviance", "dropped", "covariate.fit")
  shared <- screen_attributes(frames[[1L]])
  shared <- shared[setdiff(names(shared), per_trait)]
  # The tolerance is the call's, but the unadjusted default follows each
  # trait's null deviance.
  each <- lapply(frames, function(f) {
    a <- screen_attributes(f)
    a[intersect(names(a), c(per_trait, "tol"))]
  })
  attributes(out) <- c(attributes(out), shared, list(traits = stats::setNames(each, traits)))
  out
}

# The unadjusted screening (as screen_lrt()) of several complete traits in
# one pass over x: a list of each trait's frame, each built by
# screen_frame() inside collect(t, ...).
columns_traits <- function(plan, x, ys, ind.row, ind.col, collect) {
  fam <- plan$family
  src <- screen_source(x, ind.row, ind.col)
  ys <- lapply(ys, function(y) {
    prepare_inputs(matrix(0, src$n, 0L), y, fam, na_drop = FALSE)$y
  })
  n <- src$n
  if (n < 3L) {
    stop(sprintf("x has %d row%s; velto_screen needs at least 3.", n,
                 if (n == 1L) "" else "s"), call. = FALSE)
  }
  nulldev <- vapply(ys, null_deviance, 0, fam = fam)
  tol <- if (is.null(plan$tol)) vapply(nulldev, fam$screen_tol, 0) else rep_len(plan$tol, length(ys))
  limit <- fam$screen_limit(plan$maxiters)
  y <- do.call(cbind, ys)
  blocks <- screen_blocks(n, length(src$cols), block_cap(src), function(at) {
    part <- block_source(src, at)
    block <- screen_columns(part$source, y, fam$name, tol, limit, plan$parallel, part$cols)
    bad <- which(block$missing[seq_along(at)] != 0L)
    if (length(bad)) {
      if (!is.null(src$whole)) prepare_inputs(src$whole, ys[[1L]], fam, na_drop = FALSE)
      refuse_nonfinite(src, at[bad[1L]], block$missing[bad[1L]])
    }
    block
  })
  dispersion <- family_dispersion(fam)
  lapply(seq_along(ys), function(t) {
    # A block's rows hold its columns trait by trait.
    trait <- function(b, what) {
      k <- length(b$solves) / length(ys)
      at <- (t - 1L) * k + seq_len(k)
      if (what == "rows") b$rows[at, , drop = FALSE] else b[[what]][at]
    }
    rows <- do.call(rbind, lapply(blocks, trait, "rows"))
    if (is.null(rows)) rows <- matrix(NA_real_, 0L, if (dispersion) 4L else 3L)
    drop <- pmax(nulldev[[t]] - rows[, 3L], 0)
    collect(t, screen_frame(plan, src, list(
      intercept = rows[, 1L], slope = rows[, 2L], deviance = rows[, 3L],
      dispersion = if (dispersion) rows[, 4L],
      statistic = if (dispersion) drop / rows[, 4L] else drop,
      iterations = unlist(lapply(blocks, trait, "solves")),
      converged = unlist(lapply(blocks, trait, "converged"))),
      list(nulldev = nulldev[[t]], tol = tol[[t]])))
  })
}
