# Family resolution and the input checks shared by velto_fit and velto_screen.
# Everything here runs before any native code, so a bad argument is reported
# in R's terms rather than as whatever the routines would make of it.

# The families and links native code evaluates, by the codes they cross into
# it with: src/family.h holds the same table, and .onLoad compares the two,
# so that neither can be renumbered alone. A family's entry gives its
# variance function (as quasi() names it), whether its dispersion is
# estimated (fixed at 1 for binomial and poisson only, as summary.glm
# decides), its stats constructor and `edge`, glm.fit's warning about fitted
# means at the edge of the range for the families glm.fit warns for, and
# `counts` that its initialize also takes cbind(successes, failures). The
# quasi families share their parent's variance function.
native_links <- c(logit = 1L, probit = 2L, cauchit = 3L, log = 4L,
                  cloglog = 5L, identity = 6L, inverse = 7L, sqrt = 8L,
                  "1/mu^2" = 9L)

native_families <- list(
  binomial = list(code = 1L, variance = "mu(1-mu)", dispersion = FALSE,
                  counts = TRUE, make = stats::binomial, edge = function(mu, eps) {
    if (max(mu) > 1 - eps || min(mu) < eps)
      "glm.fit: fitted probabilities numerically 0 or 1 occurred"
  }),
  quasibinomial = list(code = 2L, variance = "mu(1-mu)", dispersion = TRUE,
                       counts = TRUE, make = stats::quasibinomial),
  poisson = list(code = 3L, variance = "mu", dispersion = FALSE,
                 make = stats::poisson, edge = function(mu, eps) {
    if (min(mu) < eps) "glm.fit: fitted rates numerically 0 occurred"
  }),
  quasipoisson = list(code = 4L, variance = "mu", dispersion = TRUE,
                      make = stats::quasipoisson),
  Gamma = list(code = 5L, variance = "mu^2", dispersion = TRUE,
               make = stats::Gamma),
  gaussian = list(code = 6L, variance = "constant", dispersion = TRUE,
                  make = stats::gaussian),
  inverse.gaussian = list(code = 7L, variance = "mu^3", dispersion = TRUE,
                          make = stats::inverse.gaussian)
)

# Errors unless the table above is the compiled library's.
check_family_codes <- function(links = native_links,
                               families = native_families) {
  field <- function(name, type) vapply(families, `[[`, type, name, USE.NAMES = FALSE)
  family_check(links, names(families), field("code", integer(1)),
               field("variance", character(1)), field("dispersion", logical(1)))
}

.onLoad <- function(libname, pkgname) {
  check_family_codes()
}

# What velto fits by name, one entry per family. `glm` is the stats family
# object that supplies the deviance residuals, the AIC and the inverse link,
# so the null deviance and logLik follow glm's own definitions. The
# unadjusted screening's column fits (src/screen_columns.cpp: for binomial
# and poisson the column kernels of the routines logis_new and poiss_new,
# for gaussian least squares in closed form) count differently by family;
# `screen_limit` turns a number of solves of the normal equations into
# their maxiters (velto_fit runs the IRLS engine, which counts solves as glm
# does), and `screen_tol` is their default tolerance, tight enough that
# their rows are the adjusted screening's and a converged glm's. `columns`
# says that the unadjusted screening has column fits of its own for the
# family (`core`: the per-column core's Newton fits with the intercept alone
# instead, since the Gamma routines' Fisher scoring stops short of the
# maximum by up to 1e-5 relative in the slope), and `separable` whether a
# column can separate the responses (then Firth's fit applies and the rows
# say so). A family's codes and whether its dispersion is estimated are
# native_families' (family_codes(), family_dispersion()).
velto_families <- list(
  binomial = list(
    name = "binomial", glm = stats::binomial(),
    columns = TRUE, separable = TRUE,
    screen_limit = function(m) m,
    screen_tol = function(nulldev) 1e-12 * (nulldev + 1000),
    y_ok = function(y) y == 0 | y == 1,
    y_range = "0 or 1"
  ),
  poisson = list(
    name = "poisson", glm = stats::poisson(),
    columns = TRUE, separable = FALSE,
    screen_limit = function(m) m,
    screen_tol = function(nulldev) 1e-12 * (nulldev + 1000),
    y_ok = function(y) y >= 0,
    y_range = "non-negative counts"
  ),
  gamma = list(
    name = "gamma", glm = stats::Gamma(link = "log"),
    columns = TRUE, separable = FALSE, core = TRUE,
    screen_limit = function(m) m - 1L,
    screen_tol = function(nulldev) adjusted_tol,
    y_ok = function(y) y > 0,
    y_range = "positive"
  ),
  gaussian = list(
    name = "gaussian", glm = stats::gaussian(),
    columns = TRUE, separable = FALSE,
    screen_limit = function(m) m,
    # Recorded only: least squares has nothing to iterate.
    screen_tol = function(nulldev) 1e-10,
    y_ok = function(y) rep(TRUE, length(y)),
    y_range = "numbers"
  )
)

