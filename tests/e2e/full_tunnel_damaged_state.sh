#!/usr/bin/env bash
# A route-state file that the next start cannot use, after a crash: the full-tunnel run is
# killed hard in a session, and its record is then cut in half, or given a byte that is not
# UTF-8, or a folder stands in its place. Each time the next start moves it aside (in the
# same folder, with the same protection, its bytes unchanged) before the new session writes
# its own, with a WARN that names the kept file and says the routes it listed must be checked
# by hand. Nothing is undone from it, nothing is retried, and the new session comes up.
# A record that can be neither used nor moved aside, met by the route setup at a reconnect,
# ends the run at once with its error, the blocks held until Ctrl+C, and stays as it was.
# Then a state folder that a tool opened to every user is moved aside whole, kept records
# and all, by the next start, which comes up in a new one, even with a folder where the
# run's lock file belongs. The last session stops clean. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl "$PYTHON" nsenter unshare mount ss stat cmp comm truncate -- "$@"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
NOLT_PID=

full_tunnel_stack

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

# --- at a reconnect, a record that can be neither used nor moved aside: the session is lost,
# and while the run retries, a record that does not parse appears as a mount point in the
# run's own mount namespace, where rename() refuses it (EBUSY). The first attempt that
# reaches the server again fails its route setup on it, and the leftover check after that
# ends the run at once with the record's error, holding the blocks until Ctrl+C.
FAIL_TAG=unmovable
log=unmovable.log
# Back-offs ten times longer than the rest of the script's, so that the attempts cannot run
# out before the run is held still below.
NOLT_TUN_RETRY_SCALE=0.1 unshare -m --propagation private "$NOLT" --config client.toml >>"$log" 2>&1 &
NOLT_PID=$!
pids+=("$NOLT_PID")
wait_until -p "$NOLT_PID" -l "$log" "the session before the reconnect never came up" session_up "$log" || exit 1
kill -9 "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null
# The lost session's routes go before the next connect, which fails on the server gone.
connect_failed() { grep -qF "Failed to connect VPN tunnel" "$log"; }
wait_until -p "$NOLT_PID" -l "$log" "no failed connect after the server died" connect_failed || exit 1
# Held still while the record is planted and the server started again: the back-offs would
# spend every attempt meanwhile.
kill -STOP "$NOLT_PID"
[ -e "$STATE" ] && fail "the lost session's record outlived its rollback: $(cat "$STATE")"
printf '{ cut' >"$STATE"
nsenter -t "$NOLT_PID" -m mount --bind "$STATE" "$STATE" || fail "could not bind the record over itself"
# The test server's identity key is new at each start: the client forgets the old one.
rm -f known_hosts.json
start_tunnel_server
kill -CONT "$NOLT_PID"
held() { grep -qF "NETWORKING BLOCKED (fail closed)" "$log"; }
wait_until -p "$NOLT_PID" -l "$log" "no fail-closed hold after the record that cannot be moved" held || exit 1
# The record's error: why it can be neither used nor moved, and its path.
unusable="could not parse route state file ("
cannot_move="; it could not be moved aside (Device or resource busy (os error 16)), and a route record nobody restored from is never written over: check by hand the routes it may list, then move $STATE out of the way"
grep -F "ERROR " "$log" | grep -F "Failed to set up tunnel routes: $unusable" | grep -qF "$cannot_move" ||
    fail "no route setup error naming the record: $(grep -E "WARN|ERROR" "$log" | tail -5)"
after=$(sed -n '/Failed to set up tunnel routes/,$p' "$log")
for text in "Connecting VPN tunnel" "Retrying" "Max connection attempts" "moved it to"; do
    [[ "$after" == *"$text"* ]] && fail "'$text' after the record that cannot be moved: $(grep -F "$text" <<<"$after" | head -3)"
done
[ "$(count "$log" "Failed to set up tunnel routes")" = 1 ] || fail "more than one route setup met the record"
kill -0 "$NOLT_PID" 2>/dev/null || fail "nolt ended instead of holding"
[ "$("$PROBE" verdict connect-v4 6 198.51.100.1 443 2>&1)" = block ] || fail "the hold lets traffic out"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C in the hold"
rc=$?
[ "$rc" = 1 ] || fail "nolt ended with $rc after the hold, expected 1"
grep -qF "nolt-service removed the session's WFP filters" "$log" || fail "no Disconnect after Ctrl+C"
grep "^Error: " "$log" | grep -F "Error: $unusable" | grep -qF "$cannot_move" ||
    fail "the run did not end with the record's error: $(grep "^Error: " "$log")"
# Never written over or moved.
[ "$(cat "$STATE")" = "{ cut" ] || fail "the record changed: $(cat "$STATE")"
[ "$(kept_records | wc -l)" = 3 ] || fail "a record was kept aside: $(kept_records)"
rm -f "$STATE"
FAIL_TAG=

# --- a folder opened to every user (as a tool that grants Users write access would), with
# a folder where the lock belongs: the next start moves it aside whole, kept records and all,
# and comes up in a new one
chmod o+w "$STATE_DIR"
rm -f "$STATE_DIR/full_tunnel.lock"
mkdir -p "$STATE_DIR/full_tunnel.lock/inside"
kept_before=$(cd "$STATE_DIR" && LC_ALL=C ls -d route_state.damaged-*.json | LC_ALL=C sort | paste -sd, | sed 's/,/, /g')
start_nolt repair.log
wait_until -p "$NOLT_PID" -l repair.log "the start in an opened folder never came up" session_up repair.log || exit 1
aside=$(ls -d "$NOLT_PROGRAMDATA"/nolt.untrusted-* 2>/dev/null)
if [ -z "$aside" ] || [ "$(echo "$aside" | wc -l)" != 1 ]; then
    fail "not one folder moved aside: $(ls -la "$NOLT_PROGRAMDATA")"
else
    grep -E "WARN " repair.log | grep -F "state directory $STATE_DIR was not securely owned/configured (" |
        grep -qF "; moved it to $aside unread and made a new one: the route records in it ($kept_before) were not restored from; the routes they list may remain and must be checked by hand" ||
        fail "no WARN naming the folder moved aside and its records: $(grep -F "state directory" repair.log)"
    [ -d "$aside/full_tunnel.lock/inside" ] || fail "the folder at the lock's path did not move with the rest"
    [ "$(cd "$aside" && LC_ALL=C ls -d route_state.damaged-*.json | LC_ALL=C sort | paste -sd, | sed 's/,/, /g')" = "$kept_before" ] ||
        fail "the kept records did not move with the folder: $(ls -la "$aside")"
fi
[ "$(stat -c '%a %u' "$STATE_DIR")" = "700 0" ] || fail "the new folder is not root's alone: $(stat -c '%a %u' "$STATE_DIR")"
[ -f "$STATE_DIR/full_tunnel.lock" ] || fail "the lock file was not made anew: $(ls -la "$STATE_DIR")"
[ "$(cat "$STATE_DIR/full_tunnel.lock")" = "$NOLT_PID" ] || fail "the lock file does not name the run"
[ -z "$(kept_records)" ] || fail "the new folder holds the old records"
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after the repair: $(cat ping.log)"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C after the repair"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C after the repair"

if [ "$failures" -ne 0 ]; then
    for f in cut.log not-utf8.log folder.log unmovable.log repair.log; do echo "--- $f"; tail -30 "$f"; done
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_damaged_state: ok"
