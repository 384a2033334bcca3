#!/usr/bin/env bash
# The full-tunnel run end to end between two network namespaces joined by a veth pair. The
# client's namespace (default route via the other side) runs nolt_service on its socket and
# then nolt in full-tunnel mode; the server's runs the test server forwarding the tunnel
# into a tun interface of its own, and a web server. ping and curl reach the web server
# through the tunnel; killing the test server makes nolt reconnect; stopping it for good
# makes nolt give up and hold the service's blocks until Ctrl+C, then Disconnect; a nolt
# killed hard leaves its route state, which the next start repairs before it comes up; a
# policy rule PowerShell will not remove is carried into the next session's record. Nothing
# leaves the machine.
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

# --- killed hard in a session with adapter DNS: the adapter goes with the process, and the
# next start, on an adapter of its own (a new GUID, as on Windows), repairs what is left and
# comes up
restart_server
start_nolt crash.log
wait_for crash.log "TUN device running, processing packets..." 400 || fail "no session before the crash"
kill -9 "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null
[ -s "$NOLT_PROGRAMDATA/nolt/route_state.json" ] || fail "no route state left by the crash"
grep -qF '"1.1.1.1"' "$NOLT_PROGRAMDATA/nolt/route_state.json" || fail "the crashed session had no adapter DNS recorded"
ip route show 192.168.77.2/32 | grep -q "dev va" || fail "the crash took the server's host route with it"
for _ in $(seq 100); do ip link show nolt0 >/dev/null 2>&1 || break; sleep 0.05; done
ip link show nolt0 >/dev/null 2>&1 && fail "the crashed run's adapter outlived it"
start_nolt restart.log
wait_for restart.log "found leftover route state at" 200 || fail "the next start did not repair: $(head -20 restart.log)"
wait_for restart.log "of an earlier session is gone" 200 || fail "the repair did not see the adapter was gone"
wait_for restart.log "TUN device running, processing packets..." 400 ||
    fail "the next start did not come up after a crash: $(grep -E "WARN|ERROR" restart.log | tail -5)"
grep -qF "failed to clear adapter DNS" restart.log && fail "the repair asked a vanished adapter to clear its DNS"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the crash and restart: $(cat ping.log)"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C after the restart"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C following the restart"
[ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] && fail "the route-state file outlived a clean stop after the restart"
[ -z "$(ip route show 192.168.77.2/32)" ] || fail "a host route to the server stayed: $(ip route show 192.168.77.2/32)"

# --- the policy rule cannot be removed at a stop (PowerShell refuses): the record keeps it,
# the next start carries it into its own record with a warning and comes up, and once
# PowerShell removes it again that session's stop leaves nothing
ps_exe="$NOLT_WINDOWS_DIR/System32/WindowsPowerShell/v1.0/powershell.exe"
cp "$ps_exe" powershell.ok
printf '#!/bin/sh\nfor a; do :; done\nprintf "%%s\\n" "$a" >>"%s"\ncase "$a" in *Remove-DnsClientNrptRule*) echo "Access is denied." >&2; exit 1;; esac\n' \
    "$WORK/powershell.log" >"$ps_exe"
start_nolt rule1.log
wait_for rule1.log "TUN device running, processing packets..." 400 || fail "no session before the refused removal"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C with the rule's removal refused"
wait_for rule1.log "failed to remove NRPT catch-all rule" 1 || fail "the refused removal was not reported"
grep -qF '"nrpt_dot_rule": true' "$NOLT_PROGRAMDATA/nolt/route_state.json" 2>/dev/null ||
    fail "the record does not keep the rule that could not be removed"
start_nolt rule2.log
wait_for rule2.log "TUN device running, processing packets..." 400 ||
    fail "the start after a refused removal did not come up: $(grep -E "WARN|ERROR" rule2.log | tail -5)"
wait_for rule2.log "carrying route changes an earlier session could not undo into this session's record" 1 ||
    fail "the rule was not carried with a warning"
grep -qF "Nolt-Tunnel-DNS" rule2.log || fail "the warning does not name the rule"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping with the rule carried: $(cat ping.log)"
cp powershell.ok "$ps_exe"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C with the rule carried"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C with the rule carried"
[ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] && fail "the carried rule's record outlived the session that removed it"
if [ "$failures" -ne 0 ]; then
    echo "--- nolt.log"; tail -40 nolt.log
    for f in restart.log rule1.log rule2.log; do echo "--- $f"; tail -20 "$f" 2>/dev/null; done
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_netns: ok"
