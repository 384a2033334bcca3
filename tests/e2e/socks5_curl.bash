# Shared body of the socks5_*.sh tests (sourced; MODE is legacy, multiplex or pooled).
# curl (a client nobody here wrote) fetches blobs from a local web server through nolt's
# SOCKS5 proxy, with and without credentials, by name (socks5h) and by address (socks5),
# tunnelled to nolt-testserver; each blob's hash is compared. Everything runs inside a
# fresh network namespace with only loopback up, and the client's public nameserver
# lists are emptied. A tool missing or no namespace allowed: skipped (77).
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
for tool in curl openssl "$PYTHON" sha256sum; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
done
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
FAIL_TAG=$MODE
source "$E2E_DIR/lib/namespace.bash"
client_fixture

mkdir www
head -c $(($(big_blob_mb) * 1024 * 1024)) /dev/urandom >www/big
head -c $((1024 * 1024)) /dev/urandom >www/small
"$PYTHON" -m http.server 8080 --bind 127.0.0.1 --directory www >http.log 2>&1 &
pids+=($!)
wait_listening -p $! -l http.log "the web server (python http.server)" 127.0.0.1:8080 || exit 1
start_testserver || exit 1

# start_client NAME SOCKS_PORT EXAMPLE [--variant KEY=VALUE...]: one nolt in proxy mode in a
# folder of its own (its data and known hosts where the example puts them), configured from
# examples/EXAMPLE with this fixture's server, keys and port and no public nameservers.
start_client() {
    local name=$1 port=$2 example=$3
    shift 3
    mkdir -p "$name"
    "$PYTHON" "$E2E_DIR/lib/example_config.py" "$example" "$name/client.toml" --server "127.0.0.1:$(cat port)" \
        "identity_key_file=\"$WORK/identity.key\"" "prekey_bundle=\"$WORK/srv/bundle.json\"" \
        "socks5.listen_address=\"127.0.0.1:$port\"" "network.dns_servers=[]" "dns_proxy.nameservers=[]" \
        "$@" || { echo "FAIL: $name: no configuration from examples/$example" >&2; exit 1; }
    (cd "$name" && SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 exec "$BIN/nolt" -v >nolt.log 2>&1) &
    pids+=($!)
}
# client_ready NAME SOCKS_PORT: the client started last takes connections on its port.
client_ready() {
    wait_listening -p "${pids[-1]}" -l "$1/nolt.log" "nolt $1 (SOCKS5 proxy)" "127.0.0.1:$2"
}

start_client open 1080 "socks5-$MODE.toml"
client_ready open 1080 || exit 1
start_client auth 1081 "socks5-$MODE.toml" --variant socks5.auth_enabled=true --variant 'socks5.auth_username="alice"' \
    --variant 'socks5.auth_password="s3 cret:x"'
client_ready auth 1081 || exit 1

# fetch NAME PROXY_URL BLOB [curl args...]: in the background, into out.NAME.
fetch() {
    local name=$1 proxy=$2 blob=$3
    shift 3
    curl -sS --max-time "$(fetch_limit "$(stat -c %s "www/$blob")")" -o "out.$name" -x "$proxy" "$@" \
        "http://$BLOB_HOST:8080/$blob" 2>"curl.$name.err" &
    fetches+=("$name:$blob:$!")
}
fetches=()
BLOB_HOST=localhost fetch h-auth "socks5h://alice:s3%20cret%3Ax@127.0.0.1:1081" big
# socks5:// resolves the name here; 127.0.0.1 keeps curl from asking for an IPv6 destination.
BLOB_HOST=127.0.0.1 fetch plain-auth "socks5://127.0.0.1:1081" "$FOURTH_BLOB" --proxy-user "alice:s3 cret:x"
BLOB_HOST=localhost fetch h-open "socks5h://127.0.0.1:1080" "$OTHER_BLOB"
BLOB_HOST=127.0.0.1 fetch plain-open "socks5://127.0.0.1:1080" "$OTHER_BLOB"
for f in "${fetches[@]}"; do
    IFS=: read -r name blob pid <<<"$f"
    wait "$pid" || fail "curl $name exited with $?: $(cat "curl.$name.err")"
    [ "$(sha256sum <"out.$name")" = "$(sha256sum <"www/$blob")" ] || fail "$name: the $blob blob came back different"
done

