#!/usr/bin/env bash
# Publishing a new livery of 1 GiB (a description and one 1 GiB texture) end to end with the
# agent's publishing step, against curl sending the same chunks, in one run on one machine over
# loopback with the development service:
#   - the agent: publish_bench, one publishing pass with a fresh state: the folder's manifest
#     with every file hashed, the session, 50 MiB chunks read from the file, completes, commit;
#   - the peer: curl opening the same session, sending the same chunks (pre-cut files), then
#     completing and committing, with the hashes given (its hashing is not counted; the time
#     sha256sum takes is shown for comparison).
# Each publishes into a service started afresh with an empty store, so every blob is sent.
# goal: at least 0.85 of curl's speed (curl's time / the agent's time), with the agent's peak
# memory growing by less than 64 MiB beyond its one 50 MiB chunk buffer. Each side runs three
# times, alternating; the best run counts. All data lives in a temporary folder removed at the
# end.
#
# usage: bench/publish.sh [BUILD_DIR]   (default: build/linux-release; a Release build with
#                                        the tools, which holds bench/ and tools/devservice/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/publish_bench
service=$build_dir/tools/devservice/crv-devservice
bytes=${PUBLISH_BENCH_BYTES:-1073741824}
chunk=52428800
runs=3
for exe in "$bench" "$service"; do
  [ -x "$exe" ] || { echo "publish.sh: $exe is missing; build the Release tree first" >&2; exit 2; }
done
for tool in curl sha256sum split; do
  command -v "$tool" >/dev/null || { echo "publish.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-publish-bench.XXXXXX")
pid=""
stop_service() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  pid=""
  rm -rf "$data/service"
}
trap 'stop_service; rm -rf "$data"' EXIT

url="" token="" pool=""
admin() {  # admin METHOD PATH [JSON]
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$url$2"
}
field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2"; }
# A service with an empty store, an account in a pool and a device of it.
start_service() {
  stop_service
  "$service" --listen 127.0.0.1:0 --data "$data/service" >"$data/service.log" 2>&1 &
  pid=$!
  url=""
  for _ in $(seq 1 100); do
    url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$data/service.log" | head -n 1)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "publish.sh: the development service did not start" >&2; cat "$data/service.log" >&2; exit 1; }
  local account
  account=$(field id "$(admin POST /admin/accounts '{"name":"bench"}')")
  pool=$(field id "$(admin POST /admin/pools '{"name":"bench"}')")
  admin POST "/admin/pools/$pool/members" "{\"account_id\":$account,\"role\":\"owner\"}" >/dev/null
  token=$(field token "$(admin POST /admin/devices "{\"account_id\":$account}")")
}

echo "making a $((bytes / 1048576)) MiB livery in $data ..."
livery=$data/Liveries/A-10CII/Bench
mkdir -p "$livery/textures" "$data/chunks"
printf 'livery = {}\nname = "publish bench"\n' >"$livery/description.lua"
head -c "$bytes" /dev/urandom >"$livery/textures/big.dds"
t0=$(date +%s%N)
big_hash=$(sha256sum "$livery/textures/big.dds" | cut -d' ' -f1)
t1=$(date +%s%N)
sha_s=$(awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.3f", ns / 1e9 }')
desc_hash=$(sha256sum "$livery/description.lua" | cut -d' ' -f1)
desc_size=$(stat -c %s "$livery/description.lua")
split -b "$chunk" -d -a 3 "$livery/textures/big.dds" "$data/chunks/c"
nchunks=$(ls "$data/chunks" | wc -l)
files_json="[{\"path\":\"description.lua\",\"hash\":\"$desc_hash\",\"size\":$desc_size},{\"path\":\"textures/big.dds\",\"hash\":\"$big_hash\",\"size\":$bytes}]"

value() { sed -n "s/^$1=//p" <<<"$2"; }
now() { date +%s%N; }
best() { sort -g | head -n 1; }

agent=() peer=() agent_mem=0
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs ..."
  start_service
  rm -rf "$data/agent" && mkdir -p "$data/agent"
  out=$("$bench" "$url" "$token" "$pool" "$livery" "$data/agent")
  agent+=("$(value publish_seconds "$out")")
  sent=$(value publish_bytes "$out")
  [ "$sent" -eq $((bytes + desc_size)) ] || { echo "publish.sh: the agent sent $sent bytes" >&2; exit 1; }
  g=$(value publish_rss_growth_kib "$out"); [ "$g" -gt "$agent_mem" ] && agent_mem=$g

  start_service
  auth="Authorization: Bearer $token"
  t0=$(now)
  opened=$(curl -sf -H "$auth" -H 'Content-Type: application/json' \
    --data "{\"pool_id\":$pool,\"aircraft_folder\":\"A-10CII\",\"livery_name\":\"Bench\",\"files\":$files_json}" \
    "$url/api/v1/agent/uploads")
  session=$(field session_id "$opened")
  up="$url/api/v1/agent/uploads/$session/blobs"
  i=0
  for c in "$data"/chunks/c*; do
    curl -sf -X PUT -H "$auth" -H 'Content-Type: application/octet-stream' -H "X-Chunk-Total: $nchunks" \
      -H 'Expect:' --data-binary "@$c" "$up/$big_hash/chunks/$i" >/dev/null
    i=$((i + 1))
  done
  curl -sf -H "$auth" -H 'Content-Type: application/json' --data "{\"chunk_count\":$nchunks}" \
    "$up/$big_hash/complete" >/dev/null
  curl -sf -X PUT -H "$auth" -H 'Content-Type: application/octet-stream' -H 'X-Chunk-Total: 1' \
    -H 'Expect:' --data-binary "@$livery/description.lua" "$up/$desc_hash/chunks/0" >/dev/null
  curl -sf -H "$auth" -H 'Content-Type: application/json' --data '{"chunk_count":1}' \
    "$up/$desc_hash/complete" >/dev/null
  curl -sf -X POST -H "$auth" "$url/api/v1/agent/uploads/$session/commit" >/dev/null
  t1=$(now)
  peer+=("$(awk -v ns="$((t1 - t0))" 'BEGIN { printf "%.3f", ns / 1e9 }')")
done

a_s=$(printf '%s\n' "${agent[@]}" | best)
p_s=$(printf '%s\n' "${peer[@]}" | best)
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 / s }'; }
ratio=$(awk -v a="$a_s" -v p="$p_s" 'BEGIN { printf "%.2f", p / a }')
beyond=$((agent_mem / 1024 - chunk / 1048576))
verdict=$(awk -v r="$ratio" -v m="$beyond" 'BEGIN { print (r >= 0.85 && m < 64) ? "met" : "MISSED" }')
echo
echo "publishing a new $((bytes / 1048576)) MiB livery in $nchunks chunks of 50 MiB (best of $runs):"
echo "  agent (hashing included)  ${a_s}s  $(mibps "$a_s")  peak memory growth $((agent_mem / 1024)) MiB ($beyond MiB beyond the chunk buffer)"
echo "  curl (same chunks)        ${p_s}s  $(mibps "$p_s")"
echo "  (sha256sum of the texture alone: ${sha_s}s)"
echo "  ratio to curl $ratio (goal >= 0.85, growth beyond the chunk buffer < 64 MiB): $verdict"
