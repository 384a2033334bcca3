#!/usr/bin/env bash
# The full-tunnel run end to end between two network namespaces joined by a veth pair. The
# client's namespace (default route via the other side) runs nolt_service on its socket and
# then nolt in full-tunnel mode; the server's runs the test server forwarding the tunnel
# into a tun interface of its own, and a web server. ping and curl reach the web server
# through the tunnel; killing the test server makes nolt reconnect; stopping it for good
# makes nolt give up and hold the service's blocks until Ctrl+C, then Disconnect; a nolt
# killed hard leaves its route state, which the next start repairs. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping curl openssl "$PYTHON" nsenter unshare ss -- "$@"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
# wait_for FILE TEXT [TRIES]: until the file holds the text (50 ms per try).
wait_for() {
    for _ in $(seq "${3:-200}"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
    return 1
}
# addr_on DEV TEXT: the device's addresses show the text within 2 s; the kernel may list a
# new address a moment after the run reports the session.
addr_on() {
    for _ in $(seq 40); do ip -o addr show dev "$1" 2>/dev/null | grep -qF -- "$2" && return 0; sleep 0.05; done
    return 1
}

server_netns
full_tunnel_routes
tunnel_keys

PORT=
SERVER_PID=
start_server() { start_tunnel_server --record record.jsonl; }
stop_server() { kill -9 "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; }
# The test server makes a new identity key each start: the client forgets the old one, as
# if the same server came back.
restart_server() {
    rm -f known_hosts.json
    start_server
}
start_server

mkdir www
echo "through the tunnel" >www/hello.txt
nsenter -t "$SRV" -n "$PYTHON" -m http.server 8080 --bind 0.0.0.0 --directory www >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log -n "$SRV" "the web server (python http.server)" 127.0.0.1:8080 || exit 1

. "$HERE/lib/service.sh"
start_service

full_tunnel_config client.toml

NOLT_PID=
start_nolt() {
    "$NOLT" --config client.toml >>"$1" 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
}

# --- one session: the adapter, the service's blocks and permits, traffic through the tunnel
start_nolt nolt.log
if ! wait_for nolt.log "TUN device running, processing packets..." 400; then
    echo "FAIL: no session: $(tail -20 nolt.log)" >&2
    exit 1
fi
wait_for nolt.log "Leak-protection blocks active for the session" 1 || fail "no blocks line"
wait_for nolt.log "Tunnel permits active for this attempt's adapter" 1 || fail "no permits line"
addr_on nolt0 "inet 10.8.0.2/24" || fail "nolt0 has no 10.8.0.2/24: $(ip -o addr show dev nolt0 2>&1)"
[ -f nolt-data/nolt.pid ] && [ "$(cat nolt-data/nolt.pid)" = "$NOLT_PID" ] || fail "no pid file naming nolt"
[ -f "$NOLT_PROGRAMDATA/nolt/route_state.json" ] || fail "no route state written ahead"
# The example's DNS servers: the catch-all name-resolution rule through PowerShell.
grep -qF "Add-DnsClientNrptRule -Namespace '.' -NameServers @('1.1.1.1','8.8.8.8')" powershell.log ||
    fail "no name-resolution rule for the example's DNS servers: $(cat powershell.log 2>&1)"
# The covering routes take everything into the tunnel; the server itself stays outside.
for dst in 1.1.1.1 8.8.8.8 203.0.113.9 198.51.100.200; do
    ip route get "$dst" | grep -q "dev nolt0" || fail "$dst does not route into the tunnel: $(ip route get "$dst")"
done
ip route get 192.168.77.2 | grep -q "dev va" || fail "the server does not route outside the tunnel"
ip route show 192.168.77.2/32 | grep -q "via 192.168.77.2 dev va" || fail "no host route to the server"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the tunnel: $(cat ping.log)"
got=$(curl -s --max-time 10 http://172.31.0.1:8080/hello.txt)
[ "$got" = "through the tunnel" ] || fail "curl through the tunnel got '$got'"
ip route get 172.31.0.1 | grep -q "dev nolt0" || fail "the target does not route into the tunnel"
# The web server saw the tunnel's address, not the client's own on the veth.
grep -q '^10.8.0.2 .*"GET /hello.txt' web.log || fail "the request did not come through the tunnel: $(cat web.log)"
grep -q '^192.168.77.1 ' web.log && fail "a request went around the tunnel"
# The service's filters: the kill switch lets the server through and blocks the rest.
LUID=$(sed -n 's/.*LUID \(0x[0-9a-f]*\)).*/\1/p' nolt.log | head -1)
[ "$("$PROBE" verdict connect-v4 6 192.168.77.2 "$PORT" 2>&1)" = permit ] || fail "the server is not permitted"
[ "$("$PROBE" verdict connect-v4 6 198.51.100.1 443 2>&1)" = block ] || fail "off-tunnel traffic is not blocked"
[ -n "$LUID" ] && [ "$("$PROBE" verdict connect-v4 6 198.51.100.1 443 --luid "$((LUID))" 2>&1)" = permit ] ||
    fail "the tunnel adapter is not permitted"

# --- the server dies: the session is lost and nolt reconnects after its back-off
stop_server
wait_for nolt.log "Tunnel disconnected, reconnecting in" 400 || fail "no reconnect after the server died"
# The back-off is scaled down to a couple of seconds in all, less than a loaded machine may
# take to start the server again: nolt is held still meanwhile, so its attempts cannot run
# out before the server is back.
kill -STOP "$NOLT_PID"
restart_server
kill -CONT "$NOLT_PID"
for _ in $(seq 400); do [ "$(count nolt.log "TUN device running, processing packets...")" -ge 2 ] && break; sleep 0.05; done
[ "$(count nolt.log "TUN device running, processing packets...")" -ge 2 ] || fail "no second session: $(tail -5 nolt.log)"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the reconnect: $(cat ping.log)"

# --- the server goes for good: ten attempts, then the hold keeps the blocks until Ctrl+C
stop_server
wait_for nolt.log "NETWORKING BLOCKED (fail closed)" 600 || fail "no fail-closed hold: $(tail -5 nolt.log)"
wait_for nolt.log "Max connection attempts (10) reached, giving up" 1 || fail "no give-up line"
kill -0 "$NOLT_PID" 2>/dev/null || fail "nolt ended instead of holding"
[ "$("$PROBE" count 2>&1)" -gt 0 ] 2>/dev/null || fail "the blocks are gone during the hold"
[ "$("$PROBE" verdict connect-v4 6 198.51.100.1 443 2>&1)" = block ] || fail "the hold lets traffic out"
kill -INT "$NOLT_PID"
wait "$NOLT_PID"
rc=$?
[ "$rc" = 1 ] || fail "nolt ended with $rc after the hold, expected 1"
wait_for nolt.log "nolt-service removed the session's WFP filters" 1 || fail "no Disconnect after Ctrl+C"
[ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left after the Disconnect"
[ -f nolt-data/nolt.pid ] && fail "the pid file outlived nolt"
grep -qF "Remove-DnsClientNrptRule" powershell.log || fail "the name-resolution rule was never removed"

# --- killed hard in a session: the next start repairs the routes from the state file
restart_server
start_nolt crash.log
wait_for crash.log "TUN device running, processing packets..." 400 || fail "no session before the crash"
kill -9 "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null
[ -s "$NOLT_PROGRAMDATA/nolt/route_state.json" ] || fail "no route state left by the crash"
ip route show 192.168.77.2/32 | grep -q "dev va" || fail "the crash took the server's host route with it"
stop_server
start_nolt restart.log
wait_for restart.log "found leftover route state at" 200 || fail "the next start did not repair: $(head -20 restart.log)"
wait_for restart.log "Connecting VPN tunnel to" 200 || fail "the next start did not go on after the repair"
[ -z "$(ip route show 192.168.77.2/32)" ] || fail "the repair left the server's host route: $(ip route show 192.168.77.2/32)"
kill -INT "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null

if [ "$failures" -ne 0 ]; then
    echo "--- nolt.log"; tail -40 nolt.log
    echo "--- restart.log"; tail -20 restart.log 2>/dev/null
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_netns: ok"
