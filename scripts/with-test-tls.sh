#!/usr/bin/env bash
# with-test-tls.sh [--wine] COMMAND [ARGS...]
# Runs COMMAND against TLS servers on loopback, with certificates made for this run only:
#   CRV_TLS_TRUSTED_URL      a certificate for 127.0.0.1 issued by a throwaway test CA
#   CRV_TLS_OTHER_HOST_URL   a certificate for another host name (other.invalid), same CA
#   CRV_TLS_SELF_SIGNED_URL  a self-signed certificate for 127.0.0.1
# Each URL names a small text file, whose exact content is in CRV_TLS_PAGE. Two relays, with
# the trusted certificate, put TLS in front of plain http listeners that COMMAND itself runs, so
# that a test can answer and see what arrived over https:
#   CRV_TLS_RELAY_URL        https://127.0.0.1:PORT, relayed to 127.0.0.1:$CRV_TLS_RELAY_TO_PORT
#   CRV_TLS_OTHER_RELAY_URL  another origin (another port), relayed to
#                            127.0.0.1:$CRV_TLS_OTHER_RELAY_TO_PORT
# CRV_REQUIRE_TLS=1 tells the tests to fail, not skip, when a variable is missing.
#
# Everything runs in a private network namespace, whose loopback only this run uses: the ports
# the relays forward to are fixed, and nothing else can take one before COMMAND listens on it.
# COMMAND runs in a private mount namespace too, in which the system's CA bundle
# (/etc/ssl/certs/ca-certificates.crt, read by libcurl and by Wine's crypt32 alike) also holds
# the test CA; outside it nothing trusts the CA, and its key is deleted when COMMAND ends.
# With --wine, COMMAND runs Windows programs through scripts/wine-run.sh: it gets a throwaway
# layer over the project's Wine prefix, so that whatever Wine keeps of the roots it trusted
# (newer Wine copies them into the prefix's registry) goes with the layer. Exits with COMMAND's
# status, or 1 with a message when the servers or the namespaces cannot be set up: a run meant
# to check TLS must never pass by checking nothing.
set -uo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
me=$(basename "$0")
system_bundle=/etc/ssl/certs/ca-certificates.crt

args=("$@")
wine=0
if [ "${1:-}" = "--wine" ]; then
  wine=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: $me [--wine] COMMAND [ARGS...]" >&2
  exit 2
fi
die() {
  echo "$me: $*" >&2
  exit 1
}
for tool in openssl socat unshare mount ip; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh installs it)"
done
[ -f "$system_bundle" ] || die "$system_bundle is missing (package ca-certificates)"

if [ "$wine" = 1 ]; then
  prefix=${WINEPREFIX:-$(dirname "$scripts")/build/wineprefix}
fi

# --- The namespaces: the script runs itself again inside them.
# As root, mount and network namespaces; as a user, a user namespace too, in which the user is
# root.
if [ -z "${CRV_TLS_INSIDE:-}" ]; then
  namespace=(--mount --net)
  if ! unshare "${namespace[@]}" true 2>/dev/null; then
    namespace=(--mount --net --map-root-user)
    unshare "${namespace[@]}" true 2>/dev/null ||
      die "cannot make private mount and network namespaces (unshare --mount --net): run as root, or allow user namespaces"
  fi
  if [ "$wine" = 1 ]; then
    # The layer goes over a prefix that is already made: made inside the layer, it would be
    # made anew on every run.
    if [ ! -f "$prefix/system.reg" ]; then
      WINEPREFIX=$prefix "$scripts/wine-run.sh" cmd.exe /c exit 0 >/dev/null 2>&1
      WINEPREFIX=$prefix wineserver --wait || true
      [ -f "$prefix/system.reg" ] || die "could not make the Wine prefix $prefix"
    fi
  fi
  # unshare makes the new namespace's mounts private: none of the mounts below is seen outside.
  CRV_TLS_INSIDE=1 exec unshare "${namespace[@]}" -- "$BASH" "$scripts/$me" "${args[@]}"
fi
unset CRV_TLS_INSIDE
# A new network namespace has its loopback down.
ip link set lo up || die "cannot bring up the loopback of the private network namespace"

work=$(mktemp -d "${TMPDIR:-/tmp}/crv-tls.XXXXXX")
server_pids=()
mounted=""
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Not through the layer: that would delete the prefix's files one by one into it.
  if [ -n "$mounted" ]; then umount --lazy "$mounted" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- The certificates: RSA keys, valid for a day. Not P-256: Wine's crypt32 fails now and
