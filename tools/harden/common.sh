# Shared by the hardening scripts: where things go, and how to tell velto's
# own code in a report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
export R_HOME_BIN=$(R RHOME)/bin

# Ends a check whose tool is missing, saying so: a failure in CI (CI=true),
# where `make harden-deps` has installed every tool, else a skip (exit
# status 77, which run.sh reports as skipped).
missing_tool() {
  local check=$1 tool=$2
  if [ "${CI:-}" = true ]; then
    echo "$check: FAILED, $tool is not installed (make harden-deps installs it)"
    exit 1
  fi
  echo "$check: skipped, $tool is not installed (make harden-deps installs it)"
  exit 77
}

# True when gcc's AddressSanitizer and UndefinedBehaviorSanitizer runtimes
# are installed.
sanitizer_runtime() {
  [ -f "$(gcc -print-file-name=libasan.so)" ] &&
    [ -f "$(gcc -print-file-name=libubsan.so)" ]
}

# A copy of the package sources to build from, so a special build never
# leaves its objects in src/.
copy_package() {
  local dest=$1
  rm -rf "$dest" && mkdir -p "$dest"
  cp -r DESCRIPTION NAMESPACE R src "$dest"/
  rm -f "$dest"/src/*.o "$dest"/src/*.so
}

# Extended regex matching velto's own source files, whichever exist.
velto_sources() {
  (cd src && ls *.cpp *.h) | sed 's/\./\\./g' | paste -sd'|'
}
