#!/usr/bin/env bash
# Where the full tunnel's state folder meets data_dir, and what a stranger's state folder puts
# in the way of a start, end to end between two network namespaces joined by a veth pair.
# ProgramData is open to every user (sticky, as on Windows), and a stranger (uid 65534) works
# against the elevated run:
# - a data_dir that is the state folder under another spelling (through "..", through a bind
#   mount) or that holds it is refused before anything is written or deleted: a crashed
#   session's record stays as it was, and the next start with another data_dir restores from it;
# - record names the stranger made in their folder (a line feed, escape sequences, one very
#   long, many) reach the log escaped, five of them, each cut short, the rest counted;
# - the stranger holding the lock file of their folder, naming a process that runs, is no
#   session: the start ends at once saying so, nothing of the folder changes, and once the
#   stranger has let go the next start moves it aside and comes up.
# Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip openssl "$PYTHON" nsenter unshare mount setpriv pgrep sha256sum -- "$@"

source "$HERE/lib/stranger.bash"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
full_tunnel_stack

STATE_DIR="$NOLT_PROGRAMDATA/nolt"
RECORD="$STATE_DIR/route_state.json"
LOCK="$STATE_DIR/full_tunnel.lock"
chmod 1777 "$NOLT_PROGRAMDATA"

# up_with CONFIG LOG: a session that must come up.
up_with() {
    start_with "$1" "$2"
    wait_until -p "$NOLT_PID" -l "$2" "the start with $1 never came up" session_up "$2" || exit 1
}
PREPARE="Error: Failed to prepare the route state directory Caused by:"
UNTRUSTED="$STATE_DIR is not securely owned or configured ($STATE_DIR is owned by neither SYSTEM nor Administrators)"