# The codes c(family, link) of an entry's family in native_families' table,
# as the native screenings take them.
family_codes <- function(fam) {
  c(native_families[[fam$glm$family]]$code, native_links[[fam$glm$link]])
}

# Whether an entry's family estimates its dispersion (tests are F and t).
family_dispersion <- function(fam) native_families[[fam$glm$family]]$dispersion

velto_offer <- paste0(
  'velto fits "binomial" (logit link), "poisson" (log link), "gamma" ',
  '(log link) and "gaussian" (identity link): give one of these names, or ',
  'binomial(), poisson(), Gamma(link = "log") or gaussian()')

screen_offer <- paste0(
  "velto_screen screens the families binomial, quasibinomial, poisson, ",
  "quasipoisson, Gamma, inverse.gaussian and gaussian of stats with any of ",
  "their links, e.g. binomial(link = \"probit\") or Gamma(link = \"inverse\")")

# The responses the screened families take, by stats' family name.
screen_responses <- list(
  binomial = list(ok = function(y) y == 0 | y == 1, range = "0 or 1"),
  quasibinomial = list(ok = function(y) y >= 0 & y <= 1, range = "between 0 and 1"),
  poisson = list(ok = function(y) y >= 0, range = "non-negative counts"),
  quasipoisson = list(ok = function(y) y >= 0, range = "non-negative"),
  Gamma = list(ok = function(y) y > 0, range = "positive"),
  inverse.gaussian = list(ok = function(y) y > 0, range = "positive"),
  gaussian = list(ok = function(y) rep(TRUE, length(y)), range = "numbers")
)

# The one resolution of a `family` argument, for velto_fit (use "fit") and
# velto_screen ("screen"): one of velto's names (an entry of velto_families),
# a constructor (called), or a family object. A family object whose family
# and link are an entry's gets that entry, for its checks of the response
# and its column fits. Otherwise velto_fit takes any family object as it is
# (a user's own included), and velto_screen any family of native_families
# with a link of stats, whose columns the adjusted screening fits (with the
# intercept as the only covariate when there are no covariates); a family
# evaluated through its own R functions (another package's, a user's)
# cannot be screened. For velto_fit, a family whose response glm also takes
# as counts (binomial) takes proportions with weights and cbind(successes,
# failures) too. (velto_glm and velto_glm_fit take glm's family objects, as
# glm and glm.fit do; native_glm_family() decides for all of them whether
# the family runs natively.)
resolve_family <- function(family, use = c("fit", "screen")) {
  use <- match.arg(use)
  if (is.function(family)) family <- family()
  if (inherits(family, "family")) {
    if (use == "screen" && is.null(native_glm_family(family))) {
      stop(sprintf("family: %s(link = \"%s\") cannot be screened; %s.",
                   family$family, family$link, screen_offer), call. = FALSE)
    }
    name <- family$family
    fam <- if (is.character(name) && length(name) == 1L) velto_families[[tolower(name)]]
    if (is.null(fam) || !identical(family$family, fam$glm$family) ||
        !identical(family$link, fam$glm$link)) {
      fam <- if (use == "fit") list(name = family$family, glm = family) else {
        response <- screen_responses[[family$family]]
        list(name = if (family$family == "Gamma") "gamma" else family$family,
             glm = family, columns = FALSE,
             separable = family$family == "binomial" && family$link == "logit",
             y_ok = response$ok, y_range = response$range)
      }
    }
  } else if (is.character(family) && length(family) == 1L && !is.na(family)) {
    fam <- velto_families[[tolower(family)]]
    if (is.null(fam)) {
      stop(sprintf("family: \"%s\" is not fitted; %s.", family, velto_offer),
           call. = FALSE)
    }
  } else {
    stop("family must be a single name or a family object",
         if (use == "fit") " such as binomial(link = \"probit\") or Gamma(link = \"log\")",
         "; ", velto_offer, ".", call. = FALSE)
  }
  name <- fam$glm$family
  if (use == "fit" && is.character(name) && length(name) == 1L &&
      isTRUE(native_families[[name]]$counts)) {
    fam$counts <- TRUE
    fam$y_ok <- function(y) y >= 0 & y <= 1
    fam$y_range <- "between 0 and 1 (0 or 1, or the proportion of successes with the numbers of trials as weights)"
  }
  fam
}

