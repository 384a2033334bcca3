#!/usr/bin/env bash
# One full-tunnel run at a time, end to end between two network namespaces joined by a veth
# pair (as in full_tunnel_netns.sh). A second nolt started beside a running session ends at
# once with an error naming the running one, and that session's pid file, filters, route
# state, routes and traffic stay as they were; `nolt --disconnect` still reaches the service
# meanwhile. The running nolt killed hard leaves no lock behind: the next start comes up.
# With the service gone at Ctrl+C, the blocks stay and nolt ends with a non-zero status.
# Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl "$PYTHON" nsenter unshare timeout -- "$@"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
server_netns
full_tunnel_routes
tunnel_keys
PORT=
SERVER_PID=
start_tunnel_server
. "$HERE/lib/service.sh"
start_service
full_tunnel_config client.toml

NOLT_PID=
in_session() { grep -qF "TUN device running, processing packets..." "$1"; }
# state: what a running session owns, as others see it.
state() {
    echo "pid file: $(cat nolt-data/nolt.pid 2>&1)"
    echo "filters: $("$PROBE" count 2>&1)"
    echo "off-tunnel: $("$PROBE" verdict connect-v4 6 198.51.100.1 443 2>&1)"
    echo "the server: $("$PROBE" verdict connect-v4 6 192.168.77.2 "$PORT" 2>&1)"
    echo "route state: $(cat "$NOLT_PROGRAMDATA/nolt/route_state.json" 2>&1)"
    echo "policy rules: $(count powershell.log Add-DnsClientNrptRule) added, $(count powershell.log Remove-DnsClientNrptRule) removed"
    echo "routes:"
    ip route show
}

# --- a session
start_nolt first.log
FIRST=$NOLT_PID
wait_until -p "$FIRST" -l first.log "the first nolt never reached its session" in_session first.log || exit 1
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the first session: $(cat ping.log)"
state >before.txt

# --- a second start beside it: refused before it touches anything
timeout -k 5 60 "$NOLT" --config client.toml >second.log 2>&1
rc=$?
[ "$rc" = 1 ] || fail "the second nolt ended with $rc, expected 1"
grep -qxF "Error: another full-tunnel run is active (process $FIRST); only one can run at a time" second.log ||
    fail "the second nolt did not name the running one: $(tail -5 second.log)"
for text in "Saved PID" "found leftover route state" "Connecting VPN tunnel" "removed leftover"; do
    grep -qF "$text" second.log && fail "the second nolt went on to '$text'"
done
state >after.txt
diff before.txt after.txt >state.diff || fail "the second start changed the running session: $(cat state.diff)"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the second start: $(cat ping.log)"
kill -0 "$FIRST" 2>/dev/null || fail "the first nolt ended"
grep -qF "Tunnel disconnected" first.log && fail "the first session was lost: $(grep -F "TUN device error" first.log)"

# --- the service's Disconnect still works while a run holds the lock
out=$("$NOLT" --disconnect 2>&1)
rc=$?
[ "$rc" = 0 ] && [[ "$out" == *"nolt-service deleted 40 Nolt WFP filter(s); networking is open"* ]] ||
    fail "--disconnect beside a run: exit code $rc, '$out'"

# --- killed hard: nothing holds the machine, the next start repairs and comes up
kill -9 "$FIRST"
wait "$FIRST" 2>/dev/null
start_nolt next.log
wait_until -p "$NOLT_PID" -l next.log "the start after the crash never reached its session" in_session next.log || exit 1
grep -qF "found leftover route state at" next.log || fail "the start after the crash did not repair"
[ "$(cat nolt-data/nolt.pid 2>&1)" = "$NOLT_PID" ] || fail "the pid file does not name the new run"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the crash: $(cat ping.log)"

# --- the service gone at Ctrl+C: the blocks stay, and the exit status says so
stop_service
stop_run "$NOLT_PID" INT "nolt still runs 30 s after Ctrl+C"
rc=$?
[ "$rc" = 1 ] || fail "nolt ended with $rc after a failed Disconnect, expected 1"
grep -qF "nolt-service could not remove the WFP filters: " next.log || fail "no error for the failed Disconnect"
grep -qF "; the machine stays offline (fail closed) — recover with \`nolt --disconnect\` or \`nolt-service --reset-filters\`" \
    next.log || fail "the failed Disconnect's error lacks the recovery"
grep -q "^Error: " next.log && fail "the failed Disconnect was reported twice: $(grep "^Error: " next.log)"
[ "$("$PROBE" verdict connect-v4 6 198.51.100.1 443 2>&1)" = block ] || fail "the machine is open after the failed Disconnect"
[ -e nolt-data/nolt.pid ] && fail "the pid file outlived nolt"
[ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] && fail "the routes were not rolled back"

if [ "$failures" -ne 0 ]; then
    for f in first.log second.log next.log service.log; do echo "--- $f"; tail -30 "$f"; done
    exit 1
fi
echo "full_tunnel_one_run: ok"
