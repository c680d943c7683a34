#!/usr/bin/env bash
# Installs velto into the first library on R's path. An install that is
# killed (a session or a machine stopped mid-way) leaves R's lock directory
# behind, and every later install then refuses to start. Installs run
# through here hold one lock per library, so a lock directory found while
# holding it was left by an install that no longer runs.
set -euo pipefail
R=${R:-R}
lib=$("$R" --no-echo -e 'cat(.libPaths()[1])')
stale="$lib/00LOCK-$(basename "$PWD")"
exec 9>"${TMPDIR:-/tmp}/velto-install-$(printf '%s' "$lib" | cksum | cut -d' ' -f1).lock"
flock 9
if [ -d "$stale" ]; then
  echo "install: removing $stale, left by an interrupted install" >&2
  rm -rf "$stale"
fi
MAKEFLAGS=-j${JOBS:-2} "$R" CMD INSTALL --preclean .
