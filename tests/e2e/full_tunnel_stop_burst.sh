#!/usr/bin/env bash
# A second stop never cuts the first short, in a full-tunnel session, end to end between two
# network namespaces joined by a veth pair (as in full_tunnel_netns.sh). 8 rounds: the
# session up, a burst of SIGTERM; each round ends with exit code 0 and nothing of the session
# left: no pid file, route record, filter, adapter, covering route or name-resolution policy
# rule, the next round coming up on the same service. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip openssl "$PYTHON" nsenter unshare -- "$@"

full_tunnel_workspace
PORT=
SERVER_PID=
full_tunnel_stack

for round in $(seq 8); do
    log="nolt.$round.log"
    start_nolt "$log"
    wait_until -p "$NOLT_PID" -l "$log" "round $round: the session never came up" session_up "$log" || exit 1
    for _ in $(seq 200); do kill -TERM "$NOLT_PID" 2>/dev/null || break; done
    stop_run "$NOLT_PID" 0 "round $round: nolt still runs 30 s after the burst"
    rc=$?
    [ "$rc" = 0 ] || fail "round $round: nolt ended with $rc, expected 0"
    [ "$(grep -c "Received SIGTERM, initiating graceful shutdown..." "$log")" = 1 ] ||
        fail "round $round: not one request heard"
    grep -qF "TUN mode shutdown complete" "$log" || fail "round $round: the undo did not end"
    [ -e nolt-data/nolt.pid ] && fail "round $round: the pid file outlived the run"
    [ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] &&
        fail "round $round: a route-state file is left: $(cat "$NOLT_PROGRAMDATA/nolt/route_state.json")"
    [ "$("$PROBE" count 2>&1)" = 0 ] || fail "round $round: filters left: $("$PROBE" count 2>&1)"
    ip link show nolt0 >/dev/null 2>&1 && fail "round $round: the tunnel adapter is left"
    ip route get 1.1.1.1 | grep -q "dev nolt0" && fail "round $round: a covering route is left: $(ip route get 1.1.1.1)"
    [ "$(count powershell.log Add-DnsClientNrptRule)" = "$(count powershell.log Remove-DnsClientNrptRule)" ] ||
        fail "round $round: a name-resolution policy rule is left: $(tail -3 powershell.log)"
    if [ "$failures" -ne 0 ]; then
        echo "--- $log"; tail -30 "$log"
        echo "--- service.log"; tail -20 service.log
        exit 1
    fi
done
echo "full_tunnel_stop_burst: ok"
