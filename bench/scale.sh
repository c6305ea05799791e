#!/usr/bin/env bash
# The agent with a squad pool of many small liveries, measured in one run on one machine over
# loopback with the development service. Each figure stands beside a peer measured in the same
# run:
#   1. the first sync of a pool of 1,000 liveries of 10 files of 2 to 8 KiB each, with 50 ms
#      added to every agent request by the service, by the real agent (linked, started, then
#      "sync now" until its page says every livery is installed and the cycle is over) against
#      `curl --parallel --parallel-max 8` fetching the same blobs with the same delay;
#   2. a cycle with a full sync answer and nothing to do: the agent's CPU time (utime + stime
#      of /proc/PID/stat, which also holds its answers to this script's status checks every
#      50 ms) against `find` walking the installed tree with a stat of each file;
#   3. the agent's peak memory (VmHWM) after the first sync of 1,000 liveries and of 4,000
#      (to keep the larger run short: without the delay, and the 3,000 liveries added for it
#      of 2 files each, as the service's publishing slows with every record it holds), each
#      over its own idle peak before that sync;
#   4. 20 clients each polling /api/status, /api/pools and /api/local every 100 ms during a
#      first sync of the 1,000 liveries (another agent, without the delay, so that the agent is
#      busy rather than waiting): each route's 99th percentile against its median once that
#      agent is idle, with the same liveries listed. Beside them as many clients poll the
#      development service's /admin/health, a fixed answer from another C++ server on the same
#      two cores, itself busy with the sync: its ratio is what this load does to any server here
#      and to the clients that time it.
# Goals: 1. at least 0.8 of curl's speed; 2. at most twice the walk; 3. under 64 MiB at 1,000
# and growth at most linear; 4. each p99 at most 10 times its idle median.
#
# The agent reads "download_connections": 8 from its config.json (how many blobs it fetches at
# once); an agent that does not know the setting fetches one at a time and shows it in 1.
# All data lives in a temporary folder removed at the end, with every process started here.
#
# usage: bench/scale.sh [BUILD_DIR]   (default: build/linux-release)
# Environment: SCALE_LIVERIES (1000), SCALE_FILES (10), SCALE_BIG_LIVERIES (4000),
# SCALE_BIG_FILES (2 files in each livery added for the larger run),
# SCALE_DELAY_MS (50), SCALE_CLIENTS (20 per route), SCALE_CYCLES (5 idle cycles and walks),
# SCALE_IDLE_SECONDS (5), SCALE_KEEP (keep the data folder).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=scale.sh
source "$here/bench/common.sh"
build_dir=${1:-$here/build/linux-release}
agent_bin=$build_dir/src/app/crv-agent
service=$build_dir/tools/devservice/crv-devservice
helper=$here/bench/scale_helper.py
n=${SCALE_LIVERIES:-1000}
files=${SCALE_FILES:-10}
big=${SCALE_BIG_LIVERIES:-4000}
big_files=${SCALE_BIG_FILES:-2}
delay=${SCALE_DELAY_MS:-50}
clients=${SCALE_CLIENTS:-20}
cycles=${SCALE_CYCLES:-5}
idle_seconds=${SCALE_IDLE_SECONDS:-5}
routes=(/api/status /api/pools /api/local)
bench_need "$agent_bin" "$service" -- curl find diff /usr/bin/python3 /usr/bin/time
[ "$big" -gt "$n" ] || { echo "$name: SCALE_BIG_LIVERIES must exceed SCALE_LIVERIES" >&2; exit 2; }

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-scale-bench.XXXXXX")
declare -A apid aport checked
poll_pids=()
cleanup() {
  local a p
  touch "$data/poll.stop"
  for p in "${poll_pids[@]}"; do wait "$p" 2>/dev/null || true; done
  for a in "${!apid[@]}"; do
    [ -n "${apid[$a]}" ] || continue
    kill -INT "${apid[$a]}" 2>/dev/null || true
    wait "${apid[$a]}" 2>/dev/null || true
  done
  devservice_stop
  [ -n "${SCALE_KEEP:-}" ] || rm -rf "$data"
}
trap cleanup EXIT

