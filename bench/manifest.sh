#!/usr/bin/env bash
# Manifest building against its peers, measured in one run on one machine:
#   - hashing throughput of an uncached Build (one hashing thread per core) against
#     `openssl speed -evp sha256` on all cores (`-multi N`); goal: at least 0.85 of OpenSSL's
#     figure. OpenSSL on one core and a Build on one hashing thread are printed beside it for
#     reference;
#   - the same against `sha256sum` over the same files; goal: faster;
#   - a cached rebuild of the unchanged tree against a plain `find DIR -printf '%s %T@\n'`
#     walk; goal: at most twice the walk's time;
#   - encoding and decoding a file cache of 100,000 entries (to and from the state file's JSON
#     text; parsing the text is shown apart); goal: under a second each, and a time per entry
#     close to that of a cache a tenth the size (linear, not quadratic).
# The livery set (about 2 GiB in a few thousand files) is generated in a temporary folder and
# removed afterwards.
#
# usage: bench/manifest.sh [BUILD_DIR]   (default: build/linux-release; a Release build)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir=${1:-$here/build/linux-release}
bench=$build_dir/bench/manifest_bench
bytes=${MANIFEST_BENCH_BYTES:-2147483648}
[ -x "$bench" ] || { echo "manifest.sh: $bench is missing; build the Release tree first" >&2; exit 2; }
for tool in openssl sha256sum find hyperfine nproc; do
  command -v "$tool" >/dev/null || { echo "manifest.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done

data=$(mktemp -d "${TMPDIR:-/tmp}/crv-manifest-bench.XXXXXX")
trap 'rm -rf "$data"' EXIT

value() { sed -n "s/^$1=//p" <<<"$2"; }
now() { date +%s%N; }
cores=$(nproc)

echo "generating about $((bytes / 1048576)) MiB of liveries in $data ..."
generated=$("$bench" generate "$data" "$bytes" 20240501)
sync
files=$(value files "$generated")
total=$(value bytes "$generated")
echo "  $files files, $total bytes"

# Every tool reads from the page cache: one pass to fill it first.
find "$data" -type f -print0 | xargs -0 cat >/dev/null

# OpenSSL's SHA-256 speed on 1 MiB blocks in bytes per second: on one core, or, given a count,
# in that many processes at once (the sum of their speeds).
openssl_speed() {
  openssl speed ${1:+-multi "$1"} -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null |
    awk '/^sha256 / { v = $NF } END { sub(/k$/, "", v); printf "%.0f", v * 1000 }'
}
faster() { echo $(( $1 > $2 ? $1 : $2 )); }

# OpenSSL is measured right before and right after the build, and the faster of the two
# counts, so that a busy moment on the machine cannot flatter the ratio.
openssl_one_before=$(openssl_speed)
openssl_all_before=$(openssl_speed "$cores")
built=$("$bench" build "$data" 7)
openssl_all_after=$(openssl_speed "$cores")
openssl_one_after=$(openssl_speed)
openssl_one_bps=$(faster "$openssl_one_before" "$openssl_one_after")
openssl_all_bps=$(faster "$openssl_all_before" "$openssl_all_after")
build_bps=$(value hash_bytes_per_second "$built")
one_thread_bps=$(value one_thread_hash_bytes_per_second "$built")
cached_s=$(value cached_seconds "$built")

t0=$(now)
find "$data" -type f -print0 | xargs -0 sha256sum >/dev/null
t1=$(now)
sha256sum_bps=$(awk -v b="$total" -v ns="$((t1 - t0))" 'BEGIN { printf "%.0f", b / (ns / 1e9) }')

find_s=$(hyperfine -N --warmup 3 --runs 15 --export-json "$data/find.json" \
           "find $data -printf '%s %T@\n'" >/dev/null 2>&1 &&
         sed -n 's/^ *"min": *\([0-9.e+-]*\),*$/\1/p' "$data/find.json" | head -1)

codec=$("$bench" cache 100000)

mbps() { awk -v v="$1" 'BEGIN { printf "%.0f MB/s", v / 1e6 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.1f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
verdict() { awk -v r="$1" -v goal="$2" -v op="$3" 'BEGIN {
  ok = (op == ">=") ? (r >= goal) : (r <= goal); print ok ? "met" : "MISSED" }'; }
# Time per entry of the large cache against that of the small one.
per_entry() {
  awk -v l="$(value "$1" "$codec")" -v s="$(value "small_$1" "$codec")" \
      -v n="$(value entries "$codec")" -v m="$(value small_entries "$codec")" \
      'BEGIN { printf "%.2f", (l / n) / (s / m) }'
}

r_openssl_all=$(ratio "$build_bps" "$openssl_all_bps")
r_openssl_one=$(ratio "$build_bps" "$openssl_one_bps")
r_sha256sum=$(ratio "$build_bps" "$sha256sum_bps")
r_find=$(ratio "$cached_s" "$find_s")
encode_s=$(value encode_seconds "$codec")
decode_s=$(value decode_seconds "$codec")
echo
echo "Build, uncached:                $(mbps "$build_bps") over $files files"
echo "Build, uncached, 1 thread:      $(mbps "$one_thread_bps")"
echo "openssl speed, $cores processes:    $(mbps "$openssl_all_bps")"
echo "openssl speed, 1 process:       $(mbps "$openssl_one_bps")"
echo "sha256sum:                      $(mbps "$sha256sum_bps")"
echo "Build, cached:                  $(ms "$cached_s")"
echo "find -printf walk:              $(ms "$find_s")"
echo "cache of $(value entries "$codec") entries:       encode $(ms "$encode_s"), decode $(ms "$decode_s") (of which parsing the text $(ms "$(value parse_seconds "$codec")"))"
echo
echo "hashing / openssl, all cores:   $r_openssl_all  (goal >= 0.85: $(verdict "$r_openssl_all" 0.85 '>='))"
echo "hashing / openssl, one core:    $r_openssl_one"
echo "all threads / one thread:       $(ratio "$build_bps" "$one_thread_bps")"
echo "hashing / sha256sum:            $r_sha256sum  (goal > 1: $(verdict "$r_sha256sum" 1.0 '>='))"
echo "cached / find:                  $r_find  (goal <= 2: $(verdict "$r_find" 2 '<='))"
echo "cache encode:                   $(ms "$encode_s")  (goal < 1 s: $(verdict "$encode_s" 1 '<='))"
echo "cache decode:                   $(ms "$decode_s")  (goal < 1 s: $(verdict "$decode_s" 1 '<='))"
echo "per entry at 10x the entries:   encode $(per_entry encode_seconds), decode $(per_entry decode_seconds), parse $(per_entry parse_seconds)  (linear: about 1)"
