#!/usr/bin/env bash
# Hostile request bodies against their peers, measured in one run on one machine:
#   - ParseJson of an object of 10,000 and 70,000 keys against an array of the same byte size
#     (the linear peer); goal: the ratio object/array stays flat from 10,000 to 70,000 keys;
#     the JSON library's own ordered parse (the quadratic one the agent used before) is shown
#     beside it;
#   - the agent answering a POST of the 70,000-key body (about 1 MB) to "/api/share" against
#     the same agent answering a POST of a body of the same size that is one JSON string;
#     goal: well under a second, and a ratio near 1.
# usage: bench/hostile_body.sh [BUILD_DIR]   (default: build/linux-release; a Release build)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/json_bench
agent=$build_dir/src/app/crv-agent
for exe in "$bench" "$agent"; do
  [ -x "$exe" ] || { echo "hostile_body.sh: $exe is missing; build the Release tree first" >&2; exit 2; }
done
command -v curl >/dev/null || { echo "hostile_body.sh: curl is missing (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/crv-hostile-bench.XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill -INT "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
value() { sed -n "s/^$1=//p" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== ParseJson"
figures=$("$bench" 10000 70000)
echo "$figures"
for n in 10000 70000; do
  echo "keys $n: object $(value "object_$n" "$figures") s, array of the same size $(value "array_$n" "$figures") s," \
       "ratio $(ratio "$(value "object_$n" "$figures")" "$(value "array_$n" "$figures")");" \
       "the library's ordered parse $(value "library_$n" "$figures") s"
done

echo "== the agent answering 1 MB bodies on /api/share"
port=$(( 20000 + RANDOM % 20000 ))
printf '{"server_url": "http://127.0.0.1:9", "ui_port": %d}' "$port" >"$work/config.json"
CRV_AGENT_DIR=$work CRV_SAVED_GAMES=$work/sg "$agent" -console >"$work/agent.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/status" && break
  sleep 0.1
done
awk 'BEGIN { printf "{"; for (i = 0; i < 70000; i++) printf "%s\"k%d\":%d", (i ? "," : ""), i, i; printf "}" }' >"$work/keys.json"
size=$(stat -c %s "$work/keys.json")
awk -v n="$size" 'BEGIN { printf "\""; for (i = 2; i < n; i++) printf "a"; printf "\"" }' >"$work/string.json"
post() {  # post FILE: prints the best total time of 5 posts
  local best=""
  for _ in 1 2 3 4 5; do
    t=$(curl -s -o /dev/null -w '%{time_total}' -H 'X-Requested-With: crv-agent' -H 'Expect:' \
          --data-binary "@$1" "http://127.0.0.1:$port/api/share")
    best=$(awk -v a="$t" -v b="${best:-$t}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}
keys=$(post "$work/keys.json")
string=$(post "$work/string.json")
echo "70,000 keys ($size bytes): answered in $keys s; one string of the same size: $string s; ratio $(ratio "$keys" "$string")"
