# velto_screen(workers = ): the columns split into contiguous ranges, each
# range screened by velto_screen() on a worker of a future plan or a parallel
# cluster, and the rows put back in column order. A range that fails leaves
# NA rows and is recorded, so that velto_screen_resume() reruns only it.

#' @rdname velto_screen
#' @section Across machines:
#' With `workers`, the screened columns are split into contiguous ranges,
#' four per worker (more where a piece of an in-memory `x` would exceed 256
#' MB; a plan with no limit on its workers counts as 100), and each range
#' is screened by `velto_screen()` on a worker: in the worker's own R
#' process, on that process's OpenMP threads. `workers` is
#' \itemize{
#'   \item a cluster from the parallel package or parallelly:
#'     `parallel::makePSOCKcluster(c("host1", "host2"))`,
#'     `parallelly::makeClusterPSOCK(4, rscript_envs = c(OMP_NUM_THREADS = "4"))`
#'     (which also gives each worker its share of the cores). It is run
#'     through the `cluster` backend of the future package, which must be
#'     installed; the current future plan is restored afterwards and the
#'     cluster is left running.
#'   \item `"future"`, for the workers of the current [future::plan()]:
#'     `plan(multisession)` on this machine, `plan(cluster, workers = hosts)`
#'     over SSH, or a scheduler such as Slurm through future.batchtools.
#' }
#' Every worker needs velto installed (and bigstatsr or bigmemory for their
#' matrices). A worker is sent only what it needs: `y`, the settings, and of
#' an in-memory `x` (a matrix, a data frame, a big.matrix in private memory)
#' only its columns and selected rows. A bigstatsr FBM or a shared or
#' file-backed big.matrix is sent as its description with the indices of the
#' columns: the worker reads the backing file itself, so the file must be
#' visible at the same path on every worker (a shared file system), and
#' nothing of `x` travels. A [velto_bed()] goes the same way: its `.bed`'s
#' path, its variants' ids and which allele each counts.
#'
#' The result is identical to the screening in one process: the default
#' tolerance and, for an adjusted screening, the covariate-only model are
#' computed once, here, and given to every worker; the rows are
#' put back in column order, with this process's attributes. Progress is
#' reported through progressr, one step per finished range, when progress
#' is asked for (`progressr::with_progress(velto_screen(...))`, or
#' `progressr::handlers(global = TRUE)` once); the workers' own warnings
#' (columns that did not converge, say) arrive as one warning naming their
#' ranges.
#'
#' A range whose worker fails (an error, a process that dies, a host that
#' cannot be reached) leaves `NA` in its rows, and a warning names the range
#' and the reason; the attribute `ranges` of the result (`first`, `last`,
#' `status`, `message`) keeps which ranges completed, and
#' [velto_screen_resume()] reruns only the failed ones, on the same or other
#' workers or in this process, and returns the completed result. future
#' replaces a lost worker of a multisession plan, and a lost node of a
#' cluster made by `parallelly::makeClusterPSOCK()`, by itself, so only the
#' range that was running on it fails. A node of a cluster made by
#' `parallel::makePSOCKcluster()` that dies stays dead: the range it was
#' running fails, a warning names the node, and the later ranges go to the
#' nodes that answer, in this call and in a rerun on the same cluster.
#' @examples
#' \donttest{
#' # Across machines: here two worker processes on this one.
#' if (requireNamespace("future", quietly = TRUE)) {
#'   set.seed(1)
#'   x <- matrix(rnorm(200 * 50), 200, 50)
#'   y <- rbinom(200, 1, plogis(x[, 7] - x[, 20]))
#'   cl <- parallel::makePSOCKcluster(2)
#'   s2 <- velto_screen(x, y, "binomial", workers = cl)
#'   parallel::stopCluster(cl)
#'   identical(s2, velto_screen(x, y, "binomial"))
#' }
#' }
#' @name velto_screen
NULL