# then to verify an ECDSA signature whose r or s is shorter than the curve (about one in a
# hundred), which refused the trusted certificate at random.
mkdir -p "$work/certs" "$work/www"
certs=$work/certs
make_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
# leaf NAME SUBJECT_ALT_NAMES: a server certificate issued by the test CA.
leaf() {
  make_key "$certs/$1.key" || return 1
  openssl req -new -key "$certs/$1.key" -subj "/CN=$3" -out "$certs/$1.csr" || return 1
  printf '%s\n' "subjectAltName=$2" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$certs/$1.ext"
  openssl x509 -req -in "$certs/$1.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
    -CAcreateserial -days 1 -extfile "$certs/$1.ext" -out "$certs/$1.pem" 2>/dev/null
}
# Wine's crypt32 matches a host name against the DNS entries of subjectAltName only, where
# Windows and OpenSSL match an address against the IP entries: the certificates for 127.0.0.1
# carry both, so that each is refused for its one fault and for nothing else.
local_names="IP:127.0.0.1,DNS:127.0.0.1"
{
  make_key "$certs/ca.key" &&
    openssl req -x509 -new -key "$certs/ca.key" -days 1 -subj "/CN=crv throwaway test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -out "$certs/ca.pem" &&
    leaf trusted "$local_names" 127.0.0.1 &&
    leaf other "DNS:other.invalid" other.invalid &&
    make_key "$certs/self.key" &&
    openssl req -x509 -new -key "$certs/self.key" -days 1 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=$local_names" -addext "basicConstraints=critical,CA:FALSE" \
      -addext "extendedKeyUsage=serverAuth" -out "$certs/self.pem"
} >"$work/openssl.log" 2>&1 || {
  cat "$work/openssl.log" >&2
  die "could not make the test certificates"
}
cat "$system_bundle" "$certs/ca.pem" >"$work/ca-bundle.crt"

# --- The servers. None is started in a command substitution, whose subshell would lose its pid.
# start NAME PATTERN COMMAND...: starts COMMAND in www/, logging to NAME.log, and sets `port` to
# the port that the sed expression PATTERN reads from the log once it listens.
start() {
  local log=$work/$1.log pattern=$2
  shift 2
  (cd "$work/www" && exec "$@" </dev/null >"$log" 2>&1) &
  server_pids+=($!)
  port=""
  for _ in $(seq 1 100); do
    port=$(sed -n "$pattern" "$log")
    [ -n "$port" ] && return 0
    kill -0 "${server_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  die "the server $1 did not start"
}
# Each s_server serves the file of www/ with its certificate. -HTTP sends the file as the whole
# answer: its length is given, since WinHTTP under Wine does not see the end of a TLS answer
# that only the closing of the connection would end (the tests' own listeners give it too).
page="crv-agent TLS check $(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\n' \
  $((${#page} + 1)) "$page" >"$work/www/check.txt"
# serve NAME: an s_server for NAME's certificate; sets `url`.
serve() {
  start "$1" 's|^ACCEPT 127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' openssl s_server -HTTP \
    -accept 127.0.0.1:0 -cert "$certs/$1.pem" -key "$certs/$1.key"
  url=https://127.0.0.1:$port/check.txt
}
# relay NAME TO_PORT: TLS with the trusted certificate, each connection passed on to plain
# http on 127.0.0.1:TO_PORT; sets `url`.
relay() {
  start "$1" 's|.* listening on AF=2 127\.0\.0\.1:\([0-9][0-9]*\)$|\1|p' socat -d -d \
    "OPENSSL-LISTEN:0,bind=127.0.0.1,fork,cert=$certs/trusted.pem,key=$certs/trusted.key,verify=0" \
    "TCP:127.0.0.1:$2"
  url=https://127.0.0.1:$port
}
serve trusted && CRV_TLS_TRUSTED_URL=$url
serve other && CRV_TLS_OTHER_HOST_URL=$url
serve self && CRV_TLS_SELF_SIGNED_URL=$url
# Fixed: this namespace's loopback is the run's own.
CRV_TLS_RELAY_TO_PORT=8001 CRV_TLS_OTHER_RELAY_TO_PORT=8002
relay relay "$CRV_TLS_RELAY_TO_PORT" && CRV_TLS_RELAY_URL=$url
relay other-relay "$CRV_TLS_OTHER_RELAY_TO_PORT" && CRV_TLS_OTHER_RELAY_URL=$url
export CRV_TLS_TRUSTED_URL CRV_TLS_OTHER_HOST_URL CRV_TLS_SELF_SIGNED_URL
export CRV_TLS_RELAY_URL CRV_TLS_RELAY_TO_PORT CRV_TLS_OTHER_RELAY_URL CRV_TLS_OTHER_RELAY_TO_PORT
export CRV_TLS_PAGE=$page CRV_REQUIRE_TLS=1

# --- The trust, and the command.
mount --bind "$work/ca-bundle.crt" "$system_bundle" ||
  die "cannot put the test CA into $system_bundle"
if [ "$wine" = 1 ]; then
  layer=$work/wine
  mkdir -p "$layer"/{changes,work,prefix}
  mount -t overlay overlay -o "lowerdir=$prefix,upperdir=$layer/changes,workdir=$layer/work" \
    "$layer/prefix" || die "cannot lay a throwaway layer over $prefix"
  mounted=$layer/prefix
  export WINEPREFIX=$layer/prefix
fi
"$@"
status=$?
# The layer's own Wine server outlives the program for a moment; let it end here.
if [ "$wine" = 1 ]; then wineserver --wait || true; fi
exit $status
