#!/usr/bin/env bash
# The TUN data path end to end between two network namespaces joined by a veth pair: the
# client's (the data path helper on a real tun interface) and the server's (the test
# server forwarding the tunnel into a tun interface of its own, and a web server behind
# it). ping and curl, tools nobody here wrote, reach the server's side only through the
# tunnel: the client's namespace has no other route to it. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/netns.sh"
enter_tunnel_netns ip ping curl openssl "$PYTHON" nsenter unshare sha256sum -- "$@"

WORK=$(mktemp -d)
pids=()
cleanup() {
    kill_server_netns
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    [ -n "${NOLT_E2E_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
cd "$WORK"
export NO_COLOR=1

server_netns
tunnel_keys
start_tunnel_server --record record.jsonl
# Output taken whole before matching: with pipefail, grep -q leaving early would fail `ip`.
has() { grep -q -- "$2" <<<"$1"; }
has "$(srv ip -o addr show dev nsrv0)" "inet 10.8.0.1/24" || fail "the server's tun has no 10.8.0.1/24"

mkdir www
echo "through the tunnel" >www/hello.txt
head -c 3000000 /dev/urandom >www/blob.bin
nsenter -t "$SRV" -n "$PYTHON" -m http.server 8080 --bind 0.0.0.0 --directory www >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log -n "$SRV" "the web server (python http.server)" 127.0.0.1:8080 || exit 1

SSL_CERT_FILE="$WORK/ca.pem" "$BIN/e2e_tun_forward" -v --server "192.168.77.2:$PORT" --identity identity.key \
    --bundle srv/bundle.json --name ntun0 >client.log 2>&1 &
CLIENT=$!
pids+=("$CLIENT")
: >>client.log
wait_until -p "$CLIENT" -l client.log "the client never brought its TUN device up" \
    grep -q "TUN device running, processing packets..." client.log || exit 1

# The adapter as the data path set it up.
has "$(ip -o addr show dev ntun0)" "inet 10.8.0.2/24" || fail "ntun0 has no 10.8.0.2/24"
link=$(ip -d link show dev ntun0)
has "$link" "mtu 1420" || fail "ntun0's MTU is not 1420"
has "$link" "alias Nolt Tunnel" || fail "ntun0's alias is not 'Nolt Tunnel'"
has "$link" "<.*UP.*>" || fail "ntun0 is not up"

ping -c 3 -W 3 10.8.0.1 >ping.log 2>&1 || fail "ping through the tunnel: $(cat ping.log)"
got=$(curl -s --max-time 10 http://10.8.0.1:8080/hello.txt)
[ "$got" = "through the tunnel" ] || fail "curl through the tunnel got '$got'"
want=$(sha256sum <www/blob.bin | cut -d' ' -f1)
got=$(curl -s --max-time 30 http://10.8.0.1:8080/blob.bin | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "a 3 MB download through the tunnel arrived changed or cut"
grep -q '"event":"decrypt_error"' record.jsonl && fail "the server could not decrypt a client message"

# The stop signal ends the data path cleanly, and the interface goes with the device.
kill -TERM "$CLIENT"
wait "$CLIENT"
rc=$?
[ "$rc" = 0 ] || fail "the data path ended with $rc: $(tail -5 client.log)"
grep -q "TUN uplink received shutdown signal, stopping\|TUN downlink received shutdown signal, stopping" client.log ||
    fail "no shutdown line from the data path"
ip link show dev ntun0 >/dev/null 2>&1 && fail "ntun0 outlived its device"

if [ "$failures" -ne 0 ]; then
    echo "--- client.log"; tail -30 client.log
    echo "--- server.log"; tail -30 server.log
    exit 1
fi
echo "tun_forward: ok"