# x as a matrix, refusing anything but numbers, and its column names (x1, x2,
# ... where it has none, as glm names the columns of a matrix term). A matrix
# is returned untouched, so that a screening copies it only block by block;
# integer and logical matrices stay as they are: the routines convert them.
as_design <- function(x) {
  if (is.data.frame(x)) {
    ok <- vapply(x, function(col) {
      (is.numeric(col) || is.logical(col)) && is.null(dim(col)) && !is.object(col)
    }, logical(1))
    if (!all(ok)) {
      bad <- names(x)[!ok]
      stop(sprintf("x: column%s %s %s not numeric (%s); velto takes numeric, integer or logical columns only.",
                   if (length(bad) > 1L) "s" else "",
                   paste0("'", utils::head(bad, 3L), "'", collapse = ", "),
                   if (length(bad) > 1L) "are" else "is",
                   class(x[[bad[1L]]])[1L]), call. = FALSE)
    }
    nm <- names(x)
    x <- if (ncol(x)) unname(as.matrix(x)) else matrix(numeric(), nrow(x), 0L)
  } else {
    if (is.null(dim(x)) && (is.numeric(x) || is.logical(x)) && !is.object(x)) {
      x <- matrix(x, ncol = 1L)
    }
    if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)) || is.object(x)) {
      stop(sprintf("x must be a numeric, integer or logical matrix or a data frame of numeric columns, not %s.",
                   describe(x)), call. = FALSE)
    }
    nm <- colnames(x)
  }
  if (is.null(nm)) nm <- character(ncol(x))
  blank <- is.na(nm) | !nzchar(nm)
  nm[blank] <- paste0("x", seq_len(ncol(x)))[blank]
  list(x = x, names = nm)
}

# y as a plain double vector: numbers, logicals, or (binomial) a two-level
# factor whose first level is failure, as glm reads it; for a family that
# takes counts (velto_fit's binomial), cbind(successes, failures) as a double
# matrix, which the family's initialize turns into proportions and weights.
as_response <- function(y, fam) {
  if (isTRUE(fam$counts) && is.matrix(y)) {
    if (ncol(y) != 2L || !is.numeric(y)) {
      stop(sprintf("y is a %s matrix with %d column%s; a matrix response of the %s family has two numeric columns, cbind(successes, failures).",
                   typeof(y), ncol(y), if (ncol(y) == 1L) "" else "s",
                   fam$name), call. = FALSE)
    }
    return(matrix(as.double(y), ncol = 2L))
  }
  if (is.factor(y)) {
    if (fam$name != "binomial") {
      stop(sprintf("y is a factor; the %s family needs numbers.", fam$name),
           call. = FALSE)
    }
    if (nlevels(y) != 2L) {
      stop(sprintf("y is a factor with %d levels; binomial needs exactly two (the first is failure, the second success).",
                   nlevels(y)), call. = FALSE)
    }
    return(as.double(unclass(y) - 1L))
  }
  if (!(is.numeric(y) || is.logical(y)) || !is.null(dim(y)) || is.object(y)) {
    stop(sprintf("y must be a numeric, integer or logical vector%s%s, not %s.",
                 if (fam$name == "binomial") " or a two-level factor" else "",
                 if (isTRUE(fam$counts)) ", or a two-column matrix cbind(successes, failures)" else "",
                 describe(y)), call. = FALSE)
  }
  as.double(y)
}

describe <- function(v) {
  d <- dim(v)
  if (length(d)) sprintf("a %s array with dimensions %s", class(v)[1L],
                         paste(d, collapse = " x "))
  else sprintf("an object of class \"%s\"", class(v)[1L])
}

