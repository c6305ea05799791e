#!/usr/bin/env bash
# with-devservice.sh DEVSERVICE_BIN COMMAND [ARGS...]
# Starts the development service on a free loopback port with a fresh data folder, runs
# COMMAND with CRV_DEVSERVICE_URL set to the service's address, stops the service and exits
# with COMMAND's status. The service's output goes to $data/devservice.log.
set -uo pipefail
bin=$1
shift
if [ ! -x "$bin" ]; then
  echo "with-devservice: $bin is not built (build the linux preset first)" >&2
  exit 1
fi
data=$(mktemp -d "${TMPDIR:-/tmp}/crv-devservice.XXXXXX")
"$bin" --listen 127.0.0.1:0 --data "$data/data" >"$data/devservice.log" 2>&1 &
pid=$!
cleanup() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT
url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$data/devservice.log" | head -n 1)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "with-devservice: the development service did not start:" >&2
  cat "$data/devservice.log" >&2
  exit 1
fi
export CRV_DEVSERVICE_URL=$url
export CRV_REQUIRE_DEVSERVICE=1
"$@"
status=$?
exit $status
