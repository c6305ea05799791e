# What the benchmarks that run against the development service share: source this file after
# setting `name` (the script's name in messages); it sources scripts/devservice.sh.

source "$(dirname "${BASH_SOURCE[0]}")/../scripts/devservice.sh"

# bench_need FILE... -- TOOL...: stops the benchmark when a built program or a tool is missing.
bench_need() {
  local f
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    [ -x "$1" ] || { echo "$name: $1 is missing; build the Release tree first" >&2; exit 2; }
    shift
  done
  [ $# -gt 0 ] && shift
  for f in "$@"; do
    command -v "$f" >/dev/null || { echo "$name: $f is missing (scripts/setup.sh)" >&2; exit 2; }
  done
}

# bench_account: an account that owns a new pool, and a device of it, on the running service.
# Sets account, pool and token.
bench_account() {
  account=$(json_field id "$(devservice_admin POST /admin/accounts '{"name":"bench"}')")
  pool=$(json_field id "$(devservice_admin POST /admin/pools '{"name":"bench"}')")
  devservice_admin POST "/admin/pools/$pool/members" "{\"account_id\":$account,\"role\":\"owner\"}" >/dev/null
  token=$(json_field token "$(devservice_admin POST /admin/devices "{\"account_id\":$account}")")
}

value() { sed -n "s/^$1=//p" <<<"$2"; }  # the value of KEY=value in a bench program's output
now() { date +%s%N; }
# seconds T0 T1 [DECIMALS]: the time between two readings of now.
seconds() { awk -v ns="$(($2 - $1))" -v d="${3:-3}" 'BEGIN { printf "%.*f", d, ns / 1e9 }'; }
best() { sort -g | head -n 1; }
