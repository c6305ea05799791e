#!/usr/bin/env bash
# Installing a livery version while the game runs, measured in one run on one machine over
# loopback with the development service. A stand-in for the game (a process named DCS.exe)
# runs during the game-time measurements:
#   - the engine's cycle that installs a version of about 1 GiB with the game running: its CPU
#     use from /usr/bin/time (user + system over elapsed, in cores) and its download rate
#     against the configured "while_playing_kbps";
#   - a CPU-bound peer (`openssl speed` on one core) alone, beside the same install without the
#     game (the service then sends at the same rate, so that only the agent's own conduct
#     differs), and beside it with the game: its throughput in each.
# Goals: at most 1.1 cores on average with the game; the rate within 5 % of the limit; the
# game-time install costs the peer at most 10 % of its throughput. All data lives in a
# temporary folder removed at the end.
#
# usage: bench/playing.sh [BUILD_DIR]   (default: build/linux-release)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=playing.sh
source "$here/bench/common.sh"
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/playing_bench
service=$build_dir/tools/devservice/crv-devservice
files=${PLAYING_BENCH_FILES:-100}
total=${PLAYING_BENCH_BYTES:-1073741824}
kibps=${PLAYING_BENCH_KIBPS:-25600}   # 25 MiB/s: about 40 s for 1 GiB
window=${PLAYING_BENCH_WINDOW:-5}     # seconds of the peer's measurement
bench_need "$bench" "$service" -- openssl taskset /usr/bin/time

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-playing-bench.XXXXXX")
game_pid=
trap '[ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null; devservice_stop; rm -rf "$data"' EXIT

devservice_start "$service" "$data/service.log" --data "$data/service" || exit 1
url=$devservice_url

echo "making a livery of $((total / 1048576)) MiB in $files files in $data ..."
mkdir -p "$data/livery/textures"
printf 'livery = {}\nname = "playing bench"\n' >"$data/livery/description.lua"
for i in $(seq 1 $((files - 1))); do
  head -c $((total / (files - 1))) /dev/urandom >"$data/livery/textures/t$i.dds"
done
bytes=$(du -sb "$data/livery" | cut -f1)
bench_account
devservice_admin POST /admin/liveries/publish "{\"pool_id\":$pool,\"account_id\":$account,\"aircraft_folder\":\"A-10CII\",\"livery_name\":\"Bench\",\"folder\":\"$data/livery\"}" >/dev/null

# The stand-in for the game: its command name is DCS.exe, as Wine shows the game's.
mkdir -p "$data/game"
cp "$(command -v sleep)" "$data/game/DCS.exe"
start_game() { "$data/game/DCS.exe" 3600 & game_pid=$!; }
stop_game() { kill "$game_pid"; wait "$game_pid" 2>/dev/null || true; game_pid=; }

# install RUN: one fresh install by the engine in its own folders, timed by /usr/bin/time;
# leaves the bench's output in $data/RUN.out and the times (elapsed user system) in $data/RUN.time.
install() {
  rm -rf "$data/$1"
  mkdir -p "$data/$1/Saved Games/DCS/Liveries"
  CRV_SAVED_GAMES="$data/$1/Saved Games" /usr/bin/time -f '%e %U %S' -o "$data/$1.time" \
    "$bench" "$url" "$token" "$data/$1/agent" "$kibps" >"$data/$1.out"
}
# peer: the peer's throughput (sha256 of 16 KiB blocks, in kB/s) over the window, on core 0.
peer() {
  taskset -c 0 openssl speed -seconds "$window" -bytes 16384 sha256 2>/dev/null |
    awk '/^sha256/ { v = $NF; sub(/k$/, "", v); print v }'
}
# beside RUN: the peer measured two seconds into an install; "ended" when the install ended
# before the peer's window did.
beside() {
  install "$1" & local job=$!
  sleep 2
  local p; p=$(peer)
  if ! kill -0 "$job" 2>/dev/null; then p=ended; fi
  wait "$job"
  echo "$p"
}
check_installed() {
  local got; got=$(du -sb --exclude=.crv.json "$data/$1/Saved Games/DCS/Liveries/A-10CII/Bench" | cut -f1)
  [ "$got" = "$bytes" ] || { echo "$name: $1 installed $got bytes, want $bytes" >&2; exit 1; }
}

echo "the install with the game running ..."
start_game
install playing
check_installed playing
stop_game
read -r elapsed user sys <"$data/playing.time"
cycle=$(value cycle_seconds "$(cat "$data/playing.out")")
[ "$(value game_seen "$(cat "$data/playing.out")")" = 1 ] || { echo "$name: the engine did not see the game" >&2; exit 1; }
cores=$(awk -v e="$elapsed" -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", (u + s) / e }')
rate=$(awk -v b="$bytes" -v s="$cycle" 'BEGIN { printf "%.0f", b / 1024 / s }')
off=$(awk -v r="$rate" -v k="$kibps" 'BEGIN { d = (r - k) / k * 100; printf "%.1f", d < 0 ? -d : d }')

echo "the peer alone, beside the install without the game, beside it with the game ..."
first=$(peer)
devservice_admin POST /admin/faults "{\"kind\":\"throttle\",\"path_prefix\":\"/api/v1/agent/blobs/\",\"bytes_per_second\":$((kibps * 1024)),\"count\":-1}" >/dev/null
full=$(beside full)
devservice_admin DELETE /admin/faults >/dev/null
check_installed full
start_game
slow=$(beside slowed)
check_installed slowed
stop_game
second=$(peer)
# The peer alone, the better of its runs before and after: a machine's other work only slows it.
alone=$(awk -v a="$first" -v b="$second" 'BEGIN { print (a > b) ? a : b }')
effect() {
  if [ "$1" = ended ]; then echo "n/a: the install ended within the window"; return; fi
  awk -v a="$alone" -v b="$1" 'BEGIN { printf "%.1f %% less", (a - b) / a * 100 }'
}
slow_effect=$(effect "$slow")

echo
echo "install of $((bytes / 1048576)) MiB in $files files with DCS.exe running (limit $kibps KiB/s):"
echo "  cycle          ${cycle}s  $rate KiB/s, $off % off the limit (goal <= 5): $(awk -v o="$off" 'BEGIN { print (o <= 5) ? "met" : "MISSED" }')"
echo "  CPU            ${user}s user + ${sys}s system over ${elapsed}s = $cores cores (goal <= 1.1): $(awk -v c="$cores" 'BEGIN { print (c <= 1.1) ? "met" : "MISSED" }')"
echo "peer: openssl speed sha256 on core 0 for ${window}s, kB/s:"
echo "  alone                          $alone"
echo "  beside the install, no game    $full  ($(effect "$full"); the service sending at the limit)"
echo "  beside the install, DCS.exe    $slow  ($slow_effect; goal <= 10 %): $(awk -v e="${slow_effect%% *}" 'BEGIN { print (e != "n/a:" && e <= 10) ? "met" : "MISSED" }')"