# Ranges per worker: enough that progress moves and that a lost worker costs
# a fraction of its share, few enough that the fixed cost of a call (sending,
# starting, assembling) stays small against its columns.
ranges_per_worker <- 4L

# The largest piece of an in-memory matrix sent in one call (256 MB): the
# worker then holds at most this much of x, and the piece stays far below
# future's default limit on the size of what is sent (500 MB).
range_bytes <- 2^28

# velto_screen()'s arguments as a list; `workers` is not NULL.
screen_workers <- function(args) {
  workers <- args$workers
  check_workers(workers)
  src <- worker_source(args$x, args$ind.row, args$ind.col)
  y <- args$y
  # The plan is resolved once, here, and every worker runs it on its
  # columns. One screening of no columns in this process checks every
  # argument before a worker starts and gives the frame's columns and the
  # call's attributes; its tolerance goes into the plan, so that all the
  # workers stop their fits by the same number whatever their machines
  # compute for it. An adjusted screening's covariate-only model is fitted
  # once, here, and sent to every worker in place of the covariates (without
  # the glm-style fit, which only this process reports).
  plan <- plan_of_args(args)
  covariates <- args$covariates
  n <- screen_source(src$x, src$ind.row, integer())$n
  # Several traits: each worker screens its columns for every trait, with
  # each trait's covariate-only model and tolerance decided here.
  traits <- if (is_traits(y, args$family)) colnames(y)
  if (length(traits)) {
    y <- structure(y, velto.traits = TRUE)
    if (plan$route == "adjusted") {
      covariates <- lapply(seq_along(traits), function(t) {
        covariate_model(as.vector(y[, t]), covariates, plan$family, n, plan$tol,
                        plan$maxiters)
      })
    }
    skeleton <- screen_traits(plan, src$x, y, NULL, src$ind.row, integer(),
                              models = covariates)
    tol <- vapply(attr(skeleton, "traits"), function(a) a$tol, 0, USE.NAMES = FALSE)
    plan$tol <- if (all(tol == tol[[1L]])) tol[[1L]] else tol
    if (plan$route == "adjusted") {
      covariates <- lapply(covariates, function(m) {
        m$fit <- NULL
        m
      })
    }
  } else {
    if (plan$route == "adjusted" && !inherits(covariates, "velto_covariate_model")) {
      covariates <- covariate_model(y, covariates, plan$family, n, plan$tol, plan$maxiters)
    }
    skeleton <- run_plan(plan, src$x, y, covariates, src$ind.row, integer())
    if (!is.null(attr(skeleton, "tol"))) plan$tol <- attr(skeleton, "tol")
    if (inherits(covariates, "velto_covariate_model")) covariates$fit <- NULL
  }
  p <- length(src$names)
  if (p == 0L) return(skeleton)
  count <- min(p, max(ranges_per_worker * worker_count(workers),
                      ceiling(src$column_bytes * p / range_bytes)))
  bounds <- as.integer(round(seq(0, p, length.out = count + 1L)))
  k <- max(1L, length(traits))
  state <- list(
    plan = plan, covariates = covariates, skeleton = skeleton, ind.row = src$ind.row,
    ind.col = src$ind.col, traits = traits,
    ranges = data.frame(first = bounds[-length(bounds)] + 1L,
                        last = bounds[-1L],
                        status = "pending", message = NA_character_,
                        stringsAsFactors = FALSE))
  rows <- skeleton[rep(NA_integer_, p * k), , drop = FALSE]
  rows$column <- rep(src$names, each = k)
  if (length(traits)) rows$trait <- rep(traits, p)
  attributes(rows) <- c(list(names = names(skeleton), class = "data.frame",
                             row.names = .set_row_names(p * k)),
                        screen_attributes(skeleton))
  finish_ranges(rows, state, src, y, workers)
}

