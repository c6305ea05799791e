#!/usr/bin/env bash
# Load on the control server: wrk with 64 connections on /api/status for 10 seconds, then 200
# connections that send their headers slowly while normal requests go on. Prints wrk's figures,
# the error count, how many slow connections the server closed after its 5-second header
# deadline, and the time a normal request took while they were open.
# Usage: bench/control_load.sh [path to crv-agent]   (default: the linux-release build)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
agent=${1:-build/linux-release/src/app/crv-agent}
if [ ! -x "$agent" ]; then
  cmake --preset linux-release >/dev/null
  cmake --build --preset linux-release -j2 --target crv-agent
fi
command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d)
port=$(( 20000 + RANDOM % 20000 ))
printf '{"server_url": "http://127.0.0.1:9", "ui_port": %d}' "$port" >"$work/config.json"
CRV_AGENT_DIR=$work CRV_SAVED_GAMES=$work/sg "$agent" -console >"$work/agent.out" 2>&1 &
pid=$!
trap 'kill -INT $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/api/status"

echo "== wrk: 64 connections, 10 s, $url"
wrk -t2 -c64 -d10s "$url" | tee "$work/wrk.txt"
errors=$(grep -E 'Socket errors|Non-2xx' "$work/wrk.txt" || true)
echo "errors: ${errors:-none}"

echo "== 200 connections sending headers slowly"
fds=()
for i in $(seq 1 200); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n' "$port" >&"$fd"
  fds+=("$fd")
done
start=$(date +%s%N)
curl -s -o /dev/null -w 'a normal request while they wait: status %{http_code} in %{time_total} s\n' "$url"
sleep 6
closed=0
for fd in "${fds[@]}"; do
  # End of file at once (status 1) means the server closed it; a time-out (status > 128) that
  # it is still open.
  set +e
  read -r -t 0.5 -u "$fd" _
  rc=$?
  set -e
  if [ "$rc" -ne 0 ] && [ "$rc" -le 128 ]; then closed=$((closed + 1)); fi
  exec {fd}>&-
done
echo "slow connections closed by the server within $(( ($(date +%s%N) - start) / 1000000 )) ms: $closed of 200"