# --- 1. A crashed session's record, then data_dir at the state folder under other spellings.
FAIL_TAG="data_dir at the state folder"
up_with client.toml crashed.log
kill -9 "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null
[ -s "$RECORD" ] || { echo "FAIL [$FAIL_TAG]: no record left by the crash" >&2; exit 1; }
record_then=$(sha256sum <"$RECORD")
mkdir "$NOLT_PROGRAMDATA/x" "$WORK/bound"
# What the state folder holds but the lock file, which each start's lock names it in.
held_then=$(fingerprint "$STATE_DIR" | grep -v full_tunnel.lock)
programdata_then=$(ls -A "$NOLT_PROGRAMDATA")
# SPELLING SHOWN_AS WHERE [WRAPPER...] each: data_dir as written, as the error names it, and
# how it meets the state folder.
BIND=(unshare -m sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' "$STATE_DIR" "$WORK/bound")
check_refused() {
    local spelling=$1 where=$2
    shift 2
    variant meet.toml data_dir "\"$spelling\""
    : >meet.log
    run_to_end meet.toml meet.log "$@"
    local rc=$?
    [ "$rc" = 1 ] || fail "$spelling: exit code $rc, expected 1"
    [ "$(error_of meet.log)" = "Error: data_dir $spelling $where the full tunnel's state folder $STATE_DIR, where it keeps its route records, which the data directory's files would meet: choose another data_dir " ] ||
        fail "$spelling: the error: $(error_of meet.log)"
    for text in "Saved PID" "legacy route state" "found leftover route state"; do
        grep -qF "$text" meet.log && fail "$spelling: the start went on to '$text'"
    done
    [ "$(sha256sum <"$RECORD")" = "$record_then" ] || fail "$spelling: the crashed session's record changed"
    [ "$(fingerprint "$STATE_DIR" | grep -v full_tunnel.lock)" = "$held_then" ] ||
        fail "$spelling: the state folder changed: $(diff <(echo "$held_then") <(fingerprint "$STATE_DIR"))"
    [ "$(ls -A "$NOLT_PROGRAMDATA")" = "$programdata_then" ] || fail "$spelling: ProgramData changed: $(ls -A "$NOLT_PROGRAMDATA")"
}
check_refused "$NOLT_PROGRAMDATA/x/../nolt" is
check_refused "$WORK/bound" is "${BIND[@]}"
check_refused "$NOLT_PROGRAMDATA/x/.." holds
# Not there yet: judged by the deepest of its folders that is, before any of it is made.
check_refused "$STATE_DIR/new/deeper" "lies inside"
[ ! -e "$STATE_DIR/new" ] || fail "a folder was made inside the state folder"
# A line feed in data_dir, whose element is a link the run refuses: the error names it
# escaped, and forges no log line.
FORGED="2026-01-01T00:00:00Z ERROR forged"
mkdir "$WORK/lf"$'\n'"$FORGED"
ln -s "$WORK/bound" "$WORK/lf"$'\n'"$FORGED/link"
{ printf 'data_dir = "%s"\n' "$WORK/lf\\n$FORGED/link/data"; grep -v '^data_dir = ' client.toml; } >lf.toml
run_to_end lf.toml lf.log
rc=$?
[ "$rc" = 1 ] || fail "a link in data_dir: exit code $rc, expected 1"
[ "$(error_of lf.log)" = "Error: Failed to create the data directory $WORK/lf\x0a$FORGED/link/data Caused by: $WORK/lf\x0a$FORGED/link is a symbolic link or junction, which a full-tunnel run never follows: it runs elevated, and a link there could lead its files anywhere " ] ||
    fail "a link in data_dir: the error: $(error_of lf.log)"
grep -qF "$FORGED" <(grep -vF "$WORK/lf\x0a$FORGED" lf.log) && fail "a link in data_dir: a log line was forged"
[ -z "$(ls -A "$WORK/bound")" ] || fail "a link in data_dir: something was made through it"
# The record of the crash is still there for a start with another data_dir to restore from.
up_with client.toml restored.log
grep -qF "found leftover route state at $RECORD; restoring system routing" restored.log ||
    fail "the next start did not restore from the crashed session's record"
stop_clean "after the refusals"
FAIL_TAG=

# --- 2. The stranger's record names: escaped, five, each cut short, the rest counted.
FAIL_TAG="record names"
rm -rf "$STATE_DIR" "$NOLT_PROGRAMDATA"/nolt.untrusted-* "$NOLT_PROGRAMDATA/x"
cat >names.py <<'EOF'
# The stranger's folder, and route records named to forge a log line, move a terminal's
# cursor, and fill a line: 33 of them.
import os, sys
os.mkdir(sys.argv[1])
names = ["route_state.\n2026-01-01T00:00:00Z ERROR forged by the stranger", "route_state.\x1b[2J\x1b]0;owned\x07",
         "route_state.!" + "x" * 240] + [f"route_state.{n:02}.json" for n in range(30)]
for name in names:
    open(os.path.join(sys.argv[1], name), "w").write("{}")
EOF
"${STRANGER[@]}" "$PYTHON" names.py "$STATE_DIR" || fail "the stranger's folder was not made"
asides_then=$(asides)
up_with client.toml names.log
warned=$(grep -F "was not securely owned/configured" names.log)
[ "$(grep -c . <<<"$warned")" = 1 ] || fail "not one WARN of the move: $warned"
shown='(route_state.\x0a2026-01-01T00:00:00Z ERROR forged by the stranger, route_state.\x1b[2J\x1b]0;owned\x07, '
shown+="route_state.!$(printf 'x%.0s' $(seq 51))..., route_state.00.json, route_state.01.json and 28 more)"
[[ "$warned" == *"the route records in it $shown were not restored from"* ]] || fail "the records named: $warned"
[ "${#warned}" -lt 1000 ] || fail "the WARN is ${#warned} characters long"
grep -q "^2026-01-01T00:00:00Z ERROR forged" names.log && fail "a log line was forged"
grep -q $'\e' names.log && fail "an escape sequence reached the log"
[ "$(comm -13 <(echo "$asides_then") <(asides) | wc -l)" = 1 ] || fail "not one folder moved aside"
stop_clean "after the names"
FAIL_TAG=

# --- 3. The stranger holds the lock file of their folder, naming process 1, which runs.
FAIL_TAG="stranger's lock"
rm -rf "$STATE_DIR"
"${STRANGER[@]}" mkdir "$STATE_DIR"
cat >hold.py <<'EOF'
# The stranger's lock file: made, naming process 1, locked and held until killed.
import fcntl, os, signal, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, b"1")
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").write("locked")
signal.pause()
EOF
mkdir -m 1777 shared
"${STRANGER[@]}" "$PYTHON" hold.py "$LOCK" shared/holding &
HOLDER=$!
pids+=("$HOLDER")
wait_until -p "$HOLDER" "the stranger never took their lock" test -s shared/holding || exit 1
folder_then=$(fingerprint "$STATE_DIR")
asides_then=$(asides)
started=$(date +%s%N)
run_to_end client.toml lock.log
rc=$?
took_ms=$((($(date +%s%N) - started) / 1000000))
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
[ "$(error_of lock.log)" = "$PREPARE $UNTRUSTED, and another program holds its lock file $LOCK, which no full-tunnel run made: the file is owned by S-1-22-1-65534, neither SYSTEM nor Administrators; it is not a full-tunnel run: an administrator must end that program, or remove the folder " ] ||
    fail "the error: $(error_of lock.log)"
# A run's lock of a process that is gone is waited for five seconds; a stranger's is not.
[ "$took_ms" -lt 4000 ] || fail "the start took $took_ms ms to refuse"
grep -qF "another full-tunnel run is active" lock.log && fail "the stranger was taken for a session"
[ "$(fingerprint "$STATE_DIR")" = "$folder_then" ] || fail "the stranger's folder changed"
[ "$(asides)" = "$asides_then" ] || fail "a folder was moved aside"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
up_with client.toml after.log
grep -qF "state directory $STATE_DIR was not securely owned/configured" after.log ||
    fail "the stranger's folder was not moved aside once they let go"
[ "$(stat -c '%u %a' "$STATE_DIR")" = "0 700" ] || fail "the new state folder: $(stat -c '%u %a' "$STATE_DIR")"
stop_clean "after the stranger let go"
FAIL_TAG=

finish full_tunnel_stranger_state