# What the workers are sent of x: `piece(at)`, the arguments x, ind.row and
# ind.col of the screening of the screened columns at (positions among
# them). A file-backed matrix travels as itself, which is its description:
# an FBM serialises as the path of its backing file and its dimensions, a
# shared big.matrix goes as its bigmemory descriptor, and the worker opens
# the file (a shared file system) and reads only the columns it is given.
# An in-memory matrix (or a big.matrix in private memory) is sent as the
# piece of its screened rows and columns, named as in the whole x. Also:
# x for this process's checks, the screened columns' names, and the bytes
# of one screened column sent.
worker_source <- function(x, ind.row, ind.col) {
  out <- list(x = x, ind.row = ind.row, ind.col = ind.col)
  kind <- x_kind(x)
  if (kind %in% c("bed", "fbm", "shared big.matrix")) {
    src <- screen_source(x, NULL, ind.col)
    sent <- if (kind == "shared big.matrix") bigmemory::describe(x) else x
    # A PLINK fileset goes as its .bed's path, flags and variant ids.
    if (kind == "bed") sent[c("fam", "bim")] <- list(NULL, x$bim["id"])
    out$names <- src$names
    out$column_bytes <- 0
    out$piece <- function(at) list(x = sent, ind.row = ind.row, ind.col = src$cols[at])
    return(out)
  }
  if (kind == "sparse") {
    design <- as_sparse_x(x)
    out$x <- x <- design$x
    names <- design$names
  } else if (kind == "matrix") {
    design <- as_design(x)
    out$x <- x <- design$x
    names <- design$names
  } else {
    names <- colnames(x)
    if (is.null(names)) names <- paste0("x", seq_len(ncol(x)))
  }
  cols <- check_index(ind.col, ncol(x), "ind.col", "columns")
  rows <- if (!is.null(ind.row)) check_index(ind.row, nrow(x), "ind.row", "rows")
  out$names <- names[cols]
  out$column_bytes <- 8 * (if (is.null(rows)) nrow(x) else length(rows))
  out$piece <- function(at) {
    part <- if (is.null(rows)) x[, cols[at], drop = FALSE] else x[rows, cols[at], drop = FALSE]
    colnames(part) <- names[cols[at]]
    list(x = part, ind.row = NULL, ind.col = NULL)
  }
  out
}

#' Rerun the failed column ranges of a screening on workers
#'
#' A screening with `workers` whose workers failed on some column ranges
#' (an error, a lost process, an unreachable host) returns their rows as `NA`
#' and keeps which ranges completed. `velto_screen_resume()` screens only the
#' failed ranges again, with the settings of the first call, and fills in
#' their rows. Once every range has completed, the result is identical to a
#' screening of all columns in one process.
#'
#' @param result The data frame returned by [velto_screen()] with `workers`.
#' @param x,y The same predictors and response as in the first call. After
#'   a scan of a [velto_bed()] or of samples matched by id, `result` keeps
#'   the genotypes and trait as they were matched, and these are not read
#'   (`y` may be omitted).
#' @param workers Where to run the failed ranges: `NULL` for this process, a
#'   cluster, or `"future"`, as in [velto_screen()]; it need not be the
#'   first call's.
#' @return `result` with the rows of the ranges that now completed filled in.
#'   While some range still fails, the attribute `ranges` (a data frame of
#'   `first`, `last`, `status` and `message`, one row per range of columns)
#'   says which, and a warning names them. A complete `result` is returned
#'   unchanged.
#' @seealso The section "Across machines" of [velto_screen()].
#' @examples
#' \donttest{
#' if (requireNamespace("future", quietly = TRUE)) {
#'   set.seed(1)
#'   x <- matrix(rnorm(100 * 40), 100, 40)
#'   y <- rbinom(100, 1, plogis(x[, 3]))
#'   cl <- parallel::makePSOCKcluster(2)
#'   s <- velto_screen(x, y, workers = cl)
#'   parallel::stopCluster(cl)
#'   # After a lost worker, the failed ranges only, here in this process:
#'   s <- velto_screen_resume(s, x, y)
#' }
#' }
#' @export
velto_screen_resume <- function(result, x, y, workers = NULL) {
  state <- attr(result, "velto.resume", exact = TRUE)
  if (is.null(state)) {
    if (!is.data.frame(result) || is.null(attr(result, "nobs"))) {
      stop("result must be the data frame returned by velto_screen().",
           call. = FALSE)
    }
    return(result)
  }
  if (!is.null(workers)) check_workers(workers)
  # A scan prepared from samples by id (a PLINK fileset's, say) reruns on
  # what its ranges were given.
  if (!is.null(state$prepared)) {
    x <- state$prepared$x
    y <- state$prepared$y
  }
  src <- worker_source(x, state$ind.row, state$ind.col)
  if (!identical(rep(src$names, each = max(1L, length(state$traits))), result$column)) {
    stop(sprintf("x has %d screened column%s, not the %d columns of the screening in result; pass the same x as in the first call.",
                 length(src$names), if (length(src$names) == 1L) "" else "s",
                 length(unique(result$column))), call. = FALSE)
  }
  attr(result, "velto.resume") <- NULL
  attr(result, "ranges") <- NULL
  finish_ranges(result, state, src, y, workers)
}

