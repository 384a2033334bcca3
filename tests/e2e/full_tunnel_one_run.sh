#!/usr/bin/env bash
# One full-tunnel run at a time, end to end between two network namespaces joined by a veth
# pair (as in full_tunnel_netns.sh). A second nolt started beside a running session ends at
# once with an error naming the running one, and that session's pid file, filters, route
# state, routes and traffic stay as they were, also when the state folder was opened to every
# user meanwhile; `nolt --disconnect` still reaches the service meanwhile. The running nolt
# killed hard leaves no lock behind. Another killed hard while PowerShell adds the
# name-resolution policy rule takes that PowerShell with it: the add never completes, and the
# next start's repair removes the rule the record names. A start beside a foreign holder of
# the lock waits a few seconds, then names no process; one whose holder lets go meanwhile
# comes up. With the service gone at Ctrl+C, the blocks stay and nolt ends with a non-zero
# status. A folder, link or FIFO at the lock's path is named for what it is. Nothing leaves
# the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl "$PYTHON" nsenter unshare timeout flock pkill mkfifo stat -- "$@"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
PORT=
SERVER_PID=
full_tunnel_stack

NOLT_PID=
STATE_DIR="$NOLT_PROGRAMDATA/nolt"
LOCK="$STATE_DIR/full_tunnel.lock"
# state: what a running session owns, as others see it.
state() {
    echo "pid file: $(cat nolt-data/nolt.pid 2>&1)"
    echo "state folder: $(stat -c '%a %u' "$STATE_DIR") $(ls -A "$STATE_DIR" | tr '\n' ' ')"
    echo "lock file: $(cat "$LOCK" 2>&1)"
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
wait_until -p "$FIRST" -l first.log "the first nolt never reached its session" session_up first.log || exit 1
ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the first session: $(cat ping.log)"

# refused_beside WHAT CONFIG LOG: a start beside the first session, which must end at once
# naming it, having changed nothing that session owns.
refused_beside() {
    local what=$1 config=$2 log=$3 rc text
    state >before.txt
    timeout -k 5 60 "$NOLT" --config "$config" >"$log" 2>&1
    rc=$?
    [ "$rc" = 1 ] || fail "$what ended with $rc, expected 1"
    grep -qxF "Error: another full-tunnel run is active (process $FIRST); only one can run at a time" "$log" ||
        fail "$what did not name the running one: $(tail -5 "$log")"
    for text in "was not securely owned" "Saved PID" "found leftover route state" "Connecting VPN tunnel" \
        "removed leftover"; do
        grep -qF "$text" "$log" && fail "$what went on to '$text'"
    done
    state >after.txt
    diff before.txt after.txt >state.diff || fail "$what changed the running session: $(cat state.diff)"
    ping -c 2 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping after $what: $(cat ping.log)"
}

# --- a second start beside it: refused before it touches anything
refused_beside "the second start" client.toml second.log
kill -0 "$FIRST" 2>/dev/null || fail "the first nolt ended"
grep -qF "Tunnel disconnected" first.log && fail "the first session was lost: $(grep -F "TUN device error" first.log)"

# --- a start beside it after a tool opened the state folder to every user: the folder is
# judged insecure, but it is repaired only once no run holds it, so nothing in it changes
sed 's/^interface_name = "nolt0"/interface_name = "nolt1"/' client.toml >client2.toml
grep -qF 'interface_name = "nolt1"' client2.toml || fail "no second adapter name in client2.toml"
chmod o+w "$STATE_DIR"
refused_beside "the start in the opened folder" client2.toml opened.log
chmod o-w "$STATE_DIR"

# --- the service's Disconnect still works while a run holds the lock
out=$("$NOLT" --disconnect 2>&1)
rc=$?
[ "$rc" = 0 ] && [[ "$out" == *"nolt-service deleted 40 Nolt WFP filter(s); networking is open"* ]] ||
    fail "--disconnect beside a run: exit code $rc, '$out'"

# --- killed hard: nothing holds the machine
kill -9 "$FIRST"
wait "$FIRST" 2>/dev/null

# --- killed hard while PowerShell adds the policy rule: the add ends with nolt
# gone PID: the process has ended (a zombie counts: whatever adopted it may not reap it).
gone() { [ ! -e "/proc/$1" ] || [ "$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
touch powershell.hold
start_nolt adding.log
ADDING=$NOLT_PID
wait_until -p "$ADDING" -l adding.log "nolt never reached the policy rule's add" test -s powershell.adding || exit 1
read -r stand_in <powershell.adding
held_at=$(count powershell.log "")
grep -qF '"nrpt_dot_rule": true' "$NOLT_PROGRAMDATA/nolt/route_state.json" ||
    fail "the record does not name the rule before its add: $(cat "$NOLT_PROGRAMDATA/nolt/route_state.json" 2>&1)"
kill -9 "$ADDING"
wait "$ADDING" 2>/dev/null
for _ in $(seq 200); do gone "$stand_in" && break; sleep 0.05; done
gone "$stand_in" || fail "the PowerShell stand-in (pid $stand_in) still adds 10 s after nolt was killed"
rm -f powershell.hold

# --- the lock held by a process that is no nolt, its file naming a process long gone (as
# after a crash on Windows, which drops a dead process's locks late): the start waits a few
# seconds, then names no process, and repairs nothing
lock_held() { ! flock -n "$LOCK" true; }
# flock itself holds the lock (-o: its command does not inherit it), so it goes with flock.
hold_lock() {
    flock -o "$LOCK" sleep "$1" </dev/null >/dev/null 2>&1 &
    HOLDER=$!
    pids+=("$HOLDER")
}
release_lock() { pkill -P "$HOLDER" sleep; kill "$HOLDER"; wait "$HOLDER" 2>/dev/null; }
printf 4294967280 >"$LOCK"
hold_lock 120
pids+=("$HOLDER")
wait_until -p "$HOLDER" "flock never took the lock" lock_held || exit 1
timeout -k 5 60 "$NOLT" --config client.toml >held.log 2>&1
rc=$?
[ "$rc" = 1 ] || fail "the start beside a foreign holder ended with $rc, expected 1"
grep -qxF "Error: another process holds the lock $LOCK; only one full-tunnel run can run at a time" held.log ||
    fail "the start beside a foreign holder: $(tail -5 held.log)"
grep -qF "found leftover route state" held.log && fail "the start beside a foreign holder repaired"
release_lock
# A holder that lets go within that wait lets the next start come up.
hold_lock 2
wait_until -p "$HOLDER" "flock never took the lock again" lock_held || exit 1

# --- the next start repairs and comes up
start_nolt next.log
wait_until -p "$NOLT_PID" -l next.log "the start after the crash never reached its session" session_up next.log ||
    exit 1
grep -qF "found leftover route state at" next.log || fail "the start after the crash did not repair"
# The cut-short add never completed, before the repair or after it, and the repair removed
# the rule it might have made before the next add.
[ "$(count powershell.log Add-DnsClientNrptRule)" = "$(($(count powershell.log "add completed") + 1))" ] ||
    fail "the add cut short by the kill completed: $(cat powershell.log)"
sed -n "$((held_at + 1))p" powershell.log | grep -qF "Remove-DnsClientNrptRule" ||
    fail "the repair did not remove the policy rule first: $(tail -n +"$held_at" powershell.log)"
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

# --- what is no lock file at the lock's path is named, never followed or written
touch elsewhere
for kind in folder link fifo; do
    rm -rf "$LOCK"
    case $kind in
    folder) mkdir "$LOCK"; what="is a folder, not a file" ;;
    link) ln -s "$WORK/elsewhere" "$LOCK"; what="is a symbolic link or junction, not a file" ;;
    fifo) mkfifo "$LOCK"; what="is a FIFO, not a file" ;;
    esac
    timeout -k 5 60 "$NOLT" --config client.toml >lock-$kind.log 2>&1
    rc=$?
    [ "$rc" = 1 ] || fail "a $kind at the lock's path: exit code $rc, expected 1"
    grep -qF "$LOCK $what: remove it, and the next start makes the lock file itself" lock-$kind.log ||
        fail "a $kind at the lock's path is not named: $(tail -3 lock-$kind.log)"
    grep -qF "Saved PID" lock-$kind.log && fail "a $kind at the lock's path: the start went on"
done
[ -s elsewhere ] && fail "the link at the lock's path was written through"
rm -rf "$LOCK"

if [ "$failures" -ne 0 ]; then
    for f in first.log second.log opened.log adding.log held.log next.log service.log; do echo "--- $f"; tail -30 "$f"; done
    exit 1
fi
echo "full_tunnel_one_run: ok"
