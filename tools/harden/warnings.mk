# Makevars for the warnings build (R_MAKEVARS_USER). Rcpp's and RcppEigen's
# headers are made system headers (-isystem overrides R's -I for them), so
# every warning left is one that velto's own code produces; warnings.sh
# puts them in VELTO_SYSTEM_INCLUDES.
CXXFLAGS = -g -O2 -Wall -Wextra -Wshadow -Wconversion $(VELTO_SYSTEM_INCLUDES)