check_workers <- function(workers) {
  if (!(inherits(workers, "cluster") || identical(workers, "future"))) {
    stop(sprintf("workers must be NULL (this process), a cluster from parallel::makeCluster() or \"future\" (the workers of the current future::plan()), not %s.",
                 if (is.character(workers)) show_value(workers) else describe(workers)),
         call. = FALSE)
  }
  if (!requireNamespace("future", quietly = TRUE)) {
    stop("workers: screening on workers needs the package 'future'; install it with install.packages(\"future\").",
         call. = FALSE)
  }
}

# A plan without a limit on its workers (a scheduler's, say) counts as 100,
# so that its jobs still get a few hundred ranges rather than a column each.
worker_count <- function(workers) {
  if (inherits(workers, "cluster")) return(length(workers))
  count <- future::nbrOfWorkers()
  if (is.finite(count)) count else 100
}

# Screens the ranges of state that have not completed into their rows of
# `rows`, and returns the frame: complete, or with the ranges that failed
# recorded and a warning naming them.
finish_ranges <- function(rows, state, src, y, workers) {
  if (length(state$traits)) y <- structure(y, velto.traits = TRUE)
  todo <- which(state$ranges$status != "done")
  done <- run_ranges(todo, state, src, y, workers)
  said <- character()
  # Filled in as a plain list: a data frame's own replacement method would
  # copy a whole column for every range.
  frame_class <- class(rows)
  rows <- unclass(rows)
  for (k in seq_along(todo)) {
    r <- todo[k]
    first <- state$ranges$first[r]
    last <- state$ranges$last[r]
    # A column's rows: one per trait.
    per <- max(1L, length(state$traits))
    at <- ((first - 1L) * per + 1L):(last * per)
    if (is.null(done$error[[k]])) {
      part <- done$value[[k]]$frame
      for (nm in intersect(names(rows), names(part))) rows[[nm]][at] <- part[[nm]]
      if (length(done$value[[k]]$warnings)) {
        said <- c(said, sprintf("  columns %d-%d: %s", first, last,
                                done$value[[k]]$warnings))
      }
      state$ranges$status[r] <- "done"
      state$ranges$message[r] <- NA_character_
    } else {
      state$ranges$status[r] <- "failed"
      state$ranges$message[r] <- done$error[[k]]
    }
  }
  class(rows) <- frame_class
  if (length(said)) {
    warning(paste(c("velto_screen: the workers warned:", said), collapse = "\n"),
            call. = FALSE)
  }
  failed <- state$ranges[state$ranges$status != "done", , drop = FALSE]
  if (!nrow(failed)) return(rows)
  attr(rows, "ranges") <- state$ranges
  attr(rows, "velto.resume") <- state
  shown <- utils::head(failed, 5L)
  warning(sprintf(
    "velto_screen: %d of %d column ranges failed; their rows are NA:\n%s%s\nRerun them with velto_screen_resume(result, x, y, workers).",
    nrow(failed), nrow(state$ranges),
    paste(sprintf("  columns %d-%d: %s", shown$first, shown$last,
                  strtrim(shown$message, 160L)), collapse = "\n"),
    if (nrow(failed) > nrow(shown)) sprintf("\n  and %d more (see attr(result, \"ranges\"))",
                                            nrow(failed) - nrow(shown)) else ""),
    call. = FALSE)
  rows
}

