#!/usr/bin/env bash
# A browser through the SOCKS5 proxy: headless Chromium, told to use nolt's SOCKS5 proxy for
# every address (loopback included), loads a local page whose script comes in a second
# request; the rendered DOM must show the page and the script's work, and the test server
# must have opened the flows for both through the multiplexed tunnel. Everything runs in a
# fresh network namespace with only loopback up.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"

E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
[ -x "$CHROMIUM" ] || { echo "SKIP: $CHROMIUM not found" >&2; exit 77; }
need_tools openssl "$PYTHON"
enter_own_netns
own_workspace

make_test_pki
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "FAIL: keygen" >&2; exit 1; }

"$BIN/nolt-testserver" --cert server.pem --key server.key --state-dir srv --record record.jsonl \
    --port-file srv.port >testserver.log 2>&1 &
pids+=($!)
wait_port_file -p $! -l testserver.log nolt-testserver srv.port 127.0.0.1 || exit 1

WEB_PORT=8080
SOCKS_PORT=1080
mkdir www
cat >www/index.html <<'EOF'
<!doctype html>
<html><head><title>through nolt</title><script src="/app.js"></script></head>
<body><p id="page">page through the tunnel</p><p id="out">script not run</p>
<script>show();</script></body></html>
EOF
cat >www/app.js <<'EOF'
function show() { document.getElementById("out").textContent = "script through the tunnel"; }
EOF
"$PYTHON" -m http.server "$WEB_PORT" --bind 127.0.0.1 --directory www >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log "the web server (python http.server)" "127.0.0.1:$WEB_PORT" || exit 1

cat >client.toml <<EOF
server_address = "wss://127.0.0.1:$(cat srv.port)/api/mux"
identity_key_file = "$WORK/identity.key"
prekey_bundle = "$WORK/srv/bundle.json"
data_dir = "$WORK/data"

[socks5]
listen_address = "127.0.0.1:$SOCKS_PORT"
mode = "multiplex"

[server_identity]
known_hosts_file = "$WORK/known_hosts.json"

[network]
dns_servers = []

[dns_proxy]
nameservers = []
EOF
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config client.toml >nolt.log 2>&1 &
NOLT_PID=$!
pids+=($NOLT_PID)
wait_listening -p "$NOLT_PID" -l nolt.log "nolt (SOCKS5 proxy)" "127.0.0.1:$SOCKS_PORT" || exit 1

# "<-loopback>" takes away Chromium's own rule that loopback never goes through a proxy.
timeout 90 "$CHROMIUM" --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
    --disable-component-update --disable-sync --disable-quic --user-data-dir="$WORK/profile" \
    --proxy-server="socks5://127.0.0.1:$SOCKS_PORT" --proxy-bypass-list="<-loopback>" \
    --dump-dom "http://127.0.0.1:$WEB_PORT/" >page.html 2>chromium.log

"$PYTHON" - page.html record.jsonl web.log "127.0.0.1:$WEB_PORT" <<'PY'
import json, re, sys
page, record, web, target = sys.argv[1:5]
problems = []
dom = open(page, encoding="utf-8").read()
if '<p id="page">page through the tunnel</p>' not in dom:
    problems.append(f"the page did not render: {dom[:200]!r}")
if '<p id="out">script through the tunnel</p>' not in dom:
    problems.append("the script from the second request did not run")
flows = [e for e in map(json.loads, open(record)) if e.get("event") == "mux" and e.get("msg") == "CreateFlow"]
seen = [f"{f['target']}:{f['port']}" for f in flows]
if target not in seen:
    problems.append(f"no flow to {target} through the tunnel: {seen}")
served = re.findall(r'"GET (\S+) HTTP', open(web).read())
for path in ("/", "/app.js"):
    if path not in served:
        problems.append(f"the web server did not serve {path}: {served}")
for p in problems:
    print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
status=$?
if [ "$status" -ne 0 ]; then
    tail -20 chromium.log >&2
    tail -20 nolt.log >&2
    exit 1
fi
echo "Chromium loaded the page and its script through nolt's SOCKS5 proxy and the tunnel"
