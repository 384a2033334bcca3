#!/usr/bin/env bash
# nolt.exe, the Windows build, under Wine: every proxy example of examples/ (SOCKS5 legacy,
# multiplex and pooled; the HTTP proxy, plain and CONNECT; the DNS proxy; the dashboard)
# run against the Linux nolt-testserver and used by curl and dig (programs nobody here
# wrote). A 4 MB body must arrive byte for byte, the test server must be asked for exactly
# the targets fetched, and each run must end cleanly at Ctrl+C. --help, keygen, pubkey
# and status are checked beside them. Everything runs inside a fresh network namespace
# with only loopback up, and the client's public nameserver lists are emptied.
# Skipped (77) when there is no Windows build, no Wine, a tool is missing or no namespace
# may be made.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
wine_fixed_layout "$0" "$@"
wine_test_ready nolt.exe -- curl dig dnsmasq openssl sha256sum "$PYTHON"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
inner_prelude

# A prefix of this test's own.
wine_own_server "$WIN_BIN/wine-e2e"
wine_stop_at_exit
# wine DIR ARGS...: nolt.exe run in DIR to its end; sets RC, OUT, ERR (carriage returns
# kept: what a Windows console program writes is checked as written). Output goes through
# files: a Wine service started beside the program may keep a pipe open past its end.
wine_run() {
    local dir=$1
    shift
    (cd "$dir" && NO_COLOR=1 "$SRC_DIR/scripts/wine-run" "$WINEPREFIX" "$WIN_BIN/nolt.exe" "$@" >"$WORK/.out" 2>"$WORK/.err")
    RC=$?
    OUT=$(cat "$WORK/.out")
    ERR=$(cat "$WORK/.err")
}

# --- the command line: --help, keygen, pubkey (the prefix is made by the first run) ------
mkdir cli
wine_run cli --help
[ "$RC" -eq 0 ] || fail "--help: exit code $RC: $ERR"
for text in "N-OLT Client - A stealth VPN with Double Ratchet encryption" "keygen" "pubkey" "status"; do
    [[ "$OUT" == *"$text"* ]] || fail "--help lacks '$text'"
done
[ "$(tr -d '\r' <"$WORK/.out")" = "$(NO_COLOR=1 "${BIN}/nolt" --help)" ] || fail "--help differs from the Linux build's"
wine_run cli keygen --output identity.key
[ "$RC" -eq 0 ] || fail "keygen: exit code $RC: $ERR"
[ "$(stat -c %s cli/identity.key 2>/dev/null)" = 108 ] || fail "keygen: identity.key is not 108 bytes"
"$BIN/nolt" pubkey -k cli/identity.key >linux.pub 2>/dev/null || fail "the Linux build cannot read nolt.exe's key"
wine_run cli pubkey -k identity.key
[ "$RC" -eq 0 ] || fail "pubkey: exit code $RC: $ERR"
[ "$(tr -d '\r' <"$WORK/.out")" = "$(cat linux.pub)" ] || fail "pubkey: '$OUT', the Linux build says '$(cat linux.pub)'"
cp cli/identity.key identity.key

# --- the servers: the Linux test server, a web server, dnsmasq as the public nameserver ----
make_test_pki || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }
start_testserver --record record.jsonl --dns-record tunnel.test=10.9.8.7,10.9.8.8 || exit 1
mkdir www
head -c $((4 * 1024 * 1024)) /dev/urandom >www/big
"$PYTHON" -m http.server 8080 --bind 127.0.0.1 --directory www >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log "the web server (python http.server)" 127.0.0.1:8080 || exit 1
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.2 --port=5300 \
    --user=root --pid-file= --address=/direct.test/192.0.2.55 >dnsmasq.log 2>&1 &
pids+=($!)
wait_listening -p $! -l dnsmasq.log dnsmasq udp:127.0.0.2:5300 || exit 1

wine_trust_ca ca.pem || { echo "FAIL: the test CA could not be trusted" >&2; exit 1; }

