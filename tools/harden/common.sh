# Shared by the hardening scripts: where things go, and how to tell velto's
# own code in a report.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$root"
export R_HOME_BIN=$(R RHOME)/bin

# Installs Debian packages when a needed file is missing.
need_apt() {
  echo "installing $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq "$@" >/dev/null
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
