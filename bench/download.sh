#!/usr/bin/env bash
# Blob transfer of the service client against curl, measured in one run on one machine over
# loopback with the development service:
#   - download of a 1 GiB blob with DownloadBlob against `curl -o` of the same URL;
#   - upload of a 1 GiB blob in 50 MiB chunks with PutChunk against curl sending the same
#     chunks (pre-cut files, read from the page cache by both);
# goal: at least 0.9 of curl's throughput each way, with the client's peak memory growing by
# less than 64 MiB during a transfer (the upload's one 50 MiB chunk buffer is expected).
# Each transfer runs three times, alternating with its peer; the best run of each counts. All
# data lives in a temporary folder that is removed at the end.
#
# usage: bench/download.sh [BUILD_DIR]   (default: build/linux-release; a Release build with
#                                         the tools, which holds bench/ and tools/devservice/)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=download.sh
source "$here/bench/common.sh"
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/download_bench
service=$build_dir/tools/devservice/crv-devservice
bytes=${DOWNLOAD_BENCH_BYTES:-1073741824}
chunk=52428800
runs=3
bench_need "$bench" "$service" -- curl sha256sum split /usr/bin/time

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-download-bench.XXXXXX")
trap 'devservice_stop; rm -rf "$data"' EXIT

devservice_start "$service" "$data/service.log" --data "$data/service" || exit 1
url=$devservice_url

echo "making $((bytes / 1048576)) MiB blobs in $data ..."
mkdir -p "$data/livery/textures" "$data/chunks"
printf 'livery = {}\nname = "download bench"\n' >"$data/livery/description.lua"
head -c "$bytes" /dev/urandom >"$data/livery/textures/big.dds"
head -c "$bytes" /dev/urandom >"$data/upload.dds"
printf 'livery = {}\nname = "upload bench"\n' >"$data/upload-description.lua"
down_hash=$(sha256sum "$data/livery/textures/big.dds" | cut -d' ' -f1)
up_hash=$(sha256sum "$data/upload.dds" | cut -d' ' -f1)
split -b "$chunk" -d -a 3 "$data/upload.dds" "$data/chunks/c"
nchunks=$(ls "$data/chunks" | wc -l)

bench_account
echo "publishing the download blob ..."
devservice_admin POST /admin/liveries/publish "{\"pool_id\":$pool,\"account_id\":$account,\"aircraft_folder\":\"A-10CII\",\"livery_name\":\"Bench\",\"folder\":\"$data/livery\"}" >/dev/null
blob_url="$url/api/v1/agent/blobs/$down_hash"
files_json="[{\"path\":\"description.lua\",\"hash\":\"$(sha256sum "$data/upload-description.lua" | cut -d' ' -f1)\",\"size\":$(stat -c %s "$data/upload-description.lua")},{\"path\":\"textures/big.dds\",\"hash\":\"$up_hash\",\"size\":$bytes}]"

peak_kib() { sed -n 's/.*Maximum resident set size (kbytes): //p' "$1"; }

client_down=() client_up=() curl_down=() curl_up=() client_down_mem=0 client_up_mem=0
curl_down_kib=0 curl_up_kib=0
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs ..."
  out=$(/usr/bin/time -v -o "$data/time" "$bench" download "$url" "$token" "$down_hash" "$bytes" "$data/down.client")
  cmp -s "$data/down.client" "$data/livery/textures/big.dds" || { echo "download.sh: client download differs" >&2; exit 1; }
  client_down+=("$(value download_seconds "$out")")
  g=$(value download_rss_growth_kib "$out"); [ "$g" -gt "$client_down_mem" ] && client_down_mem=$g
  rm -f "$data/down.client"

  rm -f "$data/down.curl"
  t0=$(now)
  /usr/bin/time -v -o "$data/time" curl -sf -H "Authorization: Bearer $token" -o "$data/down.curl" "$blob_url"
  t1=$(now)
  curl_down+=("$(seconds "$t0" "$t1")")
  k=$(peak_kib "$data/time"); [ "$k" -gt "$curl_down_kib" ] && curl_down_kib=$k
  cmp -s "$data/down.curl" "$data/livery/textures/big.dds" || { echo "download.sh: curl download differs" >&2; exit 1; }
  rm -f "$data/down.curl"

  out=$("$bench" upload "$url" "$token" "$pool" "$data/upload.dds" "$up_hash" "$data/upload-description.lua")
  client_up+=("$(value upload_seconds "$out")")
  g=$(value upload_rss_growth_kib "$out"); [ "$g" -gt "$client_up_mem" ] && client_up_mem=$g

  opened=$(curl -sf -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "{\"pool_id\":$pool,\"aircraft_folder\":\"A-10CII\",\"livery_name\":\"Bench upload\",\"files\":$files_json}" \
    "$url/api/v1/agent/uploads")
  session=$(json_field session_id "$opened")
  t0=$(now)
  i=0
  for c in "$data"/chunks/c*; do
    /usr/bin/time -v -o "$data/time" curl -sf -X PUT -H "Authorization: Bearer $token" \
      -H 'Content-Type: application/octet-stream' -H "X-Chunk-Total: $nchunks" -H 'Expect:' \
      --data-binary "@$c" "$url/api/v1/agent/uploads/$session/blobs/$up_hash/chunks/$i" >/dev/null
    k=$(peak_kib "$data/time"); [ "$k" -gt "$curl_up_kib" ] && curl_up_kib=$k
    i=$((i + 1))
  done
  t1=$(now)
  curl_up+=("$(seconds "$t0" "$t1")")
  curl -sf -X DELETE -H "Authorization: Bearer $token" "$url/api/v1/agent/uploads/$session" >/dev/null
done

cd_s=$(printf '%s\n' "${client_down[@]}" | best)
ku_s=$(printf '%s\n' "${curl_down[@]}" | best)
cu_s=$(printf '%s\n' "${client_up[@]}" | best)
kk_s=$(printf '%s\n' "${curl_up[@]}" | best)
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 / s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }  # throughput ratio a vs b
verdict() { awk -v r="$1" -v m="$2" 'BEGIN { print (r >= 0.9 && m < 65536) ? "met" : "MISSED" }'; }

down_ratio=$(ratio "$cd_s" "$ku_s")
up_ratio=$(ratio "$cu_s" "$kk_s")
echo
echo "download of $((bytes / 1048576)) MiB (best of $runs):"
echo "  DownloadBlob  ${cd_s}s  $(mibps "$cd_s")  peak memory growth $((client_down_mem / 1024)) MiB"
echo "  curl -o       ${ku_s}s  $(mibps "$ku_s")  peak resident $((curl_down_kib / 1024)) MiB"
echo "  ratio to curl $down_ratio (goal >= 0.9, growth < 64 MiB): $(verdict "$down_ratio" "$client_down_mem")"
echo "upload in $nchunks chunks of 50 MiB (best of $runs):"
echo "  PutChunk      ${cu_s}s  $(mibps "$cu_s")  peak memory growth $((client_up_mem / 1024)) MiB"
echo "  curl PUT      ${kk_s}s  $(mibps "$kk_s")  peak resident $((curl_up_kib / 1024)) MiB"
echo "  ratio to curl $up_ratio (goal >= 0.9, growth < 64 MiB): $(verdict "$up_ratio" "$client_up_mem")"