# --- each example: start, fetch through it, the server's targets, Ctrl+C ------------------
# start NAME EXAMPLE [NAMESERVERS]: nolt.exe in a folder of its own, configured from
# examples/EXAMPLE with this fixture's server and keys and the DNS proxy's public
# nameservers (none unless given).
start() {
    local name=$1 example=$2 nameservers=${3:-[]}
    mkdir -p "$name"
    "$PYTHON" "$E2E_DIR/lib/example_config.py" "$example" "$name/client.toml" --server "127.0.0.1:$(cat port)" \
        'identity_key_file="../identity.key"' 'prekey_bundle="../srv/bundle.json"' "network.dns_servers=[]" \
        "dns_proxy.nameservers=$nameservers" || { echo "FAIL: $name: no configuration from examples/$example" >&2; exit 1; }
    : >record.jsonl
    (cd "$name" && NO_COLOR=1 exec "$WINELOADER" "$WIN_BIN/nolt.exe" -v --config client.toml >nolt.log 2>&1) &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
}
# targets: the distinct destinations the test server was asked for since the last start,
# sorted, one a line (flows of the shared tunnel and targets of the relays alike).
targets() {
    "$PYTHON" - record.jsonl <<'PY'
import json, sys
seen = set()
for line in open(sys.argv[1]):
    try:
        e = json.loads(line)
    except ValueError:
        continue
    if e.get("event") == "mux" and e.get("msg") == "CreateFlow":
        seen.add(f"{e['target']}:{e['port']}")
    elif e.get("event") == "relay_target":
        b = bytes.fromhex(e["plain"])
        seen.add(f"{b[1:1 + b[0]].decode()}:{int.from_bytes(b[1 + b[0]:3 + b[0]], 'big')}")
print("\n".join(sorted(seen)))
PY
}
# fetch WHAT CURL-ARGS...: the 4 MB body through the proxy arrives byte for byte.
fetch() {
    local what=$1
    shift
    curl -sS --max-time "$(fetch_limit $((4 * 1024 * 1024)))" -o out "$@" 2>curl.err || fail "$what: curl: $(cat curl.err)"
    cmp -s out www/big || fail "$what: the 4 MB body came back different"
    rm -f out
}
# expect_targets WHAT TARGET...: the test server was asked for these and nothing else.
expect_targets() {
    local what=$1 got
    shift
    got=$(targets)
    [ "$got" = "$(printf '%s\n' "$@" | sort)" ] || fail "$what: the test server saw '${got//$'\n'/ }', not '$*'"
}
# stop NAME: Ctrl+C (Wine hands SIGINT to the console handlers as CTRL_C_EVENT) ends the
# run within 30 s with exit code 0, the pid file gone.
stop() {
    local name=$1 rc
    stop_run "$NOLT_PID" INT "$name: nolt.exe still runs 30 s after Ctrl+C"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name: exit code $rc after Ctrl+C"
    [ ! -e "$name/nolt-data/nolt.pid" ] || fail "$name: the pid file is left behind"
    grep -q "initiating graceful shutdown" "$name/nolt.log" || fail "$name: no shutdown line after Ctrl+C"
}

for mode in legacy multiplex pooled; do
    start "$mode" "socks5-$mode.toml"
    wait_listening -p "$NOLT_PID" -l "$mode/nolt.log" "nolt.exe $mode (SOCKS5 proxy)" 127.0.0.1:1080 || exit 1
    fetch "SOCKS5 $mode" -x socks5h://127.0.0.1:1080 http://localhost:8080/big
    expect_targets "SOCKS5 $mode" localhost:8080
    if [ "$mode" = multiplex ]; then
        # status while it runs: its pid from the pid file, shown as running.
        wine_run "$mode" status
        [ "$RC" -eq 0 ] || fail "status: exit code $RC: $ERR"
        [[ "$OUT" == *"Status: Running"* ]] || fail "status of a running client: $OUT"
        [[ "$OUT" == *"PID: $(tr -d '\r\n' <"$mode/nolt-data/nolt.pid" 2>/dev/null)"* ]] || fail "status: no PID line: $OUT"
    fi
    stop "$mode"