# Inf, -Inf and NaN are refused (NA is missingness, handled by the caller;
# with nan = FALSE so is NaN).
# A finite sum clears the whole array in one pass without allocating; only
# otherwise (or on overflow of the sum) is each element looked at.
check_finite <- function(v, what, names = NULL, nan = TRUE) {
  if (!is.double(v) || is.finite(sum(v))) return(invisible())
  bad <- is.infinite(v)
  if (nan) bad <- bad | is.nan(v)
  if (any(bad)) {
    first <- which(bad)[1L]
    where <- if (is.matrix(v)) {
      sprintf("row %d, column '%s'", (first - 1L) %% nrow(v) + 1L,
              names[(first - 1L) %/% nrow(v) + 1L])
    } else sprintf("element %d", first)
    stop(sprintf("%s has %d non-finite value%s (%s); the first, %s, is at %s.",
                 what, sum(bad), if (sum(bad) > 1L) "s" else "",
                 if (nan) "Inf or NaN" else "Inf",
                 format(v[first]), where), call. = FALSE)
  }
}

check_tol <- function(tol) {
  if (!is.numeric(tol) || length(tol) != 1L || !is.finite(tol) || tol <= 0) {
    stop(sprintf("tol must be a single positive finite number, not %s.",
                 show_value(tol)), call. = FALSE)
  }
  as.double(tol)
}

check_maxiters <- function(maxiters) {
  if (!is.numeric(maxiters) || length(maxiters) != 1L || !is.finite(maxiters) ||
      maxiters < 1 || maxiters != round(maxiters) ||
      maxiters > .Machine$integer.max - 1L) {
    stop(sprintf("maxiters must be a single whole number of at least 1, not %s.",
                 show_value(maxiters)), call. = FALSE)
  }
  as.integer(maxiters)
}

check_parallel <- function(parallel) {
  if (!is.logical(parallel) || length(parallel) != 1L || is.na(parallel)) {
    stop(sprintf("parallel must be TRUE or FALSE, not %s.",
                 show_value(parallel)), call. = FALSE)
  }
  parallel
}

show_value <- function(v) {
  if (is.null(v)) return("NULL")
  if (length(v) != 1L) return(sprintf("%s of length %d", class(v)[1L], length(v)))
  if (is.character(v)) return(sprintf("\"%s\"", v))
  format(v)
}

# The checked inputs of both functions: x with column names, y as doubles
# (velto_fit's binomial: a vector, or a matrix of successes and failures),
# the rows with missing values found (dropped by the fit, refused by the
# screening), and the response range checked on the remaining rows.
prepare_inputs <- function(x, y, fam, na_drop, weights = NULL, offset = NULL) {
  design <- if (is_sparse_x(x)) sparse_design(x) else as_design(x)
  x <- design$x
  y <- as_response(y, fam)
  if (NROW(y) != nrow(x)) {
    stop(sprintf("y has %s %d but x has %d rows; they must match.",
                 if (is.matrix(y)) "rows" else "length", NROW(y), nrow(x)),
         call. = FALSE)
  }
  check_finite(x, "x", design$names)
  check_finite(y, "y", c("successes", "failures"))
  rows_na <- if (is.matrix(y)) rowSums(is.na(y)) > 0 else is.na(y)
  if (anyNA(x)) rows_na <- rows_na | rowSums(is.na(x)) > 0
  weights <- row_values(weights, "weights", NROW(y), 1)
  offset <- row_values(offset, "offset", NROW(y), 0)
  if (any(weights < 0, na.rm = TRUE)) {
    stop("weights must be non-negative; ", sum(weights < 0, na.rm = TRUE),
         " are negative.", call. = FALSE)
  }
  rows_na <- rows_na | is.na(weights) | is.na(offset)
  omitted <- NULL
  if (any(rows_na)) {
    if (!na_drop) {
      first <- which(rows_na)[1L]
      stop(sprintf("%s has missing values (%d row%s, the first is row %d); velto_screen needs complete data, since all its columns share one set of rows: remove or impute them first.",
                   if (anyNA(y)) "y" else "x", sum(rows_na),
                   if (sum(rows_na) > 1L) "s" else "", first), call. = FALSE)
    }
    omitted <- structure(which(rows_na), class = "omit")
    x <- x[!rows_na, , drop = FALSE]
    y <- if (is.matrix(y)) y[!rows_na, , drop = FALSE] else y[!rows_na]
    weights <- weights[!rows_na]
    offset <- offset[!rows_na]
  }
  if (is.matrix(y) && any(y < 0)) {
    bad <- rowSums(y < 0) > 0
    stop(sprintf("y: the counts of successes and failures must be non-negative; %d row%s %s not (the first is row %d).",
                 sum(bad), if (sum(bad) > 1L) "s" else "",
                 if (sum(bad) > 1L) "are" else "is",
                 seq_along(rows_na)[!rows_na][which(bad)[1L]]), call. = FALSE)
  }
  # Other families check their response in their own initialize.
  ok <- if (is.null(fam$y_ok) || is.matrix(y)) TRUE else fam$y_ok(y)
  if (!all(ok)) {
    first <- which(!ok)[1L]
    stop(sprintf("y must be %s for the %s family; %d value%s %s not (the first, %s, is element %d).",
                 fam$y_range, fam$name, sum(!ok), if (sum(!ok) > 1L) "s" else "",
                 if (sum(!ok) > 1L) "are" else "is", format(y[first]),
                 if (is.null(omitted)) first else seq_along(rows_na)[!rows_na][first]),
         call. = FALSE)
  }
  if (fam$name == "poisson" && length(y) && all(y == 0)) {
    stop("y is zero in every row; the poisson family needs at least one positive count.",
         call. = FALSE)
  }
  list(x = x, y = y, names = design$names, omitted = omitted,
       weights = weights, offset = offset)
}

