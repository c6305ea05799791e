#!/usr/bin/env bash
# Installing a livery version against curl, measured in one run on one machine over loopback
# with the development service:
#   - install of a version of about 1 GiB in about 300 files with the engine's own steps (file
#     list, fetch and verify into staging, place, marker, managed record, report) against one
#     curl process fetching the same blobs into a folder;
#   - the next reconcile of the installed livery, with nothing to do, against `find` walking the
#     installed tree.
# The install fetches on INSTALL_BENCH_CONNECTIONS connections at once (default 4, as the
# agent does), and curl then with as many (--parallel).
# Goals: at least 0.8 of curl's throughput with peak memory growth under 64 MiB; the idle
# reconcile at most twice the walk. The processor time per GiB of the install, curl and the
# service is printed too: on a machine with two cores the three share them. Each measurement runs three times, alternating with its
# peer; the best run of each counts. All data lives in a temporary folder removed at the end.
#
# usage: bench/install.sh [BUILD_DIR]   (default: build/linux-release)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=install.sh
source "$here/bench/common.sh"
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/install_bench
service=$build_dir/tools/devservice/crv-devservice
files=${INSTALL_BENCH_FILES:-300}
total=${INSTALL_BENCH_BYTES:-1073741824}
runs=3
connections=${INSTALL_BENCH_CONNECTIONS:-4}
parallel=()
[ "$connections" -gt 1 ] && parallel=(--parallel --parallel-max "$connections" --no-progress-meter)
bench_need "$bench" "$service" -- curl sha256sum find /usr/bin/time

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-install-bench.XXXXXX")
trap 'devservice_stop; rm -rf "$data"' EXIT
[ -n "${INSTALL_BENCH_KEEP:-}" ] && trap - EXIT

devservice_start "$service" "$data/service.log" --data "$data/service" || exit 1
url=$devservice_url

echo "making a livery of $((total / 1048576)) MiB in $files files in $data ..."
mkdir -p "$data/livery/textures"
printf 'livery = {}\nname = "install bench"\n' >"$data/livery/description.lua"
# Sizes from small to large, as real liveries have them: file i gets a share that grows with i.
weights=$(( files * (files + 1) / 2 ))
for i in $(seq 1 $((files - 1))); do
  head -c $(( total / weights * i )) /dev/urandom >"$data/livery/textures/t$i.dds"
done
bytes=$(du -sb "$data/livery" | cut -f1)

bench_account
echo "publishing ..."
livery=$(json_field livery_id "$(devservice_admin POST /admin/liveries/publish "{\"pool_id\":$pool,\"account_id\":$account,\"aircraft_folder\":\"A-10CII\",\"livery_name\":\"Bench\",\"folder\":\"$data/livery\"}")")

# One curl process fetches every blob, on as many connections as the install.
: >"$data/curl.cfg"
for f in "$data"/livery/description.lua "$data"/livery/textures/*; do
  h=$(sha256sum "$f" | cut -d' ' -f1)
  printf 'url = "%s/api/v1/agent/blobs/%s"\noutput = "%s/curl/%s"\n' "$url" "$h" "$data" "$h" >>"$data/curl.cfg"
done

installs=() curls=() idles=() walks=() growth=0
# cpu_of PID: the processor seconds a running process has used so far.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat"; }
# The processor seconds of the last run of each, from /usr/bin/time and the service's counters.
i_cpu=0 c_cpu=0 si_cpu=0 sc_cpu=0
for run in $(seq 1 "$runs"); do
  echo "run $run of $runs ..."
  rm -rf "$data/work"
  s0=$(cpu_of "$devservice_pid")
  out=$(/usr/bin/time -f '%U %S' -o "$data/time" "$bench" "$url" "$token" "$livery" "$data/work" "$connections")
  s1=$(cpu_of "$devservice_pid")
  i_cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$data/time") si_cpu=$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", b - a }')
  installs+=("$(value install_seconds "$out")")
  idles+=("$(value idle_seconds "$out")")
  g=$(value install_rss_growth_kib "$out"); [ "$g" -gt "$growth" ] && growth=$g
  got=$(du -sb --exclude=.crv.json "$data/work/Saved Games/DCS/Liveries/A-10CII/Bench" | cut -f1)
  [ "$got" = "$bytes" ] || { echo "install.sh: installed $got bytes, want $bytes" >&2; exit 1; }

  tree="$data/work/Saved Games/DCS/Liveries/A-10CII/Bench"
  t0=$(now); find "$tree" -printf '' ; t1=$(now)
  walks+=("$(seconds "$t0" "$t1" 6)")

  rm -rf "$data/curl"; mkdir -p "$data/curl"
  s0=$(cpu_of "$devservice_pid")
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$data/time" curl -sf "${parallel[@]}" -H "Authorization: Bearer $token" -K "$data/curl.cfg"
  t1=$(now)
  s1=$(cpu_of "$devservice_pid")
  c_cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$data/time") sc_cpu=$(awk -v a="$s0" -v b="$s1" 'BEGIN { printf "%.2f", b - a }')
  curls+=("$(seconds "$t0" "$t1")")
done

i_s=$(printf '%s\n' "${installs[@]}" | best)
c_s=$(printf '%s\n' "${curls[@]}" | best)
id_s=$(printf '%s\n' "${idles[@]}" | best)
w_s=$(printf '%s\n' "${walks[@]}" | best)
ratio=$(awk -v a="$i_s" -v b="$c_s" 'BEGIN { printf "%.2f", b / a }')
idle_ratio=$(awk -v a="$id_s" -v b="$w_s" 'BEGIN { printf "%.2f", a / b }')
mibps() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.0f MiB/s", b / 1048576 / s }'; }
echo
per_gib() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.2f s/GiB", s / (b / 1073741824) }'; }
echo "install of $((bytes / 1048576)) MiB in $files files on $connections connection(s) (best of $runs):"
echo "  install       ${i_s}s  $(mibps "$i_s")  peak memory growth $((growth / 1024)) MiB"
echo "  curl          ${c_s}s  $(mibps "$c_s")"
echo "  ratio to curl $ratio (goal >= 0.8, growth < 64 MiB): $(awk -v r="$ratio" -v m="$growth" 'BEGIN { print (r >= 0.8 && m < 65536) ? "met" : "MISSED" }')"
echo "  processor time of the last run: install $(per_gib "$i_cpu") (service $(per_gib "$si_cpu")), curl $(per_gib "$c_cpu") (service $(per_gib "$sc_cpu"))"
echo "next reconcile with nothing to do (best of $runs x 5):"
echo "  reconcile     ${id_s}s"
echo "  find walk     ${w_s}s"
echo "  ratio to find $idle_ratio (goal <= 2): $(awk -v r="$idle_ratio" 'BEGIN { print (r <= 2) ? "met" : "MISSED" }')"
