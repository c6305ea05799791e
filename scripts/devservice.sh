# Running the development service from a script: source this file.
#
# devservice_start BIN LOG [SERVICE ARGS...]
#   Starts BIN on a free loopback port with its output in LOG and waits up to 10 s for the
#   address it prints. Sets devservice_pid and devservice_url. When the service does not start,
#   shows LOG on standard error and returns 1.
# devservice_stop
#   Stops the service started last and waits for it to end; does nothing when none runs.
# devservice_admin METHOD PATH [JSON]
#   Calls the service's admin interface and prints the answer; fails on an HTTP error.
# json_field NAME JSON
#   The value of the first field NAME in a JSON text (a string without its quotes).

devservice_pid=""
devservice_url=""

devservice_start() {
  local bin=$1 log=$2
  shift 2
  "$bin" --listen 127.0.0.1:0 "$@" >"$log" 2>&1 &
  devservice_pid=$!
  devservice_url=""
  for _ in $(seq 1 100); do
    devservice_url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$log" | head -n 1)
    [ -n "$devservice_url" ] && return 0
    kill -0 "$devservice_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$(basename "$0"): the development service did not start:" >&2
  cat "$log" >&2
  return 1
}

devservice_stop() {
  if [ -n "$devservice_pid" ]; then
    kill "$devservice_pid" 2>/dev/null || true
    wait "$devservice_pid" 2>/dev/null || true
  fi
  devservice_pid=""
}

devservice_admin() {
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$devservice_url$2"
}

json_field() { sed -n "s/.*\"$1\": *\"\{0,1\}\([^\",}]*\).*/\1/p" <<<"$2"; }