done
wine_run multiplex status
[ "$RC" -eq 0 ] || fail "status after the stop: exit code $RC: $ERR"
[[ "$OUT" == *"Status: Stopped"* ]] || fail "status of a stopped client: $OUT"
[[ "$OUT" == *"Historical Stats ("[1-9]* ]] || fail "status after a run: no statistics entry: $OUT"

start http http-proxy.toml
wait_listening -p "$NOLT_PID" -l http/nolt.log "nolt.exe (HTTP proxy)" 127.0.0.1:8118 || exit 1
fetch "HTTP proxy, plain" -x http://127.0.0.1:8118 http://localhost:8080/big
fetch "HTTP proxy, CONNECT" -p -x http://127.0.0.1:8118 http://127.0.0.1:8080/big
expect_targets "HTTP proxy" 127.0.0.1:8080 localhost:8080
stop http

echo direct.test >bypass-domains.txt
echo ads.test >ad-block.txt
mkdir -p dns && cp bypass-domains.txt ad-block.txt dns/
start dns dns-proxy.toml '["127.0.0.2:5300"]'
wait_listening -p "$NOLT_PID" -l dns/nolt.log "nolt.exe (DNS proxy)" udp:127.0.0.1:5353 || exit 1
wait_until -p "$NOLT_PID" -l dns/nolt.log "nolt.exe's DNS proxy never connected its tunnel" \
    grep -q "DNS proxy: connected to" dns/nolt.log || exit 1
q() { dig @127.0.0.1 -p 5353 +tries=1 +time=8 +short "$@" | tr '\n' ' ' | sed 's/ *$//'; }
[ "$(q A tunnel.test)" = "10.9.8.7 10.9.8.8" ] || fail "DNS proxy: tunnelled A: '$(q A tunnel.test)'"
[ "$(q A www.direct.test)" = 192.0.2.55 ] || fail "DNS proxy: A relayed from the nameserver: '$(q A www.direct.test)'"
[ "$(dig @127.0.0.1 -p 5353 +tries=1 +time=8 A x.ads.test | sed -n 's/.*status: \([A-Z]*\),.*/\1/p')" = NXDOMAIN ] ||
    fail "DNS proxy: a blocked name is not NXDOMAIN"
asked=$(grep -o '"domain":"[^"]*"' record.jsonl | sort -u | tr '\n' ' ')
[ "$asked" = '"domain":"tunnel.test" ' ] || fail "DNS proxy: the test server was asked for $asked"
stop dns

start dashboard dashboard.toml
wait_listening -p "$NOLT_PID" -l dashboard/nolt.log "nolt.exe (dashboard)" 127.0.0.1:9800 || exit 1
wait_listening -p "$NOLT_PID" -l dashboard/nolt.log "nolt.exe (SOCKS5 proxy)" 127.0.0.1:1080 || exit 1
fetch "SOCKS5 beside the dashboard" -x socks5h://127.0.0.1:1080 http://localhost:8080/big
curl -sS --max-time 20 http://127.0.0.1:9800/ >page.html 2>curl.err || fail "dashboard page: $(cat curl.err)"
grep -q "<svg" page.html || fail "the dashboard page has no charts"
stats=$(curl -sS --max-time 20 http://127.0.0.1:9800/api/stats.json 2>curl.err) || fail "dashboard JSON: $(cat curl.err)"
"$PYTHON" -c 'import json, sys; j = json.loads(sys.argv[1]); assert j["counters"]["bytes_down"] >= 4 << 20, j' "$stats" 2>/dev/null ||
    fail "the dashboard does not count the 4 MB fetched: $stats"
stop dashboard

if [ "$failures" -ne 0 ]; then
    for f in */nolt.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
fi
exit "$failures"
INNER
wine_run_inner wine_proxy