# Prior weights or an offset: one finite number (or NA) per row, as doubles;
# NULL gives `default` in every row.
row_values <- function(v, what, n, default) {
  if (is.null(v)) return(rep(default, n))
  if (!(is.numeric(v) || is.logical(v)) || !is.null(dim(v)) || is.object(v)) {
    stop(sprintf("%s must be a numeric vector, not %s.", what, describe(v)),
         call. = FALSE)
  }
  if (length(v) != n) {
    stop(sprintf("%s has length %d but x has %d rows; they must match.",
                 what, length(v), n), call. = FALSE)
  }
  v <- as.double(v)
  check_finite(v, what)
  v
}

# Deviance of the intercept-only model, whose fitted mean is mean(y) for all
# three families.
null_deviance <- function(y, fam) {
  sum(fam$glm$dev.resids(y, rep(mean(y), length(y)), rep(1, length(y))))
}

# The native codes c(family, link) of a family object that is stats' own
# family with one of stats' links, or NULL: any other family (one of its
# functions replaced, another package's, a user's) is evaluated through its
# own R functions. The functions are compared with stats' own but for their
# environments, since each call of a family constructor makes new closures
# (and identical() on the closures costs a fraction of body()'s call).
native_glm_family <- function(family) {
  entry <- native_families[[family$family]]
  link <- native_links[family$link]
  if (is.null(entry) || is.na(link)) return(NULL)
  reference <- reference_parts(family$family, entry, family$link)
  if (is.null(reference)) return(NULL)
  if (!identical(family[native_parts], reference$native, ignore.environment = TRUE)) {
    return(NULL)
  }
  # Whether its aic is stats' own too, which glm.fit's closing sums need.
  aic <- family$aic
  codes <- c(entry$code, unname(link))
  attr(codes, "aic") <- is.function(aic) &&
    identical(aic, reference$aic, ignore.environment = TRUE)
  codes
}

# The functions the engine evaluates natively.
native_parts <- c("linkinv", "mu.eta", "variance", "dev.resids", "valideta", "validmu")

# Stats' own family functions and its initialize expression, by family and
# link, made once a session: a constructor's call costs more than a small
# fit's iteration.
family_parts <- new.env(parent = emptyenv())
reference_parts <- function(name, entry, link) {
  by_link <- family_parts[[name]]
  fns <- by_link[[link]]
  if (is.null(fns)) {
    reference <- tryCatch(entry$make(link = link), error = function(e) NULL)
    if (is.null(reference)) return(NULL)
    parts <- c(native_parts, "aic")
    names(parts) <- parts
    fns <- lapply(parts, function(f) reference[[f]])
    fns$native <- unclass(reference)[native_parts]
    fns$initialize <- reference$initialize
    by_link[[link]] <- fns
    assign(name, by_link, envir = family_parts)
  }
  fns
}

# glm.fit's warning about fitted means at the edge, NULL when it has none.
glm_edge_warning <- function(family, mu) {
  edge <- native_families[[family$family]]$edge
  if (is.null(edge) || !length(mu)) NULL else edge(mu, 10 * .Machine$double.eps)
}
