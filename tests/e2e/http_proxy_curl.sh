#!/usr/bin/env bash
# The local HTTP proxy driven by curl (a client nobody here wrote): a large blob (20 MB; 4 MB
# in a sanitized build) fetched with Basic proxy credentials as a plain proxied request (over
# the multiplexed tunnel) and through CONNECT (over a relay of its own), then, with
# examples/http-proxy.toml as shipped, a smaller file through CONNECT over the shared
# multiplexed tunnel and through the SOCKS5 proxy beside it, and two requests on one
# kept-alive connection, against nolt-testserver, compared by hash. Everything runs inside a
# fresh network namespace with only loopback up, and the client's nameserver lists are empty.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
for tool in curl openssl "$PYTHON" sha256sum; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

netns_command || { echo "SKIP: cannot create a network namespace" >&2; exit 77; }

cat >"$WORK/inner.sh" <<'INNER'
set -uo pipefail
cd "$WORK"
ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null
failures=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

source "$E2E_DIR/lib/namespace.bash"
make_test_pki
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "FAIL: keygen" >&2; exit 1; }

start_testserver || exit 1
mkdir www
head -c $(($(big_blob_mb) * 1024 * 1024)) /dev/urandom >www/blob
head -c $((2 * 1024 * 1024)) /dev/urandom >www/small
# HTTP/1.1 with lengths, so a client connection can stay open between requests.
"$PYTHON" -c 'import functools, http.server as h
h.SimpleHTTPRequestHandler.protocol_version = "HTTP/1.1"
h.ThreadingHTTPServer(("127.0.0.1", 8000), functools.partial(h.SimpleHTTPRequestHandler, directory="www")).serve_forever()' \
    >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log "the web server (python http.server)" 127.0.0.1:8000 || exit 1

# start NAME SOCKS_PORT HTTP_PORT [--variant KEY=VALUE...]: one nolt in a folder of its own,
# configured from examples/http-proxy.toml with this fixture's server, keys and ports and no
# public nameservers: what a user changes too, and nothing else but the variants given.
start() {
    local name=$1 socks=$2 http=$3
    shift 3
    mkdir -p "$name"
    "$PYTHON" "$E2E_DIR/lib/example_config.py" http-proxy.toml "$name/client.toml" --server "127.0.0.1:$(cat port)" \
        "identity_key_file=\"$WORK/identity.key\"" "prekey_bundle=\"$WORK/srv/bundle.json\"" \
        "socks5.listen_address=\"127.0.0.1:$socks\"" "http_proxy.listen_address=\"127.0.0.1:$http\"" \
        "network.dns_servers=[]" "dns_proxy.nameservers=[]" "$@" ||
        { echo "FAIL: $name: no configuration from examples/http-proxy.toml" >&2; exit 1; }
    (cd "$name" && SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 exec "$BIN/nolt" -v --config client.toml >nolt.log 2>&1) &
    pids+=($!)
    wait_listening -p $! -l "$name/nolt.log" "nolt $name (HTTP proxy)" "127.0.0.1:$http" || exit 1
}

# fetch WHAT FILE PROXY-ARGS...: the file through the proxy must arrive whole.
fetch() {
    local what=$1 file=$2
    shift 2
    local got want
    want=$(sha256sum <"www/$file" | cut -d' ' -f1)
    got=$(curl -sS --max-time "$(fetch_limit "$(stat -c %s "www/$file")")" "$@" "http://127.0.0.1:8000/$file" | sha256sum | cut -d' ' -f1)
    [ "$got" = "$want" ] || fail "$what: $file arrived damaged or not at all"
}
code() { curl -s -o /dev/null --max-time 20 -w "%{http_code}%{http_connect}" "$@" http://127.0.0.1:8000/blob; }

# Legacy mode with Basic credentials: plain requests over the multiplexed tunnel, CONNECT
# over a relay of its own.
start legacy 1080 8118 --variant http_proxy.multiplex=false --variant http_proxy.auth_enabled=true \
    --variant 'http_proxy.auth_username="user"' --variant 'http_proxy.auth_password="pa:ss"'
fetch "plain with credentials" blob -x http://127.0.0.1:8118 -U user:pa:ss
fetch "CONNECT with credentials" blob -p -x http://127.0.0.1:8118 -U user:pa:ss
[[ "$(code -x http://127.0.0.1:8118)" == *407* ]] || fail "no credentials: not 407"
[[ "$(code -x http://127.0.0.1:8118 -U user:wrong)" == *407* ]] || fail "wrong password: not 407"
[[ "$(code -p -x http://127.0.0.1:8118 -U nobody:pa:ss)" == *407* ]] || fail "CONNECT with a wrong user: not 407"
grep -q "pa:ss\|dXNlcjpwYTpzcw" legacy/nolt.log && fail "the password appears in the log"

# Multiplex mode without credentials: CONNECT on the shared tunnel; two requests on one
# kept-alive connection. (Smaller files: the blob has crossed the same tunnel code above.)
start mux 1081 8119
fetch "plain over the shared tunnel" small -x http://127.0.0.1:8119
# The example's SOCKS5 proxy beside it, a relay on the example's own server path.
fetch "SOCKS5 beside the HTTP proxy" small -x socks5h://127.0.0.1:1081
fetch "CONNECT over the shared tunnel" small -p -x http://127.0.0.1:8119
out=$(curl -sS -v --max-time 20 -x http://127.0.0.1:8119 http://127.0.0.1:8000/ http://127.0.0.1:8000/ 2>&1)
[ "$(grep -c 'Directory listing for /' <<<"$out")" -ge 2 ] || fail "two kept-alive requests: missing a response"
grep -qi "Re-using existing connection" <<<"$out" || fail "the second request did not reuse the connection"
grep -q "Multiplexed tunnel connected\|SOCKS5 multiplexed tunnel X3DH handshake completed" mux/nolt.log ||
    fail "no multiplexed tunnel in the log"

if [ "$failures" -gt 0 ]; then
    for f in legacy/nolt.log mux/nolt.log; do echo "--- $f" >&2; tail -40 "$f" >&2; done
    exit 1
fi
echo "PASS"
INNER

WORK="$WORK" BIN="$BIN" E2E_DIR="$E2E_DIR" "${NS[@]}" bash "$WORK/inner.sh"
