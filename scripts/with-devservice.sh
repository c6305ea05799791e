#!/usr/bin/env bash
# with-devservice.sh DEVSERVICE_BIN COMMAND [ARGS...]
# Starts the development service on a free loopback port with a fresh data folder, runs
# COMMAND with CRV_DEVSERVICE_URL set to the service's address, stops the service and exits
# with COMMAND's status. The service's output goes to $data/devservice.log.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/devservice.sh"
bin=$1
shift
if [ ! -x "$bin" ]; then
  echo "with-devservice: $bin is not built (build the linux preset first)" >&2
  exit 1
fi
data=$(mktemp -d "${TMPDIR:-/tmp}/crv-devservice.XXXXXX")
trap 'devservice_stop; rm -rf "$data"' EXIT
devservice_start "$bin" "$data/devservice.log" --data "$data/data" || exit 1
export CRV_DEVSERVICE_URL=$devservice_url
export CRV_REQUIRE_DEVSERVICE=1
"$@"
status=$?
exit $status