# The attributes of a screening that describe the call (all but the data
# frame's own), so that an assembled frame carries exactly those of a
# screening in one process.
screen_attributes <- function(frame) {
  a <- attributes(frame)
  a[setdiff(names(a), c("names", "row.names", "class"))]
}

# What one worker runs: the plan on its range, in its own process and on
# its own OpenMP threads. Its warnings come back with its rows, so that
# the caller gets them as one warning rather than one per range. The hook
# (the option "velto.worker_hook" of the calling process, a function of the
# range's first and last column) lets the tests fail a worker.
screen_range <- function(job) {
  if (is.function(job$hook)) job$hook(job$first, job$last)
  x <- job$x
  if (inherits(x, "big.matrix.descriptor")) x <- bigmemory::attach.big.matrix(x)
  old <- options(velto.progress = FALSE)
  on.exit(options(old))
  # A worker runs its ranges on the team the call asked for.
  team <- set_threads(job$plan$threads)
  on.exit(restore_threads(team), add = TRUE)
  said <- character()
  frame <- withCallingHandlers(
    if (isTRUE(attr(job$y, "velto.traits"))) {
      screen_traits(job$plan, x, job$y, NULL, job$ind.row, job$ind.col,
                    models = job$covariates)
    } else run_plan(job$plan, x, job$y, job$covariates, job$ind.row, job$ind.col),
    warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(frame = frame, warnings = said)
}

# Runs the ranges `todo` of state: a list of each range's frame (`value`) or
# its error message (`error`), in the order of todo. At most one call per
# worker is in flight, and a worker that finishes gets the next range.
# Progress is signalled through progressr, once per finished range.
run_ranges <- function(todo, state, src, y, workers) {
  value <- vector("list", length(todo))
  error <- vector("list", length(todo))
  if (!length(todo)) return(list(value = value, error = error))
  engine <- range_engine(workers)
  cluster <- inherits(workers, "cluster")
  if (cluster) {
    # Without the garbage collection on the worker after every call that
    # the cluster backend makes by default: it costs a quarter of a second
    # per call, and the worker's memory is reused by its next range anyway.
    old <- future::plan(future::cluster, workers = workers, gc = FALSE)
    on.exit(future::plan(old), add = TRUE)
    # The nodes still in use, by their place in the cluster given.
    node_at <- seq_along(workers)
  }
  tick <- if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = length(todo))
  } else function(...) invisible()
  hook <- getOption("velto.worker_hook")
  job <- function(k) {
    r <- state$ranges[todo[k], ]
    c(src$piece(r$first:r$last),
      list(y = y, plan = state$plan, covariates = state$covariates, first = r$first,
           last = r$last, hook = hook))
  }
  running <- list()
  finish <- function(key) {
    k <- as.integer(key)
    out <- tryCatch(list(value = engine$value(running[[key]])),
                    error = function(e) list(error = range_failure(e)))
    if (is.null(out$error)) value[[k]] <<- out$value else error[[k]] <<- out$error
    running[[key]] <<- NULL
    r <- state$ranges[todo[k], ]
    tick(sprintf("columns %d-%d", r$first, r$last))
  }
  queue <- seq_along(todo)
  while (length(queue)) {
    k <- queue[1L]
    queue <- queue[-1L]
    for (key in names(running)) if (engine$ready(running[[key]])) finish(key)
    handle <- tryCatch(engine$launch(job(k)), error = function(e) e)
    if (!inherits(handle, "error")) {
      running[[as.character(k)]] <- handle
      next
    }
    # A cluster node that died, and that future cannot start again (a node
    # of parallel::makePSOCKcluster()), fails every call it is given from
    # then on: the cluster goes on with the nodes that answer, and the
    # range, which never ran, goes to them.
    if (cluster && length(workers) && inherits(handle, "FutureLaunchError")) {
      for (key in names(running)) finish(key)
      live <- answering_nodes(workers, node_at)
      if (length(live) < length(workers)) {
        workers <- workers[live]
        node_at <- node_at[live]
        if (length(live)) {
          future::plan(future::cluster, workers = workers, gc = FALSE)
          queue <- c(k, queue)
          next
        }
      }
    }
    error[[k]] <- range_failure(handle)
    tick()
  }
  for (key in names(running)) finish(key)
  list(value = value, error = error)
}

