#!/usr/bin/env bash
# The demo: builds the agent and the development service, starts the service with its demo
# squad pool, and runs the agent in console mode against it with its agent directory and a
# Saved Games folder under ./demo. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)

scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j "${CRV_JOBS:-2}" --target crv-agent crv-devservice

demo=$root/demo
mkdir -p "$demo/agent" "$demo/Saved Games/DCS/Liveries" "$demo/service"
agent=$root/build/linux-release/src/app/crv-agent
service=$root/build/linux-release/tools/devservice/crv-devservice

"$service" --listen 127.0.0.1:0 --data "$demo/service" --demo >"$demo/service.log" 2>&1 &
service_pid=$!
agent_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null
  kill "$service_pid" 2>/dev/null
  wait 2>/dev/null
  exit 0
}
trap stop INT TERM EXIT

url=""
for _ in $(seq 1 100); do
  url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$demo/service.log" | head -n 1)
  [ -n "$url" ] && break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "demo: the development service did not start:" >&2
  cat "$demo/service.log" >&2
  exit 1
fi

pool=$(sed -n 's/^demo: pool \([0-9]*\) .*/\1/p' "$demo/service.log" | head -n 1)

port=48600
if [ -f "$demo/agent/config.json" ]; then
  port=$(sed -n 's/.*"ui_port": *\([0-9]*\).*/\1/p' "$demo/agent/config.json" | head -n 1)
  port=${port:-48600}
fi

# The sealing key of the demo's device token stays in the demo folder too.
CRV_AGENT_DIR="$demo/agent" CRV_SAVED_GAMES="$demo/Saved Games" XDG_DATA_HOME="$demo/data-home" \
  "$agent" -console -server "$url" &
agent_pid=$!
cat <<MSG

  Corvane Livery Agent demo
  control page:         http://127.0.0.1:${port:-48600}/
  development service:  $url
  link this PC:         POST /api/link/start from the page (or:
                        curl -X POST -H 'X-Requested-With: crv-agent' http://127.0.0.1:${port}/api/link/start)
                        then type the code at ${url%/}/link as the user "pilot"
  agent directory:      $demo/agent   (agent.log, config.json, state.json, trash)
  Saved Games:          $demo/Saved Games   (the squad's liveries arrive in DCS/Liveries)
  a new version, as the squad mate "wingman" (copy a livery folder, change a file, then):
                        curl -H 'Content-Type: application/json' ${url%/}/admin/liveries/publish \\
                          -d '{"pool_id": ${pool:-1}, "user_name": "wingman", "aircraft_folder": "F-16C_50",
                               "livery_name": "Corvane Tiger Meet", "folder": "/path/to/the/copy"}'
                        and press Sync now (or wait for the next cycle)

  Press Ctrl+C to stop.

MSG
wait "$agent_pid" || true
stop
