#!/usr/bin/env bash
# Builds velto with -Wall -Wextra -Wshadow -Wconversion
# (warnings.mk) and fails on any warning from velto's own files.
source "$(dirname "$0")/common.sh"
build=$(mktemp -d)
copy_package "$build/velto"
mkdir -p "$build/lib"
echo "warnings: building with $(grep -o -- '-W[a-z-]*' tools/harden/warnings.mk | paste -sd' ')"
VELTO_SYSTEM_INCLUDES=$(Rscript -e 'for (p in c("Rcpp", "RcppEigen"))
  cat(" -isystem", system.file("include", package = p, mustWork = TRUE))')
export VELTO_SYSTEM_INCLUDES
R_MAKEVARS_USER="$root/tools/harden/warnings.mk" MAKEFLAGS="-j$(nproc)" \
  R CMD INSTALL --no-test-load --library="$build/lib" "$build/velto" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }
pattern=$(velto_sources)
if grep -E "^($pattern):[0-9]+:[0-9]+: warning" "$build/build.log"; then
  echo "warnings: FAILED, velto's files warn (full log: $build/build.log)"
  exit 1
fi
if grep -q "warning:" "$build/build.log"; then
  echo "warnings: note: warnings outside velto's files:"
  grep "warning:" "$build/build.log" | sort | uniq -c | head -n 10
fi
rm -rf "$build"
echo "warnings: passed, none from velto's files"
