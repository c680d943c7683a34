#!/usr/bin/env bash
# Builds velto with AddressSanitizer and UndefinedBehaviorSanitizer into a
# library of its own, runs the test suite and a fuzz run under it, and fails
# when any sanitizer report names one of velto's source files.
#   ASAN_FUZZ_CASES (default 3000), VELTO_ASAN_LIB, VELTO_ASAN_LOGS
source "$(dirname "$0")/common.sh"
lib=${VELTO_ASAN_LIB:-/tmp/velto-asan-lib}
logs=${VELTO_ASAN_LOGS:-/tmp/velto-asan-logs}
build=$(mktemp -d)/velto

sanitizer_runtime || missing_tool asan "the gcc sanitizer runtime (libasan, libubsan)"
libasan=$(gcc -print-file-name=libasan.so)

echo "asan: building into $lib"
copy_package "$build"
mkdir -p "$lib"
R_MAKEVARS_USER="$root/tools/harden/asan.mk" MAKEFLAGS="-j$(nproc)" \
  R CMD INSTALL --no-test-load --no-lock --library="$lib" "$build" >"$logs.build" 2>&1 ||
  { cat "$logs.build"; exit 1; }

rm -rf "$logs" && mkdir -p "$logs"
# R frees little at exit by design, so leaks are left to valgrind's
# velto-only count; the allocation limit turns impossible sizes into a null
# return (std::bad_alloc) on every machine, as an address-space limit would.
export LD_PRELOAD=$libasan
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=16384:log_path=$logs/asan:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"

status=0
echo "asan: test suite"
Rscript tools/run-tests.R >"$logs/tests.out" 2>&1 || status=1
tail -n 1 "$logs/tests.out"
echo "asan: fuzz"
Rscript tools/harden/fuzz.R --cases="${ASAN_FUZZ_CASES:-3000}" >"$logs/fuzz.out" 2>&1 || status=1
grep -E "^(fuzz|done|FAIL|replay)" "$logs/fuzz.out" || true
unset LD_PRELOAD

# Reports: every log file of every process. A sanitizer note that does not
# point at velto (such as a refused huge allocation) is shown, not counted.
pattern=$(velto_sources)
reports=0
for f in "$logs"/asan.* "$logs"/ubsan.*; do
  [ -e "$f" ] || continue
  if grep -qE "ERROR: AddressSanitizer|runtime error:" "$f"; then
    if grep -qE "($pattern)" "$f"; then
      echo "asan: report from velto's code in $f:"; reports=$((reports + 1))
    else
      echo "asan: report outside velto in $f:"
    fi
    head -n 40 "$f"
  fi
done
if [ "$status" -ne 0 ]; then
  echo "asan: the test suite or the fuzz run failed under the sanitizers"
  tail -n 30 "$logs/tests.out"; tail -n 30 "$logs/fuzz.out"
fi
if [ "$status" -ne 0 ] || [ "$reports" -ne 0 ]; then echo "asan: FAILED"; exit 1; fi
echo "asan: passed, no sanitizer report from velto's code"
