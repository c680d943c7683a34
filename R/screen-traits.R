# velto_screen() of several traits at once: y a numeric matrix, a trait per
# column, each trait screened by the same plan, its covariate-only model
# fitted once on its own complete rows, so that a trait's missing values
# drop its rows only. A dense x is read in one pass for all traits: the
# native column loop reads each column once into its thread's buffer, on
# the rows some trait uses, and runs every trait's kernel on it (a trait
# with missing values on its rows, gathered). A sparse x, the families
# screened through the adjusted engine without covariates, and a column
# refused by the one pass are screened one trait at a time.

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
  # One pass over x where the engine takes several traits: each block's
  # columns read once for all of them. A column it refuses (a missing or
  # infinite value) is refused as one call per trait refuses it.
  shared <- NULL
  if (!is_sparse_x(x)) {
    if (plan$route == "columns") {
      shared <- columns_traits(plan, x, trait_y, ind.row, ind.col, collect)
    } else if (plan$route == "adjusted") {
      shared <- adjusted_traits(plan, x, models, ind.row, ind.col, collect)
    }
  }
  if (!is.null(shared)) {
    frames <- shared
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

# The unadjusted screening (as screen_lrt()) of several traits in one pass
# over x: a list of each trait's frame, each built by screen_frame() inside
# collect(t, ...), or NULL where one call per trait is needed to refuse
# what it refuses. A trait's missing values leave it its other rows, on
# which the native loop fits it (a NaN in its column of y).
columns_traits <- function(plan, x, ys, ind.row, ind.col, collect) {
  fam <- plan$family
  src <- screen_source(x, ind.row, ind.col)
  oks <- lapply(ys, function(y) !is.na(y))
  complete <- all(vapply(oks, all, NA))
  if (any(vapply(oks, sum, 0) < 3L)) return(NULL)
  ys <- lapply(seq_along(ys), function(t) {
    prepare_inputs(matrix(0, sum(oks[[t]]), 0L), ys[[t]][oks[[t]]], fam, na_drop = FALSE)$y
  })
  nulldev <- vapply(ys, null_deviance, 0, fam = fam)
  tol <- if (is.null(plan$tol)) vapply(nulldev, fam$screen_tol, 0) else rep_len(plan$tol, length(ys))
  limit <- fam$screen_limit(plan$maxiters)
  # x is read on the rows some trait uses.
  used <- which(Reduce(`|`, oks))
  read <- keep_rows(src, used)
  y <- matrix(NA_real_, src$n, length(ys))
  for (t in seq_along(ys)) y[oks[[t]], t] <- ys[[t]]
  y <- y[used, , drop = FALSE]
  refused <- FALSE
  blocks <- screen_blocks(read$n, length(read$cols), block_cap(read), function(at) {
    if (refused) return(NULL)
    part <- block_source(read, at)
    block <- screen_columns(part$source, y, fam$name, tol, limit, plan$parallel, part$cols)
    bad <- which(block$missing[seq_along(at)] != 0L)
    if (length(bad)) {
      # A trait's own call reads x on its rows only.
      if (!complete) {
        refused <<- TRUE
        return(NULL)
      }
      if (!is.null(src$whole)) prepare_inputs(src$whole, ys[[1L]], fam, na_drop = FALSE)
      refuse_nonfinite(src, at[bad[1L]], block$missing[bad[1L]])
    }
    block
  })
  if (refused) return(NULL)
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
    collect(t, screen_frame(plan, keep_rows(src, which(oks[[t]])), list(
      intercept = rows[, 1L], slope = rows[, 2L], deviance = rows[, 3L],
      dispersion = if (dispersion) rows[, 4L],
      statistic = if (dispersion) drop / rows[, 4L] else drop,
      iterations = unlist(lapply(blocks, trait, "solves")),
      converged = unlist(lapply(blocks, trait, "converged"))),
      list(nulldev = nulldev[[t]], tol = tol[[t]])))
  })
}

# The adjusted screening (as screen_adjusted()) of several traits, each with
# its covariate-only model, in one pass over x: x is read on the rows some
# trait uses, and each trait tested on its own. A list of each trait's
# frame, or NULL where a column was refused.
adjusted_traits <- function(plan, x, models, ind.row, ind.col, collect) {
  src <- screen_source(x, ind.row, ind.col)
  for (m in models) check_covariate_model(m, rep(0, src$n), plan$family, src$n)
  used <- sort(unique(unlist(lapply(models, `[[`, "rows"))))
  read <- keep_rows(src, used)
  nulls <- lapply(models, function(m) {
    c(m$null, list(at = if (length(m$rows) < length(used)) match(m$rows, used) - 1L))
  })
  ys <- lapply(models, `[[`, "y")
  zs <- lapply(models, `[[`, "z")
  settings <- native_plan(plan$family, plan$tol, plan$maxiters, test = plan$test,
                          missing = plan$missing, firth = plan$firth,
                          parallel = plan$parallel)
  width <- length(adjusted_columns)
  refused <- FALSE
  blocks <- screen_blocks(read$n, length(read$cols), block_cap(read), function(at) {
    if (refused) return(NULL)
    part <- block_source(read, at)
    res <- adjusted_screen_cpp(part$source, part$cols, ys, zs, nulls, settings)
    refusal <- (seq_along(models) - 1L) * width + match("refusal", adjusted_columns)
    if (any(res[, refusal] != 0)) refused <<- TRUE
    res
  })
  if (refused) return(NULL)
  res <- do.call(rbind, blocks)
  if (is.null(res)) res <- matrix(NA_real_, 0L, width * length(models))
  res[is.nan(res)] <- NA_real_
  lapply(seq_along(models), function(t) {
    part <- res[, (t - 1L) * width + seq_len(width), drop = FALSE]
    colnames(part) <- adjusted_columns
    collect(t, screen_frame(plan, keep_rows(src, models[[t]]$rows), part,
                            list(model = models[[t]], tol = plan$tol)))
  })
}
