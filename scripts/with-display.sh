#!/usr/bin/env bash
# with-display.sh COMMAND [ARGS...]
# Runs COMMAND with DISPLAY set to a virtual X display (Xvfb) of its own, which ends with it.
# Wine's desktop process belongs to the display it was started with, so one still running for
# the project's Wine prefix is let end first. Exits with COMMAND's status, or 1 when no display
# could be made.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
command -v Xvfb >/dev/null || { echo "with-display.sh: Xvfb is missing (scripts/setup.sh installs it)" >&2; exit 1; }
WINEPREFIX=${WINEPREFIX:-$here/build/wineprefix} wineserver --wait 2>/dev/null || true

work=$(mktemp -d "${TMPDIR:-/tmp}/crv-display.XXXXXX")
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
cleanup() {
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 300); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  cat "$work/xvfb.log" >&2
  echo "with-display.sh: Xvfb did not start" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
"$@"
status=$?
# The desktop process of this display ends with it.
WINEPREFIX=${WINEPREFIX:-$here/build/wineprefix} wineserver --wait 2>/dev/null || true
exit $status
