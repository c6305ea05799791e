#!/usr/bin/env bash
# with-test-tls.sh [--wine] COMMAND [ARGS...]
# Runs COMMAND against three TLS servers on free loopback ports, with certificates made for this
# run only:
#   CRV_TLS_TRUSTED_URL      a certificate for 127.0.0.1 issued by a throwaway test CA
#   CRV_TLS_OTHER_HOST_URL   a certificate for another host name (other.invalid), same CA
#   CRV_TLS_SELF_SIGNED_URL  a self-signed certificate for 127.0.0.1
#   CRV_TLS_TO_PLAIN_URL     on the trusted server, a redirect to plain http on 127.0.0.1:9,
#                            where nothing answers
# Each URL names a small text file, whose exact content is in CRV_TLS_PAGE; CRV_REQUIRE_TLS=1
# tells the tests to fail, not skip, when a URL is missing.
#
# COMMAND runs in a private mount namespace in which the system's CA bundle
# (/etc/ssl/certs/ca-certificates.crt, read by libcurl and by Wine's crypt32 alike) also holds
# the test CA; outside it nothing trusts the CA, and its key is deleted when COMMAND ends.
# With --wine, COMMAND runs Windows programs through scripts/wine-run.sh: it gets a throwaway
# layer over the project's Wine prefix, so that whatever Wine keeps of the roots it trusted
# (newer Wine copies them into the prefix's registry) goes with the layer. Exits with COMMAND's
# status, or 1 with a message when the servers or the namespace cannot be set up: a run meant
# to check TLS must never pass by checking nothing.
set -uo pipefail
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
me=$(basename "$0")
system_bundle=/etc/ssl/certs/ca-certificates.crt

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
for tool in openssl unshare mount; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/setup.sh installs it)"
done
[ -f "$system_bundle" ] || die "$system_bundle is missing (package ca-certificates)"

work=$(mktemp -d "${TMPDIR:-/tmp}/crv-tls.XXXXXX")
server_pids=()
cleanup() {
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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

# --- The servers: each serves the file of www/ and prints the port it was given.
# -HTTP sends the file as the whole answer: its length is given, since WinHTTP under Wine does
# not see the end of a TLS answer that only the closing of the connection would end.
page="crv-agent TLS check $(od -An -N8 -tx8 /dev/urandom | tr -d ' ')"
printf 'HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s\n' \
  $((${#page} + 1)) "$page" >"$work/www/check.txt"
printf 'HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/landing\r\nContent-Length: 0\r\n\r\n' \
  >"$work/www/to-plain.txt"
# serve NAME: starts a server for NAME's certificate and prints its URL.
serve() {
  local log=$work/$1.log url=""
  (cd "$work/www" && exec openssl s_server -HTTP -accept 127.0.0.1:0 -cert "$certs/$1.pem" \
    -key "$certs/$1.key" </dev/null >"$log" 2>&1) &
  server_pids+=($!)
  for _ in $(seq 1 100); do
    url=$(sed -n 's|^ACCEPT 127\.0\.0\.1:\([0-9][0-9]*\)$|https://127.0.0.1:\1/check.txt|p' "$log")
    [ -n "$url" ] && break
    kill -0 "${server_pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    cat "$log" >&2
    die "the TLS server for the $1 certificate did not start"
  fi
  printf '%s' "$url"
}
# Not in a command substitution, which would run serve in a subshell and lose its pid.
serve trusted >"$work/url" && CRV_TLS_TRUSTED_URL=$(cat "$work/url") || exit 1
serve other >"$work/url" && CRV_TLS_OTHER_HOST_URL=$(cat "$work/url") || exit 1
serve self >"$work/url" && CRV_TLS_SELF_SIGNED_URL=$(cat "$work/url") || exit 1
CRV_TLS_TO_PLAIN_URL=${CRV_TLS_TRUSTED_URL%/check.txt}/to-plain.txt
export CRV_TLS_TRUSTED_URL CRV_TLS_OTHER_HOST_URL CRV_TLS_SELF_SIGNED_URL CRV_TLS_TO_PLAIN_URL
export CRV_TLS_PAGE=$page CRV_REQUIRE_TLS=1

# --- The namespace.
# As root, a mount namespace; as a user, a user namespace too, in which the user is root.
namespace=(--mount)
if ! unshare "${namespace[@]}" true 2>/dev/null; then
  namespace=(--mount --map-root-user)
  unshare "${namespace[@]}" true 2>/dev/null ||
    die "cannot make a private mount namespace (unshare --mount): run as root, or allow user namespaces"
fi
export CRV_TLS_BUNDLE=$work/ca-bundle.crt CRV_TLS_SYSTEM_BUNDLE=$system_bundle
export CRV_TLS_WINE=$wine CRV_TLS_LAYER=$work/wine CRV_TLS_SCRIPTS=$scripts
if [ "$wine" = 1 ]; then
  export CRV_TLS_PREFIX=${WINEPREFIX:-$(dirname "$scripts")/build/wineprefix}
  # The layer goes over a prefix that is already made: made inside it, it would be made anew
  # on every run.
  if [ ! -f "$CRV_TLS_PREFIX/system.reg" ]; then
    WINEPREFIX=$CRV_TLS_PREFIX "$scripts/wine-run.sh" cmd.exe /c exit 0 >/dev/null 2>&1
    WINEPREFIX=$CRV_TLS_PREFIX wineserver --wait || true
    [ -f "$CRV_TLS_PREFIX/system.reg" ] || die "could not make the Wine prefix $CRV_TLS_PREFIX"
  fi
  mkdir -p "$CRV_TLS_LAYER"/{changes,work,prefix}
fi
# unshare makes the new namespace's mounts private: none of these is seen outside it.
unshare "${namespace[@]}" -- bash -c '
  set -u
  mount --bind "$CRV_TLS_BUNDLE" "$CRV_TLS_SYSTEM_BUNDLE" ||
    { echo "with-test-tls.sh: cannot put the test CA into $CRV_TLS_SYSTEM_BUNDLE" >&2; exit 1; }
  if [ "$CRV_TLS_WINE" = 1 ]; then
    mount -t overlay overlay -o "lowerdir=$CRV_TLS_PREFIX,upperdir=$CRV_TLS_LAYER/changes,workdir=$CRV_TLS_LAYER/work" \
      "$CRV_TLS_LAYER/prefix" ||
      { echo "with-test-tls.sh: cannot lay a throwaway layer over $CRV_TLS_PREFIX" >&2; exit 1; }
    export WINEPREFIX=$CRV_TLS_LAYER/prefix
  fi
  "$@"
  status=$?
  # The layer'"'"'s own Wine server outlives the program for a moment; let it end here.
  if [ "$CRV_TLS_WINE" = 1 ]; then wineserver --wait || true; fi
  exit $status
' with-test-tls "$@"
