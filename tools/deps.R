# Installs the R packages velto needs to build, test and check, when missing,
# and ends only when every one of them loads in a fresh R process.
#
# Whether a package loads is asked of a new R process every time, never of
# this one: a session that has loaded the system library's rlang (testthat
# does) keeps it, and then cannot load broom, bigstatsr or logistf, which
# need the newer rlang it has just installed into the first library.
needed <- c("Rcpp", "RcppEigen", "testthat", "MASS", "bigmemory",
            "bigstatsr", "broom", "future", "progressr", "logistf")

# Runs in the fresh process: loads each package given and saves, named by
# package, the error of each that fails.
probe_code <- c(
  "options(useFancyQuotes = FALSE)",
  "args <- commandArgs(TRUE)",
  "pkgs <- strsplit(args[1L], ',', fixed = TRUE)[[1L]]",
  "why <- vapply(pkgs, function(p) tryCatch({ loadNamespace(p); '' },",
  "              error = function(e) conditionMessage(e)), '')",
  "saveRDS(why[nzchar(why)], args[2L])")

# The packages of `pkgs` that do not load in a fresh R process on this
# library path: a character vector of their errors, named by package.
load_failures <- function(pkgs) {
  probe <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(probe, out)))
  writeLines(probe_code, probe)
  # In English, so that the names in the errors can be read below.
  log <- suppressWarnings(system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(probe), paste(pkgs, collapse = ","), shQuote(out)),
    stdout = TRUE, stderr = TRUE, env = "LANGUAGE=en"))
  if (!file.exists(out)) {
    stop("an R process loading ", paste(pkgs, collapse = ", "),
         " ended before it could say which load:\n", paste(log, collapse = "\n"),
         call. = FALSE)
  }
  readRDS(out)
}

# The packages named in load errors as absent or as too old ("namespace 'rlang'
# 1.0.6 is being loaded, but >= 1.1.0 is required"): installing them into the
# first library puts a current version ahead of the old one.
named_in <- function(why) {
  pattern <- paste0("there is no package called '([A-Za-z0-9.]+)'",
                    "|namespace '([A-Za-z0-9.]+)' \\S+ is (being|already) loaded, but")
  found <- regmatches(why, gregexpr(pattern, why))
  pkgs <- sub(pattern, "\\1\\2", unlist(found))
  unique(pkgs[nzchar(pkgs)])
}

why <- load_failures(needed)
tried <- character()
# Each round installs the packages the errors name (absent ones, and too old
# ones that an installed package needs), or else reinstalls the packages
# that fail; the next round sees what the installs revealed, and the rounds
# stop when one has nothing new to install.
while (length(why)) {
  todo <- setdiff(named_in(why), tried)
  if (!length(todo)) todo <- setdiff(names(why), tried)
  if (!length(todo)) break
  message("installing ", paste(todo, collapse = ", "))
  install.packages(todo, Ncpus = max(1L, parallel::detectCores() %/% 2L))
  tried <- c(tried, todo)
  why <- load_failures(needed)
}
if (length(why)) {
  stop("these packages do not load in a new R session (installing ",
       paste(tried, collapse = ", "), " into ", .libPaths()[1L], " was tried):\n",
       paste0("  ", names(why), ": ", gsub("\n", " ", why), collapse = "\n"),
       call. = FALSE)
}