# The positions of the nodes of cluster `cl` that answer a call; a warning
# names each other one by `at`, its place in the user's cluster. Only idle
# nodes may be asked: a range's answer still on its way would be read as
# the probe's.
answering_nodes <- function(cl, at) {
  why <- vapply(seq_along(cl), function(i) {
    tryCatch({
      parallel::clusterCall(cl[i], Sys.getpid)
      ""
    }, error = function(e) trimws(conditionMessage(e)))
  }, character(1))
  dead <- which(nzchar(why))
  for (i in dead) {
    host <- cl[[i]]$host
    warning(sprintf("velto_screen: node %d of the cluster%s does not answer (%s); %s",
                    at[i], if (is.character(host)) sprintf(" (host %s)", host) else "",
                    why[i],
                    if (length(dead) < length(cl)) "its ranges go to the other nodes."
                    else "no node is left to screen the ranges."),
            call. = FALSE)
  }
  setdiff(seq_along(cl), dead)
}

# How a call reaches its worker: through future (a cluster runs as the
# future plan `cluster` on it), or in this process when workers is NULL.
range_engine <- function(workers) {
  if (is.null(workers)) {
    return(list(
      launch = function(job) tryCatch(list(value = screen_range(job)),
                                      error = function(e) list(error = e)),
      ready = function(handle) TRUE,
      value = function(handle) {
        if (!is.null(handle$error)) stop(handle$error)
        handle$value
      }))
  }
  list(
    launch = function(job) {
      quiet_lost(future::future(
        quote(screen_range(job)), substitute = FALSE,
        globals = list(screen_range = screen_range, job = job),
        packages = "velto", seed = NULL))
    },
    ready = function(handle) tryCatch(quiet_lost(future::resolved(handle)),
                                      error = function(e) TRUE),
    value = function(handle) quiet_lost(future::value(handle)))
}

# future warns of a lost worker wherever it notices one (often while
# launching the next call); the range's failure is reported once, by
# velto_screen's own warning.
quiet_lost <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (startsWith(conditionMessage(w), "[FUTURE INTERRUPTED]")) {
      invokeRestart("muffleWarning")
    }
  })
}

# The message recorded for a failed range: the worker's own error, or, when
# the worker itself was lost, what future says of it, without its
# bookkeeping of future identifiers.
range_failure <- function(e) {
  msg <- conditionMessage(e)
  if (inherits(e, "FutureError")) {
    msg <- gsub("\\s*\\[future [^]]*\\]", "", msg)
    msg <- paste("the worker was lost (its process ended or its host cannot be reached):",
                 msg)
  }
  trimws(gsub("\\s+", " ", msg))
}