# wait_for WHAT SECONDS COMMAND...: runs COMMAND every 50 ms until it succeeds; stops the
# benchmark when SECONDS pass first.
wait_for() {
  local what=$1 limit=$2 t0
  shift 2
  t0=$(now)
  until "$@"; do
    if [ $(( ($(now) - t0) / 1000000000 )) -ge "$limit" ]; then
      echo "$name: timed out after ${limit}s waiting for $what" >&2
      exit 1
    fi
    sleep 0.05
  done
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The control page of agent A: GET PATH, and POST PATH with the page's own guard header.
page() { curl -sf "http://127.0.0.1:${aport[$1]}$2"; }
page_post() {
  curl -sf -X POST -H 'X-Requested-With: crv-agent' -H 'Content-Type: application/json' \
    --data '{}' "http://127.0.0.1:${aport[$1]}$2"
}
# field NAME JSON: the first member NAME of a compact JSON text (the page's status lists its
# plain members before its lists).
field() { grep -o "\"$1\":[^,}]*" <<<"$2" | head -n 1 | cut -d: -f2- | tr -d '"'; }
status() { page "$1" /api/status; }

answers() { page "$1" /api/status >/dev/null 2>&1; }
linked() { [ "$(field linked "$(page_post "$1" /api/link/status)")" = true ]; }
# idle A [LAST]: agent A is between cycles and has ended one since the one that ended at LAST.
idle() {
  local s; s=$(status "$1")
  [ "$(field running "$s")" = false ] && [[ "$(field last_sync "$s")" != 0001* ]] &&
    [ "$(field last_sync "$s")" != "${2:-}" ]
}
# done_with A COUNT: agent A is between cycles with COUNT liveries installed.
done_with() {
  local s; s=$(status "$1")
  [ "$(field running "$s")" = false ] && [ "$(field installed "$s")" = "$2" ]
}

# agent_start A: starts agent A in its folder $data/A and waits for its page.
agent_start() {
  local d=$data/$1
  CRV_AGENT_DIR=$d/agent CRV_SAVED_GAMES="$d/Saved Games" XDG_DATA_HOME=$d/data-home \
    "$agent_bin" -console >>"$d/agent.out" 2>&1 &
  apid[$1]=$!
  wait_for "the control page of agent $1" 30 answers "$1"
}
agent_stop() {
  kill -INT "${apid[$1]}"
  wait "${apid[$1]}" || { echo "$name: agent $1 did not end in order:" >&2; tail -n 20 "$data/$1/agent.out" >&2; exit 1; }
  apid[$1]=
}
# agent_link A: makes agent A with a Saved Games folder holding an empty DCS folder, links it
# to the bench account through its page as a user would, lets it end its first cycle and stops
# it. Its settings then gain the download connections, which linking does not keep.
agent_link() {
  local d=$data/$1 code
  mkdir -p "$d/agent" "$d/Saved Games/DCS" "$d/data-home"
  aport[$1]=$(free_port)
  printf '{"server_url": "%s", "ui_port": %d, "poll_minutes": 1440}' "$url" "${aport[$1]}" >"$d/agent/config.json"
  agent_start "$1"
  # The agent asks about its code at once; held back a second, that question sees the approval.
  devservice_admin POST /admin/faults '{"kind":"delay","delay_ms":1000,"path_prefix":"/api/v1/agent/link/poll"}' >/dev/null
  code=$(field code "$(page_post "$1" /api/link/start)")
  devservice_admin POST /admin/links/approve "{\"code\":\"$code\",\"account_id\":$account}" >/dev/null
  wait_for "agent $1 to link" 30 linked "$1"
  wait_for "the first cycle of agent $1" 60 idle "$1"
  agent_stop "$1"
  /usr/bin/python3 - "$d/agent/config.json" <<'EOF'
import json, sys
with open(sys.argv[1]) as f:
    c = json.load(f)
c["download_connections"] = 8
with open(sys.argv[1], "w") as f:
    json.dump(c, f)
EOF
}

hwm_kib() { awk '/^VmHWM:/ { print $2 }' "/proc/${apid[$1]}/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/${apid[$1]}/stat"; }
tick=$(getconf CLK_TCK)

# first_sync A COUNT: starts agent A, reads its idle peak memory into base_kib, asks for a
# cycle and waits until COUNT liveries are installed; sets sync_s and hwm_kib_after.
first_sync() {
  agent_start "$1"
  base_kib=$(hwm_kib "$1")
  local t0; t0=$(now)
  page_post "$1" /api/sync >/dev/null
  wait_for "agent $1 to install $2 liveries" 3600 done_with "$1" "$2"
  sync_s=$(seconds "$t0" "$(now)")
  hwm_kib_after=$(hwm_kib "$1")
}

# check_tree A COUNT FILES: agent A's Liveries folder holds the COUNT liveries published, with
# FILES files in all and their contents, and nothing else but the agent's own records.
check_tree() {
  local tree="$data/$1/Saved Games/DCS/Liveries" got_l got_f
  got_l=$(find "$tree" -mindepth 2 -maxdepth 2 -type d | wc -l)
  got_f=$(find "$tree" -type f ! -name '.crv*' | wc -l)
  checked[$1]="$got_l livery folders, $got_f files installed (want $2 and $3)"
  echo "  agent $1: ${checked[$1]}"
  [ "$got_l" = "$2" ] && [ "$got_f" = "$3" ] &&
    diff -rq -x '.crv*' "$data/source" "$tree" >/dev/null ||
    { echo "$name: agent $1 did not install the pool as published" >&2; exit 1; }
}

devservice_start "$service" "$data/service.log" --data "$data/service" || exit 1
url=$devservice_url
bench_account

echo "linking three agents ..."
for a in A B C; do agent_link "$a"; done

echo "making and publishing $n liveries of $files files ..."
t0=$(now)
/usr/bin/python3 "$helper" publish "$url" "$pool" "$account" "$data/source" 0 "$n" "$files" "$data/curl.cfg" "$data/curl"
echo "  in $(seconds "$t0" "$(now)" 1)s"

echo "1. first sync with ${delay} ms per request: curl, then agent A ..."
devservice_admin POST /admin/faults "{\"kind\":\"delay\",\"delay_ms\":$delay,\"count\":-1}" >/dev/null
mkdir -p "$data/curl"
t0=$(now)
curl -sf --no-progress-meter --parallel --parallel-max 8 -H "Authorization: Bearer $token" -K "$data/curl.cfg"
curl_s=$(seconds "$t0" "$(now)")
got=$(find "$data/curl" -type f | wc -l)
[ "$got" = $(( n * files )) ] || { echo "$name: curl fetched $got blobs, want $(( n * files ))" >&2; exit 1; }
first_sync A "$n"
agent_s=$sync_s base_a=$base_kib hwm_a=$hwm_kib_after
devservice_admin DELETE /admin/faults >/dev/null
check_tree A "$n" $((n * files))

echo "2. $cycles cycles with a full answer and nothing to do, against $cycles walks ..."
devservice_admin DELETE /admin/requests >/dev/null
c0=$(cpu_ticks A)
for i in $(seq 1 "$cycles"); do
  # A new announced agent version changes the answer, so the service sends it whole.
  devservice_admin POST /admin/settings "{\"latest_agent\":\"0.0.$i\"}" >/dev/null
  last=$(field last_sync "$(status A)")
  page_post A /api/sync >/dev/null
  wait_for "an idle cycle of agent A" 120 idle A "$last"
done
c1=$(cpu_ticks A)
full=$(devservice_admin GET '/admin/requests?path_prefix=/api/v1/agent/sync' | grep -o '"status": *200' | wc -l)
[ "$full" -ge "$cycles" ] || { echo "$name: only $full of $cycles sync answers were full" >&2; exit 1; }
tree="$data/A/Saved Games/DCS/Liveries"
# The walks' CPU time from a shell's count of its ended children (`times`, in milliseconds; its
# second line, written by the shell that ran the walks itself and not by a fork of it).
(
  for i in $(seq 1 "$cycles"); do find "$tree" -printf '%s %T@\n' >/dev/null; done
  times >"$data/walk.times"
)
walk_cpu=$(tail -n 1 "$data/walk.times" | awk '{ split($1 " " $2, t, /[ms ]/); printf "%.3f", t[1] * 60 + t[2] + t[4] * 60 + t[5] }')
idle_cpu=$(awk -v t=$((c1 - c0)) -v hz="$tick" 'BEGIN { printf "%.2f", t / hz }')
agent_stop A

echo "4. first sync of agent B with $clients clients per route polling its page ..."
rm -f "$data/poll.stop"
echo sync >"$data/poll.stop.phase"
agent_start B
for r in "${routes[@]}"; do
  /usr/bin/python3 "$helper" poll "http://127.0.0.1:${aport[B]}" "$r" "$clients" 100 "$data/poll${r//\//_}.txt" "$data/poll.stop" &
  poll_pids+=($!)
done
/usr/bin/python3 "$helper" poll "$url" /admin/health "$clients" 100 "$data/poll_peer.txt" "$data/poll.stop" &
poll_pids+=($!)
t0=$(now)
page_post B /api/sync >/dev/null
wait_for "agent B to install $n liveries" 3600 done_with B "$n"
poll_sync_s=$(seconds "$t0" "$(now)" 1)
echo idle >"$data/poll.stop.phase"
sleep "$idle_seconds"  # the idle sample: the clients go on at their own beat for this long
touch "$data/poll.stop"
for p in "${poll_pids[@]}"; do wait "$p"; done
poll_pids=()
agent_stop B
check_tree B "$n" $((n * files))

echo "3. first sync of $big liveries by agent C, without the delay ..."
echo "  publishing $((big - n)) more liveries of $big_files files ..."
/usr/bin/python3 "$helper" publish "$url" "$pool" "$account" "$data/source" "$n" $((big - n)) "$big_files" "$data/curl-big.cfg" "$data/curl"
first_sync C "$big"
big_s=$sync_s base_c=$base_kib hwm_c=$hwm_kib_after
agent_stop C
check_tree C "$big" $((n * files + (big - n) * big_files))

verdict() { awk "BEGIN { print ($1) ? \"met\" : \"NOT met\" }"; }
ratio=$(awk -v a="$agent_s" -v c="$curl_s" 'BEGIN { printf "%.2f", c / a }')
idle_ratio=$(awk -v a="$idle_cpu" -v w="$walk_cpu" 'BEGIN { printf "%.2f", (w > 0 ? a / w : 99) }')
grow_a=$((hwm_a - base_a)) grow_c=$((hwm_c - base_c))
grow_ratio=$(awk -v a="$grow_a" -v c="$grow_c" 'BEGIN { printf "%.2f", (a > 0 ? c / a : 99) }')
scale_ratio=$(awk -v n="$n" -v b="$big" 'BEGIN { printf "%.2f", b / n }')
mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

echo
echo "1. first sync of $n liveries, $((n * files)) files, ${delay} ms added per request:"
echo "  agent A       ${agent_s}s (from \"sync now\" to every livery installed and the cycle over)"
echo "  curl -Z 8     ${curl_s}s"
echo "  agent A: ${checked[A]}, contents as published"
echo "  goal: agent at least 0.8 of curl's speed: ratio $ratio: $(verdict "$ratio >= 0.8")"
echo "2. a cycle with a full answer and nothing to do ($cycles of each, CPU time):"
echo "  agent A       ${idle_cpu}s"
echo "  find walk     ${walk_cpu}s"
echo "  goal: at most 2 times the walk: ratio $idle_ratio: $(verdict "$idle_ratio <= 2")"
echo "3. peak memory (VmHWM), idle before the first sync and after it:"
echo "  $n liveries    $(mib "$base_a") -> $(mib "$hwm_a") (growth $(mib "$grow_a"), with the delay)"
echo "  $big liveries    $(mib "$base_c") -> $(mib "$hwm_c") (growth $(mib "$grow_c"), no delay, ${big_s}s; $((n * files + (big - n) * big_files)) files)"
echo "  agent C: ${checked[C]}, contents as published"
echo "  goal: under 64 MiB at $n: $(verdict "$hwm_a < 65536")"
echo "  goal: growth at most linear: $grow_ratio times for $scale_ratio times the liveries: $(verdict "$grow_ratio <= $scale_ratio")"
echo "4. the page under $clients clients per route every 100 ms, during agent B's first sync (${poll_sync_s}s, no delay):"
echo "  agent B: ${checked[B]}, contents as published"
for r in "${routes[@]}" peer; do
  out=$data/poll${r//\//_}.txt
  [ "$r" = peer ] && out=$data/poll_peer.txt r="peer /admin/health"
  s=$(/usr/bin/python3 "$helper" stats "$out" sync)
  i=$(/usr/bin/python3 "$helper" stats "$out" idle)
  p99=$(value p99 "$(tr ' ' '\n' <<<"$s")")
  med=$(value median "$(tr ' ' '\n' <<<"$i")")
  errors=$(( $(value errors "$(tr ' ' '\n' <<<"$s")") + $(value errors "$(tr ' ' '\n' <<<"$i")") ))
  r_ratio=$(awk -v p="$p99" -v m="$med" 'BEGIN { printf "%.1f", p / m }')
  printf '  %-12s sync p99 %s ms (%s answers), idle median %s ms (%s answers), %s errors\n' \
    "$r" "$p99" "$(value count "$(tr ' ' '\n' <<<"$s")")" "$med" "$(value count "$(tr ' ' '\n' <<<"$i")")" "$errors"
  if [[ "$r" == peer* ]]; then
    echo "  peer: the same load on a fixed answer from the service: ratio $r_ratio"
  else
    echo "  goal: $r p99 at most 10 times the idle median: ratio $r_ratio: $(verdict "$r_ratio <= 10 && $errors == 0")"
  fi
done
