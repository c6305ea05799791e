#!/usr/bin/env bash
# The fuzzing campaign: builds the libFuzzer targets of fuzz/ with clang under AddressSanitizer
# and UBSan (the fuzz preset) and runs each for a while, starting from its corpus in
# fuzz/corpus/<name>. New inputs go to a scratch corpus under build/fuzz/work/<name>, not into
# the repository; a crash leaves its input in build/fuzz/work/<name>/ and stops that target.
# At the end it prints, per target, the executions, the coverage and whether it found anything.
#
# usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (default: 600 seconds, every target)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-600}
shift || true

scripts/setup.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${CRV_JOBS:-2}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" _fuzz.cpp)"); done
fi

status=0
summary=()
for t in "${targets[@]}"; do
  work=build/fuzz/work/$t
  mkdir -p "$work/corpus"
  echo "== $t: $seconds s"
  set +e
  # stderr of the code under test is closed (-close_fd_mask=2); libFuzzer's own reports stay.
  "build/fuzz/fuzz/${t}_fuzz" "$work/corpus" "fuzz/corpus/$t" -max_total_time="$seconds" \
    -artifact_prefix="$work/" -print_final_stats=1 -close_fd_mask=2 -rss_limit_mb=4096 \
    >"$work/log.txt" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log.txt" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$work/log.txt" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$work/log.txt" | tail -1 | cut -d' ' -f2)
  found=none
  if [ "$rc" -ne 0 ]; then
    found="exit $rc, see $work/log.txt and $(ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* 2>/dev/null | head -1)"
    status=1
  fi
  summary+=("$t: ${execs:-?} executions, coverage ${cov:-?} edges / ${ft:-?} features, finding: $found")
done
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
