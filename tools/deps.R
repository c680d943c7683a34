# Installs the R packages velto needs to build, test and check, when missing.
needed <- c("Rcpp", "RcppEigen", "testthat", "MASS", "bigmemory",
            "bigstatsr", "broom", "future", "progressr", "logistf")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  message("installing ", paste(missing, collapse = ", "))
  install.packages(missing, Ncpus = max(1L, parallel::detectCores() %/% 2L))
}
still <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(still)) stop("could not install ", paste(still, collapse = ", "))
