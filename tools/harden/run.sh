#!/usr/bin/env bash
# The full hardening set, `make harden` (velto installed first): warnings
# build, a long fuzz run, the test suite and a fuzz run under ASan+UBSan,
# and both again under valgrind. Every step runs; the set fails if any does.
# A step whose tool is missing is skipped (failed in CI): `make harden-deps`
# installs the tools.
#   FUZZ_SEED, FUZZ_CASES (default 10000), ASAN_FUZZ_CASES (3000),
#   VALGRIND_FUZZ_CASES (300)
source "$(dirname "$0")/common.sh"
dir=tools/harden
export FUZZ_SEED=${FUZZ_SEED:-20240607}
failed=()
skipped=()
step() {
  local name=$1; shift
  local t0=$SECONDS status=0
  echo "== harden: $name"
  "$@" || status=$?
  case $status in
    0) echo "== harden: $name passed in $((SECONDS - t0)) s" ;;
    77) echo "== harden: $name skipped"; skipped+=("$name") ;;
    *) echo "== harden: $name FAILED after $((SECONDS - t0)) s"; failed+=("$name") ;;
  esac
}
step warnings bash "$dir/warnings.sh"
step fuzz Rscript "$dir/fuzz.R" --cases="${FUZZ_CASES:-10000}"
step sanitizers bash "$dir/asan.sh"
step valgrind bash "$dir/valgrind.sh"
if [ ${#failed[@]} -ne 0 ]; then
  echo "harden: FAILED: ${failed[*]}"; exit 1
fi
if [ ${#skipped[@]} -ne 0 ]; then
  echo "harden: passed in $SECONDS s, but skipped: ${skipped[*]}"
else
  echo "harden: all checks passed in $SECONDS s"
fi