# Credentials: wrong ones and none at all are refused before any destination is asked for.
curl -sS --max-time 10 -o /dev/null -x "socks5h://alice:wrong@127.0.0.1:1081" http://localhost:8080/small 2>/dev/null \
    && fail "a wrong password was let through"
curl -sS --max-time 10 -o /dev/null -x "socks5h://127.0.0.1:1081" http://localhost:8080/small 2>/dev/null \
    && fail "a client without credentials was let through"
grep -q "SOCKS5 connection error from .*: SOCKS5 authentication failed" auth/nolt.log \
    || fail "no log line for the wrong password"
grep -q "No acceptable SOCKS5 authentication method offered" auth/nolt.log \
    || fail "no log line for the client without credentials"
if grep -q 's3 cret' auth/nolt.log open/nolt.log; then fail "the password reached the log"; fi

# Every fetch went through the tunnel of this mode.
case "$MODE" in
    legacy) want="Sent target address to server: localhost:8080" ;;
    *) want="Flow [0-9]* opened to localhost:8080" ;;
esac
grep -q "$want" auth/nolt.log || fail "no sign of the $MODE tunnel in the log ($want)"
grep -q "Bypassing VPN" open/nolt.log auth/nolt.log && fail "a connection went direct with split tunnelling off"

[ -n "${VERDICTS:-}" ] && {
    # Split tunnelling on: a bypassed name goes direct, a blocked one is closed after the
    # success reply, and a listed tunnel name goes through the server.
    # The rule files under the names the example gives, in the folder the client starts in.
    mkdir -p verdicts
    echo localhost >verdicts/bypass-domains.txt
    echo blocked.test >verdicts/ad-block.txt
    echo tunnelled.test >verdicts/tunnel-domains.txt
    : >verdicts/bypass-networks.txt
    : >verdicts/tunnel-networks.txt
    start_client verdicts 1082 split-tunnel.toml
    client_ready verdicts 1082 || exit 1
    curl -sS --max-time 20 -o out.direct -x socks5h://127.0.0.1:1082 http://localhost:8080/small 2>curl.direct.err \
        || fail "bypassed fetch failed: $(cat curl.direct.err)"
    cmp -s out.direct www/small || fail "bypassed fetch came back different"
    grep -q "Direct connection established to localhost:8080" verdicts/nolt.log || fail "localhost did not go direct"
    printf '\x05\x01\x00\x05\x01\x00\x03\x0cblocked.test\x00\x50' >blocked.req
    "$PYTHON" - <<'PY' || fail "blocked destination: wrong bytes back"
import socket
s = socket.create_connection(("127.0.0.1", 1082), timeout=10)
s.sendall(open("blocked.req", "rb").read())
got = b""
while True:
    b = s.recv(100)
    if not b:
        break
    got += b
assert got == bytes([5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0]), got
PY
    grep -q "Blocking ad/tracker: blocked.test:80" verdicts/nolt.log || fail "no block line for blocked.test"
    curl -sS --max-time 20 -o /dev/null -x socks5h://127.0.0.1:1082 http://tunnelled.test:8080/small 2>/dev/null
    grep -q "Sent target address to server: tunnelled.test:8080" verdicts/nolt.log \
        || fail "tunnelled.test did not go to the server"

    # A second client whose SOCKS5 port is taken ends at once, naming the address, and
    # leaves no pid file behind.
    start_client clash 1080 "socks5-$MODE.toml"
    wait "${pids[-1]}"
    rc=$?
    [ "$rc" -eq 1 ] || fail "a client on a taken port exited with $rc"
    grep -q "Failed to bind SOCKS5 proxy to 127.0.0.1:1080" clash/nolt.log || fail "no bind error for the taken port"
    [ -e clash/nolt-data/nolt.pid ] && fail "the client on a taken port left its pid file"
    [ -s open/nolt-data/nolt.pid ] || fail "the running client has no pid file"
}

if [ "$failures" -ne 0 ]; then
    for n in open auth verdicts clash; do [ -f "$n/nolt.log" ] && { echo "--- $n log" >&2; grep -v 'Relayed\|Sent frame\|bytes remote' "$n/nolt.log" | tail -30 >&2; }; done
fi
exit "$failures"
INNER
run_inner "socks5 $MODE" MODE="$MODE" OTHER_BLOB="${OTHER_BLOB:-big}" FOURTH_BLOB="${FOURTH_BLOB:-big}" \
    VERDICTS="${VERDICTS:-}"
