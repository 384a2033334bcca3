#!/usr/bin/env bash
# A route-state file damaged from outside after a crash: the full-tunnel run is killed hard in
# a session, its record is cut in half, and the next start moves the record aside (in the
# same folder, with the same protection, its bytes unchanged) before the new session writes
# its own, with a WARN that names the kept file and says the routes it listed must be checked
# by hand. Nothing is undone from it. The new session comes up and stops clean; the kept file
# stays. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl "$PYTHON" nsenter unshare ss stat cmp truncate -- "$@"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
NOLT_PID=

server_netns
full_tunnel_routes
tunnel_keys
start_tunnel_server

. "$HERE/lib/service.sh"
start_service

full_tunnel_config client.toml
session_up() { grep -qF "TUN device running, processing packets..." "$1"; }

STATE_DIR="$NOLT_PROGRAMDATA/nolt"
STATE="$STATE_DIR/route_state.json"

# --- a session killed hard leaves its record; the record is then cut in half in place
start_nolt crash.log
wait_until -p "$NOLT_PID" -l crash.log "the first session never came up" session_up crash.log || exit 1
kill -9 "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null
[ -s "$STATE" ] || { echo "FAIL: no route state left by the crash" >&2; exit 1; }
protection=$(stat -c '%a %u %g' "$STATE")
truncate -s $(($(stat -c %s "$STATE") / 2)) "$STATE"
cp "$STATE" damaged.json

# --- the next start keeps the damaged record and comes up
start_nolt restart.log
wait_until -p "$NOLT_PID" -l restart.log "the start after the damage never came up" session_up restart.log || exit 1
kept=("$STATE_DIR"/route_state.damaged-*.json)
if [ "${#kept[@]}" -ne 1 ] || [ ! -f "${kept[0]}" ]; then
    fail "not one kept record beside the new one: $(ls -la "$STATE_DIR")"
else
    cmp -s damaged.json "${kept[0]}" || fail "the kept record does not hold the damaged bytes"
    [ "$(stat -c '%a %u %g' "${kept[0]}")" = "$protection" ] ||
        fail "the kept record's protection changed: $(stat -c '%a %u %g' "${kept[0]}"), was $protection"
    grep -E "WARN .*could not parse route state file \(" restart.log |
        grep -qF "); moved it to ${kept[0]} for manual inspection: the routes it listed may remain and must be checked by hand" ||
        fail "no WARN naming the kept record: $(grep -F "route state" restart.log)"
fi
grep -qF "route restore incomplete" restart.log && fail "something was undone from the damaged record"
grep -qF '"adapter_luid"' "$STATE" || fail "the new session wrote no record of its own"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the tunnel after the damaged record: $(cat ping.log)"

stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C"
grep -qF "TUN mode shutdown complete" restart.log || fail "no clean stop"
[ -e "$STATE" ] && fail "the new session's record outlived its clean stop"
[ "${#kept[@]}" -eq 1 ] && { cmp -s damaged.json "${kept[0]}" || fail "the kept record did not survive the stop"; }

if [ "$failures" -ne 0 ]; then
    echo "--- restart.log"; tail -40 restart.log
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_damaged_state: ok"
