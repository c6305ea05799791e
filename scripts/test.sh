#!/usr/bin/env bash
# Installs what is missing, builds both builds and runs every test: the native build's unit,
# development-service, end-to-end and browser tests (with sanitizers), and the Windows build's
# unit tests under Wine; a clang build checks the agent's lock annotations. The end-to-end
# tests also drive the Windows crv-agent.exe under Wine; the browser tests drive the control
# page in headless Chromium (results and screenshots in build/linux/tests/browser/results).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

scripts/setup.sh

jobs=${CRV_JOBS:-2}
win_agent=$root/build/windows/src/app/crv-agent.exe
win_tools=$root/build/windows/tests/tools
devservice=$root/build/linux/tools/devservice/crv-devservice

echo "== configure"
cmake --preset linux -DCRV_WINDOWS_AGENT="$win_agent" -DCRV_WINDOWS_TOOLS="$win_tools" >/dev/null
cmake --preset windows -DCRV_DEVSERVICE_BIN="$devservice" >/dev/null

echo "== build linux"
cmake --build --preset linux -j "$jobs"
echo "== build windows"
cmake --build --preset windows -j "$jobs"
# The agent once more, by clang with its lock annotations checked: a field read or written
# without the lock that guards it fails this build.
echo "== check locks"
cmake --preset locks >/dev/null
cmake --build --preset locks -j "$jobs"

status=0
echo "== test linux"
# Two at a time: the end-to-end and browser tests mostly wait on their agents and services, so
# the unit tests run beside them.
ctest --preset linux -j "$jobs" || status=1
echo "== test windows (under Wine)"
ctest --preset windows || status=1
exit $status
