#!/usr/bin/env bash
# Runs the test suite, then a short fuzz run, in R processes under valgrind
# memcheck, against the installed velto, and fails when an error or a
# definitely lost block has a frame in one of velto's source files. R's own
# reports are counted apart. Suppressions, each with its reason, are in
# valgrind.supp. (Child R processes that the tests start run unwatched.)
#   VALGRIND_FUZZ_CASES (default 300), VELTO_VALGRIND_LOGS
source "$(dirname "$0")/common.sh"
logs=${VELTO_VALGRIND_LOGS:-/tmp/velto-valgrind-logs}
command -v valgrind >/dev/null || missing_tool valgrind valgrind
rm -rf "$logs" && mkdir -p "$logs"

vg="valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite
 --errors-for-leak-kinds=definite --num-callers=40
 --suppressions=$root/tools/harden/valgrind.supp --log-file=$logs/vg.%p"
# Threads are serialised under valgrind: a few, sleeping when idle.
export OMP_NUM_THREADS=3 OMP_WAIT_POLICY=passive
status=0
echo "valgrind: test suite"
R -d "$vg" --no-save --no-restore --file=tools/run-tests.R >"$logs/tests.out" 2>&1 ||
  status=1
grep -E "^[0-9]+ passed" "$logs/tests.out" || true
echo "valgrind: fuzz"
timeout 1800 R -d "$vg" --no-save --no-restore --file=tools/harden/fuzz.R --args --worker \
  --cases="${VALGRIND_FUZZ_CASES:-300}" --log="$logs/fuzz.log" >"$logs/fuzz.out" 2>&1 ||
  status=1
grep -E "^(done|FAIL)" "$logs/fuzz.log" || true

pattern=$(velto_sources)
ours=0
for f in "$logs"/vg.*; do
  # One block per report, separated by valgrind's empty prefixed lines.
  n=$(awk -v pat="($pattern)" '
    /^==[0-9]+== *$/ { if (blk ~ pat && blk ~ /(at|by) 0x/ && blk !~ /(SUMMARY|still reachable|indirectly lost)/) { n++; print blk > "/dev/stderr" } blk = ""; next }
    { blk = blk "\n" $0 }
    END { print n + 0 }' "$f" 2>>"$logs/velto-reports.txt")
  ours=$((ours + n))
  grep -h "ERROR SUMMARY" "$f" | sed "s/^==[0-9]*== /valgrind: all reports, R's included: /" || true
done
if [ "$ours" -ne 0 ]; then
  echo "valgrind: $ours report(s) from velto's code:"; cat "$logs/velto-reports.txt"
fi
if [ "$status" -ne 0 ]; then
  echo "valgrind: the test suite or the fuzz run failed"
  tail -n 30 "$logs/tests.out"; tail -n 30 "$logs/fuzz.out"
fi
if [ "$status" -ne 0 ] || [ "$ours" -ne 0 ]; then echo "valgrind: FAILED"; exit 1; fi
echo "valgrind: passed, no report from velto's code"
