# Several traits at once: velto_screen(G, Y) with Y a matrix of 10 traits
# against one trait and against ten calls of one trait each, on an
# FBM.code256 (genotypes 0/1/2) read from the page cache. Reports the ratio
# of the 10-trait call to the 1-trait call per family and test, and the
# split of a trait's cost between reading x and fitting: one pass that only
# reads x (the allele counts of maf/geno) against the cost each trait adds.
#
#   Rscript bench/traits.R [n] [variants]
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 5000L
p <- if (length(args) >= 2) as.integer(args[2]) else 5000L
suppressPackageStartupMessages({ library(velto); library(bigstatsr) })
set.seed(1)
G <- FBM.code256(n, p, code = c(0, 1, 2, rep(NA, 253)), backingfile = tempfile())
G[] <- as.raw(sample(0:2, n * p, TRUE, prob = c(0.5, 0.4, 0.1)))
z <- data.frame(pc1 = rnorm(n), pc2 = rnorm(n))
cases <- list(
  "gaussian, unadjusted" = list(family = "gaussian", draw = function() rnorm(n)),
  "gaussian, 2 covariates, wald" = list(family = "gaussian", covariates = z,
                                        test = "wald", draw = function() rnorm(n)),
  "binomial, unadjusted" = list(family = "binomial", draw = function() rbinom(n, 1, 0.3)),
  "binomial, 2 covariates, score" = list(family = "binomial", covariates = z,
                                         test = "score", draw = function() rbinom(n, 1, 0.3)))
best <- function(f, reps = 5) { f(); min(replicate(reps, system.time(f())[["elapsed"]])) }
rows <- lapply(names(cases), function(name) {
  cs <- cases[[name]]
  Y <- sapply(1:10, function(i) cs$draw())
  colnames(Y) <- paste0("t", 1:10)
  args <- cs[setdiff(names(cs), "draw")]
  one <- best(function() do.call(velto_screen, c(list(G, Y[, 1]), args)))
  ten <- best(function() do.call(velto_screen, c(list(G, Y), args)))
  calls <- best(function() for (t in 1:10) do.call(velto_screen, c(list(G, Y[, t]), args)), 1)
  data.frame(case = name, one_trait_s = one, ten_traits_s = ten,
             ten_calls_s = calls, ratio_ten_to_one = ten / one,
             ratio_calls_to_ten = calls / ten)
})
res <- do.call(rbind, rows)
read_s <- best(function() velto:::screen_counts(velto:::screen_source(G, NULL, NULL),
                                               rep(TRUE, n)))
res$read_s <- read_s
# What each trait adds to the call, and the share of a one-trait call that
# is reading x.
res$per_trait_s <- (res$ten_traits_s - res$one_trait_s) / 9
res$read_share_of_one <- pmin(1, read_s / res$one_trait_s)
cat(sprintf("n = %d, variants = %d, OMP_NUM_THREADS = %s\n", n, p,
            Sys.getenv("OMP_NUM_THREADS", "(unset)")))
print(res, digits = 3, row.names = FALSE)
