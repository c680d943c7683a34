# One full fit timed under this process's OpenMP settings; the driver runs
# it with and without a second process keeping every core busy.
source("bench/lib.R")
a <- child_args()
suppressPackageStartupMessages(library(velto))
x <- read_design(a$args[1])
y <- make_response("logistic", x, seed = 11)
r <- race(list(velto = function() velto:::logistic_cpp(x, y, TOL, MAXIT)),
          reps = 5L, budget = 30)
saveRDS(r$times, a$out)
