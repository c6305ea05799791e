#!/usr/bin/env bash
# The demo: builds the agent and the development service, starts the service with its demo
# squad pool, and runs the agent in console mode against it with its agent directory and a
# Saved Games folder under ./demo (holding one livery of the demo user's own, to share).
# Everything else happens on the control page whose address it prints. Ctrl+C stops both.
# CRV_DEMO_PRESET picks another build preset (default linux-release), CRV_DEMO_DIR another
# folder (default ./demo).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
source scripts/devservice.sh

scripts/setup.sh
preset=${CRV_DEMO_PRESET:-linux-release}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "${CRV_JOBS:-2}" --target crv-agent crv-devservice

demo=${CRV_DEMO_DIR:-$root/demo}
mkdir -p "$demo/agent" "$demo/Saved Games/DCS/Liveries" "$demo/service"
# The demo user's own livery, offered for sharing in step 4 of the page.
own="$demo/Saved Games/DCS/Liveries/F-16C_50/Pilot Sunset"
if [ ! -e "$own" ]; then
  mkdir -p "$own"
  cat >"$own/description.lua" <<'LUA'
livery = {
  {"F16_bl50_Main_1", 0, "pilot_sunset_main", false};
}
name = "Pilot Sunset"
countries = {"USA"}
LUA
  head -c 300000 /dev/zero | tr '\0' 'S' >"$own/pilot_sunset_main.dds"
fi
agent=$root/build/$preset/src/app/crv-agent
service=$root/build/$preset/tools/devservice/crv-devservice

agent_pid=""
stop() {
  trap - INT TERM EXIT
  [ -n "$agent_pid" ] && kill -INT "$agent_pid" 2>/dev/null
  devservice_stop
  wait 2>/dev/null
  exit 0
}
trap stop INT TERM EXIT

devservice_start "$service" "$demo/service.log" --data "$demo/service" --demo || exit 1
url=$devservice_url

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

  Open the control page:  http://127.0.0.1:${port}/

  1. Click "Get a link code", then "Open the website and enter it": on the development
     service's link page choose the user "pilot", type the code and click Link.
  2. The demo user is already in the pool "Corvane Squadron".
  3. Watch the squad's three liveries arrive in the pool table (and in
     $demo/Saved Games/DCS/Liveries).
  4. Tick "Pilot Sunset" to share your own livery into the pool.

  development service:    $url
  squad mate's view:      ${url%/}/admin/view?user_name=wingman
                          (a livery you share on the page shows up there, owned by pilot)
  agent directory:        $demo/agent   (agent.log, config.json, state.json, trash)
  Saved Games:            $demo/Saved Games
  a new version, as the squad mate "wingman" (copy a livery folder, change a file, then):
                          curl -H 'Content-Type: application/json' ${url%/}/admin/liveries/publish \\
                            -d '{"pool_id": ${pool:-1}, "user_name": "wingman", "aircraft_folder": "F-16C_50",
                                 "livery_name": "Corvane Tiger Meet", "folder": "/path/to/the/copy"}'
                          and press Sync now on the page (or wait for the next cycle)

  Press Ctrl+C to stop.

MSG
wait "$agent_pid" || true
stop
