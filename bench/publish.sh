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
name=publish.sh
source "$here/bench/common.sh"
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/publish_bench
service=$build_dir/tools/devservice/crv-devservice
bytes=${PUBLISH_BENCH_BYTES:-1073741824}
chunk=52428800
runs=3
bench_need "$bench" "$service" -- curl sha256sum split

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-publish-bench.XXXXXX")
trap 'devservice_stop; rm -rf "$data"' EXIT

# A service with an empty store, an account in a pool and a device of it.
start_service() {
  devservice_stop
  rm -rf "$data/service"
  devservice_start "$service" "$data/service.log" --data "$data/service" || exit 1
  url=$devservice_url
  bench_account
}

echo "making a $((bytes / 1048576)) MiB livery in $data ..."
livery=$data/Liveries/A-10CII/Bench
mkdir -p "$livery/textures" "$data/chunks"
printf 'livery = {}\nname = "publish bench"\n' >"$livery/description.lua"
head -c "$bytes" /dev/urandom >"$livery/textures/big.dds"
t0=$(now)
big_hash=$(sha256sum "$livery/textures/big.dds" | cut -d' ' -f1)
t1=$(now)
sha_s=$(seconds "$t0" "$t1")
desc_hash=$(sha256sum "$livery/description.lua" | cut -d' ' -f1)
desc_size=$(stat -c %s "$livery/description.lua")
split -b "$chunk" -d -a 3 "$livery/textures/big.dds" "$data/chunks/c"
nchunks=$(ls "$data/chunks" | wc -l)
files_json="[{\"path\":\"description.lua\",\"hash\":\"$desc_hash\",\"size\":$desc_size},{\"path\":\"textures/big.dds\",\"hash\":\"$big_hash\",\"size\":$bytes}]"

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
  session=$(json_field session_id "$opened")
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
  peer+=("$(seconds "$t0" "$t1")")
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
