#!/usr/bin/env bash
# Installs the system tools the hardening checks use, `make harden-deps`:
# valgrind, the gcc sanitizer runtime (libasan, libubsan) and prlimit. Only
# what is missing is installed; the checks themselves install nothing.
source "$(dirname "$0")/common.sh"
pkgs=()
command -v valgrind >/dev/null || pkgs+=(valgrind)
sanitizer_runtime || pkgs+=("libgcc-$(gcc -dumpversion | cut -d. -f1)-dev")
command -v prlimit >/dev/null || pkgs+=(util-linux)
if [ ${#pkgs[@]} -eq 0 ]; then
  echo "harden-deps: every tool is installed"
  exit 0
fi
echo "harden-deps: installing ${pkgs[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${pkgs[@]}" >/dev/null
