#!/usr/bin/env bash
# A route-state file that the next start cannot use, after a crash: the full-tunnel run is
# killed hard in a session, and its record is then cut in half, or given a byte that is not
# UTF-8, or a folder stands in its place. Each time the next start moves it aside (in the
# same folder, with the same protection, its bytes unchanged) before the new session writes
# its own, with a WARN that names the kept file and says the routes it listed must be checked
# by hand. Nothing is undone from it, nothing is retried, and the new session comes up.
# Then a state folder that a tool opened to every user is repaired by the next start, which
# comes up, even with a folder where the run's lock file belongs. The last session stops
# clean; the kept files stay until that repair. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl "$PYTHON" nsenter unshare ss stat cmp comm truncate -- "$@"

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

# damage KIND: what is done to the crashed session's record.
damage() {
    case $1 in
    cut) truncate -s $(($(stat -c %s "$STATE") / 2)) "$STATE" ;;
    not-utf8) { head -c 20 "$STATE"; printf '\377'; tail -c +21 "$STATE"; } >damaged.tmp && cat damaged.tmp >"$STATE" ;;
    folder) rm -f "$STATE" && mkdir -p "$STATE/inside" ;;
    esac
}
# why KIND: the start of the WARN for the kept record.
why() {
    case $1 in
    cut) echo "could not parse route state file (" ;;
    not-utf8) echo "refusing to restore from untrusted route state $STATE: Failed to read $STATE: stream did not contain valid UTF-8" ;;
    folder) echo "refusing to restore from untrusted route state $STATE: $STATE is a folder, not a file" ;;
    esac
}

start_nolt first.log
wait_until -p "$NOLT_PID" -l first.log "the first session never came up" session_up first.log || exit 1
# The kept records, a line each, sorted.
kept_records() { ls -d "$STATE_DIR"/route_state.damaged-*.json 2>/dev/null | sort; }
kept_then=
for kind in cut not-utf8 folder; do
    FAIL_TAG=$kind
    # --- a session killed hard leaves its record, which is then damaged in place
    kill -9 "$NOLT_PID"
    wait "$NOLT_PID" 2>/dev/null
    [ -s "$STATE" ] || { echo "FAIL [$kind]: no route state left by the crash" >&2; exit 1; }
    protection=$(stat -c '%a %u %g' "$STATE")
    damage "$kind"
    [ "$kind" = folder ] && protection=$(stat -c '%a %u %g' "$STATE")
    rm -rf damaged && cp -a "$STATE" damaged
    kept_then=$(kept_records)

    # --- the next start keeps it and comes up at its first attempt
    log=$kind.log
    start_nolt "$log"
    wait_until -p "$NOLT_PID" -l "$log" "the start after the damage never came up" session_up "$log" || exit 1
    kept_now=$(kept_records)
    new=$(comm -13 <(echo "$kept_then") <(echo "$kept_now"))
    if [ -z "$new" ] || [ "$(echo "$new" | wc -l)" != 1 ] || [ -n "$(comm -23 <(echo "$kept_then") <(echo "$kept_now"))" ]; then
        fail "not one more kept record beside the earlier ones: $(ls -la "$STATE_DIR")"
    else
        if [ "$kind" = folder ]; then
            [ -d "$new/inside" ] || fail "the kept folder is not the one that stood there: $(ls -la "$new")"
        else
            cmp -s damaged "$new" || fail "the kept record does not hold the damaged bytes"
        fi
        [ "$(stat -c '%a %u %g' "$new")" = "$protection" ] ||
            fail "the kept record's protection changed: $(stat -c '%a %u %g' "$new"), was $protection"
        grep -E "WARN " "$log" | grep -F "$(why "$kind")" |
            grep -qF "; moved it to $new for manual inspection: the routes it listed may remain and must be checked by hand" ||
            fail "no WARN naming the kept record: $(grep -F "route state" "$log")"
    fi
    for text in "route restore incomplete" "Failed to set up tunnel routes" "Retrying" "(attempt 2)"; do
        grep -qF "$text" "$log" && fail "'$text' after the damaged record: $(grep -F "$text" "$log" | head -3)"
    done
    grep -qF '"adapter_luid"' "$STATE" || fail "the new session wrote no record of its own"
    ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the tunnel after the damaged record: $(cat ping.log)"
done
FAIL_TAG=

stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C"
grep -qF "TUN mode shutdown complete" folder.log || fail "no clean stop"
[ -e "$STATE" ] && fail "the new session's record outlived its clean stop"
[ "$(kept_records | wc -l)" = 3 ] || fail "the kept records did not survive the stop"

# --- a folder opened to every user (as a tool that grants Users write access would), with
# a folder where the lock belongs: the next start repairs it and comes up
chmod o+w "$STATE_DIR"
mkdir -p "$STATE_DIR/full_tunnel.lock/inside"
start_nolt repair.log
wait_until -p "$NOLT_PID" -l repair.log "the start in an opened folder never came up" session_up repair.log || exit 1
grep -qF "state directory $STATE_DIR was not securely owned/configured; taking ownership, resetting its ACL and deleting its contents" \
    repair.log || fail "no WARN of the folder's repair"
[ $((0$(stat -c '%a' "$STATE_DIR") & 07)) = 0 ] || fail "the folder was not closed again: $(stat -c '%a' "$STATE_DIR")"
[ -f "$STATE_DIR/full_tunnel.lock" ] || fail "the lock file was not made anew: $(ls -la "$STATE_DIR")"
[ "$(cat "$STATE_DIR/full_tunnel.lock")" = "$NOLT_PID" ] || fail "the lock file does not name the run"
[ -z "$(kept_records)" ] || fail "the repair kept what the folder held"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the repair: $(cat ping.log)"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C after the repair"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C after the repair"

if [ "$failures" -ne 0 ]; then
    for f in cut.log not-utf8.log folder.log repair.log; do echo "--- $f"; tail -30 "$f"; done
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_damaged_state: ok"
