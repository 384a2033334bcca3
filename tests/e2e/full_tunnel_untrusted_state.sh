#!/usr/bin/env bash
# A state folder that another user made, or whose protection was loosened, is never used or
# entered by a full-tunnel start, end to end between two network namespaces joined by a veth
# pair. ProgramData is open to every user (sticky, as on Windows), and a stranger (uid 65534)
# works against the elevated run:
# - two starts together beside the stranger's folder, with a folder where the lock belongs and
#   the folder's move slowed, never give two runs: one session comes up, the other start ends
#   naming it, the stranger's folder is moved aside whole, and Ctrl+C leaves no filters;
# - the stranger swapping their folder with a link to a root-only folder while nolt starts
#   again and again: that folder never changes, and nothing is made in the stranger's;
# - a data folder that is a link, or lies beyond one, ends the start before anything is written
#   there; links planted at the pid file, the statistics history and a legacy route record in a
#   data folder are never written or deleted through;
# - a descriptor the stranger kept of the lock file in their folder locks nothing once the
#   folder is moved aside;
# - a crashed session's record in a folder opened to everybody moves aside with the folder,
#   unread and unchanged, and the next session comes up at its first attempt.
# Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip openssl "$PYTHON" nsenter unshare strace setpriv pgrep flock stat comm sha256sum -- "$@"

source "$HERE/lib/stranger.bash"

full_tunnel_workspace
# A tracee outlives strace killed at an early exit: it goes first.
trap 'for p in "${pids[@]}"; do child=$(traced_nolt "$p") && kill -9 $child; done; tunnel_cleanup' EXIT
export NOLT_TUN_RETRY_SCALE=0.01
full_tunnel_stack

STATE_DIR="$NOLT_PROGRAMDATA/nolt"
LOCK="$STATE_DIR/full_tunnel.lock"
# As on Windows: anyone may make a folder in ProgramData, only its maker may move or delete it.
chmod 1777 "$NOLT_PROGRAMDATA"
# Where users may write, as their profiles are on Windows.
SHARED="$WORK/shared"
mkdir -m 1777 "$SHARED"

# traced OUT TRACE INJECTION...: TRACED, the wrapper that runs nolt (and its threads) under
# strace, the syscalls TRACE logged to OUT with the paths of their descriptors, each
# INJECTION (strace's -e inject=) applied. LeakSanitizer cannot work under ptrace, and would
# fail the exit.
traced() {
    TRACED=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -y -o "$1" --seccomp-bpf
        -e "trace=$2")
    shift 2
    for injection; do TRACED+=(-e "inject=$injection"); done
}
# new_aside BEFORE: ASIDE, the one folder moved aside since BEFORE (asides' output); fails
# otherwise.
new_aside() {
    ASIDE=$(comm -13 <(echo "$1") <(asides))
    [ -n "$ASIDE" ] && [ "$(echo "$ASIDE" | wc -l)" = 1 ] || { fail "not one folder moved aside: '$ASIDE'"; return 1; }
    [[ "$ASIDE" =~ /nolt\.untrusted-[0-9]{8}T[0-9]{6}Z(-[0-9]+)?$ ]] || fail "the aside folder's name: $ASIDE"
}
STRANGERS="$STATE_DIR is owned by neither SYSTEM nor Administrators"
OPENED="$STATE_DIR grants write access to untrusted principal"
# moved_warning LOG WHY [RECORDS]: the one WARN of a folder moved aside in LOG: the move to
# ASIDE, for the reason WHY starts with, naming the route records in it (a comma-separated
# list) or none.
moved_warning() {
    local warned
    warned=$(grep -F " WARN " "$1" | grep -F "state directory $STATE_DIR was not securely owned/configured (")
    [ "$(grep -c . <<<"$warned")" = 1 ] && [[ "$warned" == *"configured ($2"*"); moved it to $ASIDE unread and made a new one${3:+: the route records in it ($3) were not restored from; the routes they list may remain and must be checked by hand}" ]] ||
        fail "not the one WARN of the move to $ASIDE${3:+ naming $3}: $warned"
}
# new_state_dir_ok: the folder in use is root's alone.
new_state_dir_ok() {
    [ "$(stat -c '%u %a' "$STATE_DIR")" = "0 700" ] || fail "the new state folder: $(stat -c '%u %a' "$STATE_DIR")"
}

# --- 1. Two starts together beside the stranger's folder, a folder where the lock belongs,
# each slowed as a row below says (its injections, +-separated; then the other's).
pairs=(
    # A start's move of the folder is held up after it has checked that the folder's name still
    # names the folder it judged: the later one renames by then whatever stands at the name,
    # which may be the folder the earlier one has just made and is locking. Both ways round,
    # and at once.
    "renameat2:delay_enter=100ms renameat2:delay_enter=700ms"
    "renameat2:delay_enter=700ms renameat2:delay_enter=100ms"
    "renameat2:delay_enter=300ms renameat2:delay_enter=300ms"
    # The first finds the name taken, and looks at it again only once the other has moved the
    # stranger's folder away (at about 400 ms) and before it has made its own (at about 800).
    "mkdirat:delay_exit=600ms renameat2:delay_enter=100ms+mkdirat:delay_enter=300ms"
)
variant client2.toml interface_name '"nolt1"' data_dir '"nolt-data2"'
pair=0
for row in "${pairs[@]}"; do
    pair=$((pair + 1))
    FAIL_TAG="pair $pair ($row)"
    rm -rf "$STATE_DIR"
    stranger mkdir -p "$STATE_DIR/full_tunnel.lock"
    before_move=$(fingerprint "$STATE_DIR")
    asides_then=$(asides)
    read -r slow_a slow_b <<<"$row"
    traced /dev/null renameat2,mkdirat ${slow_a//+/ }
    start_with client.toml a$pair.log "${TRACED[@]}"
    TA=$NOLT_PID
    traced /dev/null renameat2,mkdirat ${slow_b//+/ }
    start_with client2.toml b$pair.log "${TRACED[@]}"
    TB=$NOLT_PID
    settled() {
        local n=0
        for t in a b; do
            if session_up $t$pair.log; then n=$((n + 1)); fi
        done
        kill -0 "$TA" 2>/dev/null || n=$((n + 1))
        kill -0 "$TB" 2>/dev/null || n=$((n + 1))
        [ "$n" -ge 2 ]
    }
    wait_until "the pair neither came up nor ended" settled || exit 1
    up=()
    for t in a b; do session_up $t$pair.log && up+=("$t"); done
    if [ "${#up[@]}" != 1 ]; then
        fail "${#up[@]} sessions came up"
        for t in a b; do echo "--- $t$pair.log" >&2; grep -E "WARN|ERROR|Error" $t$pair.log | tail -5 >&2; done
        for t in "$TA" "$TB"; do kill -0 "$t" 2>/dev/null && { kill -INT "$(traced_nolt "$t")"; wait "$t"; }; done
        continue
    fi
    if [ "${up[0]}" = a ]; then WIN=$TA LOSE=$TB lost=b; else WIN=$TB LOSE=$TA lost=a; fi
    winner=$(traced_nolt "$WIN")
    wait "$LOSE"
    rc=$?
    [ "$rc" = 1 ] || fail "the other start ended with $rc, expected 1"
    refusal=$(error_of $lost$pair.log)
    [ "$refusal" = "Error: another full-tunnel run is active (process $winner); only one can run at a time " ] ||
        [[ "$refusal" == *"$STATE_DIR did not settle after "* ]] || fail "the other start's error: $refusal"
    for text in "Saved PID" "Connecting VPN tunnel" "found leftover route state"; do
        grep -qF "$text" $lost$pair.log && fail "the other start went on to '$text'"
    done
    kill -0 "$winner" 2>/dev/null || fail "the session's nolt ($winner) is gone"
    [ "$(ip -o link show | grep -cE '^[0-9]+: nolt[01][:@]')" = 1 ] || fail "not one tunnel adapter: $(ip -o link show)"
    [ "$(cat "$LOCK" 2>&1)" = "$winner" ] || fail "the lock file names $(cat "$LOCK" 2>&1), not the session ($winner)"
    flock -n "$LOCK" true && fail "nobody holds the lock"
    new_state_dir_ok
    if new_aside "$asides_then"; then
        [ "$before_move" = "$(fingerprint "$ASIDE")" ] || fail "the stranger's folder changed in its move"
        cat a$pair.log b$pair.log >ab.log
        moved_warning ab.log "$STRANGERS"
    fi
    kill -INT "$winner"
    gone() { ! kill -0 "$WIN" 2>/dev/null; }
    wait_until "the session did not end at Ctrl+C" gone || kill -9 "$winner"
    wait "$WIN"
    rc=$?
    [ "$rc" = 0 ] || fail "the session ended with $rc after Ctrl+C"
    [ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left after Ctrl+C: $("$PROBE" count 2>&1)"
done
FAIL_TAG=

# --- 2. The stranger swaps their folder and a link to a root-only folder, as fast as they
# can, while nolt starts again and again. Each start ends at the data folder, which lies
# beyond a file: the state folder's preparation is all it does. Each look of nolt's for a
# link at the folder's name is held up 2 ms before nolt opens what is there, long enough for
# many swaps, and the starts go on until a few of them met a folder at the look and a link at
# the open: what a start that followed the link would take for a folder of its own.
FAIL_TAG=swapped
rm -rf "$STATE_DIR" "$NOLT_PROGRAMDATA"/nolt.untrusted-*
mkdir -m 700 rootonly rootonly/keep
printf '{"routes": []}' >rootonly/route_state.json
rootonly_then=$(fingerprint rootonly)
touch plain
variant blocked.toml data_dir "\"$WORK/plain/data\""
# switched_looks TRACE: how often, in nolt's trace, the state folder's name held a folder when
# looked at for a link, and anything else (a link, followed or not) when opened right after.
switched_looks() {
    awk -v dir="\"$STATE_DIR\", {st_mode=" '
        $2 ~ /^newfstatat\(AT_FDCWD/ && index($0, dir) && /AT_SYMLINK_NOFOLLOW\)/ {
            looked[$1] = index($0, dir "S_IFDIR") > 0
            next
        }
        $2 ~ /^openat\(/ && index($0, ", \"nolt\", ") && / = / {
            if (looked[$1] && $0 !~ /\/programdata\/nolt>$/) n++
            looked[$1] = 0
        }
        END { print n + 0 }' "$1"
}
cat >swap.py <<'EOF'
# The stranger's loop: their folder and their link to the root-only folder change places at
# the state folder's name. Whatever nolt moved aside is made again: a folder at the name when
# nothing is there, a link beside it when neither is one.
import ctypes, itertools, os, sys
libc = ctypes.CDLL(None, use_errno=True)
AT_FDCWD, RENAME_EXCHANGE = -100, 2
os.chdir(sys.argv[1])
for n in itertools.count():
    if n % 64 == 0:
        try:
            if not os.path.lexists("nolt"):
                os.mkdir("nolt")
            if not os.path.islink("nolt") and not os.path.islink("decoy"):
                if os.path.lexists("decoy"):
                    os.rename("decoy", f"spare{n}")
                os.symlink(sys.argv[2], "decoy")
        except OSError:
            pass  # nolt came in between: looked at again next time
        if n == 0:
            open(sys.argv[3], "w").close()
    if libc.renameat2(AT_FDCWD, b"nolt", AT_FDCWD, b"decoy", RENAME_EXCHANGE) != 0:
        os.sched_yield()  # nolt's own folder stands there, or nothing does
EOF
"${STRANGER[@]}" "$PYTHON" swap.py "$NOLT_PROGRAMDATA" "$WORK/rootonly" "$SHARED/swapping" &
SWAPPER=$!
pids+=("$SWAPPER")
wait_until -p "$SWAPPER" "the stranger's swaps never began" test -e "$SHARED/swapping" || exit 1
moved=0 switched=0 starts=0
while [ "$starts" -lt 40 ] && { [ "$starts" -lt 6 ] || [ "$switched" -lt 3 ]; }; do
    starts=$((starts + 1))
    log=swap$starts.log
    traced "swap$starts.trace" newfstatat,openat newfstatat:delay_exit=2ms
    run_to_end blocked.toml "$log" "${TRACED[@]}"
    rc=$?
    [ "$rc" = 1 ] || fail "start $starts ended with $rc, expected 1"
    grep -qF "moved it to" "$log" && moved=$((moved + 1))
    switched=$((switched + $(switched_looks "swap$starts.trace")))
    case $(error_of "$log") in
    *"Failed to create the data directory $WORK/plain/data"* | *"$STATE_DIR did not settle after "* | \
        *"$STATE_DIR is a reparse point/junction"*) ;;
    *) fail "start $starts: $(error_of "$log")" ;;
    esac
    # The folder nolt made goes, so that the next start meets the stranger's again. Only its
    # maker can move it: it stays still between the look and the move.
    [ "$(stat -c %u "$STATE_DIR" 2>/dev/null)" = 0 ] && mv -T "$STATE_DIR" "$NOLT_PROGRAMDATA/made$starts"
done
kill "$SWAPPER"
wait "$SWAPPER" 2>/dev/null
echo "swapped: $starts starts; $moved moved the stranger's folder aside; $switched looks met a link at the open"
[ "$switched" -ge 3 ] || fail "the starts never met the swaps"
[ "$(fingerprint rootonly)" = "$rootonly_then" ] ||
    fail "the root-only folder changed: $(diff <(echo "$rootonly_then") <(fingerprint rootonly))"
# Nothing was made in a folder of the stranger's, moved aside or not, and nolt moved aside
# nothing of its own.
for entry in "$NOLT_PROGRAMDATA"/*; do
    if [ -L "$entry" ]; then
        [ "$(readlink "$entry")" = "$WORK/rootonly" ] || fail "$entry links to $(readlink "$entry")"
    elif [ "$(stat -c %u "$entry")" = 65534 ]; then
        [ -z "$(ls -A "$entry")" ] || fail "something was made in the stranger's $entry: $(ls -la "$entry")"
    elif [[ "$entry" == */nolt.untrusted-* ]]; then
        fail "nolt moved its own folder aside: $entry"
    fi
done
FAIL_TAG=

# --- 3. The data folder
rm -rf "$STATE_DIR"
mkdir -m 700 rootdata rootdata/data
printf '{"routes": []}' >rootdata/route_state.json
printf 'root only' >rootdata/pid
printf 'root only' >rootdata/stats
rootdata_then=$(fingerprint rootdata)
stranger ln -s "$WORK/rootdata" "$SHARED/linked"
stranger ln -s "$WORK/rootdata" "$SHARED/via"
# The data folder itself, or a folder on the way to it, is a link: the start ends before
# anything is written there. DATA_DIR LINK each.
for dir_link in "$SHARED/linked $SHARED/linked" "$SHARED/via/data $SHARED/via"; do
    read -r dir link <<<"$dir_link"
    FAIL_TAG="data_dir $dir"
    variant link.toml data_dir "\"$dir\""
    run_to_end link.toml link.log
    rc=$?
    [ "$rc" = 1 ] || fail "exit code $rc, expected 1"
    [ "$(error_of link.log)" = "Error: Failed to create the data directory $dir Caused by: $link is a symbolic link or junction, which a full-tunnel run never follows: it runs elevated, and a link there could lead its files anywhere " ] ||
        fail "the error: $(error_of link.log)"
    grep -qF "Saved PID" link.log && fail "a pid file was written"
    [ "$(fingerprint rootdata)" = "$rootdata_then" ] ||
        fail "the link's target changed: $(diff <(echo "$rootdata_then") <(fingerprint rootdata))"
    rm -f link.log
done
# Links planted in a data folder the stranger made: each is replaced, kept aside or deleted as
# itself, never followed.
FAIL_TAG="planted links"
stranger mkdir "$SHARED/data"
for name in nolt.pid:pid nolt_stats.json:stats route_state.json:route_state.json; do
    stranger ln -s "$WORK/rootdata/${name#*:}" "$SHARED/data/${name%%:*}"
done
variant planted.toml data_dir "\"$SHARED/data\""
start_with planted.toml planted.log
wait_until -p "$NOLT_PID" -l planted.log "the run beside the planted links never came up" session_up planted.log || exit 1
[ ! -L "$SHARED/data/nolt.pid" ] && [ "$(cat "$SHARED/data/nolt.pid")" = "$NOLT_PID" ] ||
    fail "the pid file: $(ls -l "$SHARED/data/nolt.pid")"
[ -e "$SHARED/data/route_state.json" ] || [ -L "$SHARED/data/route_state.json" ] && fail "the legacy record's link is still there"
grep -F " WARN " planted.log | grep -qF "ignoring legacy route state file at $SHARED/data/route_state.json" ||
    fail "no WARN of the legacy record"
kept=$(ls -d "$SHARED"/data/nolt_stats.damaged-*.json 2>/dev/null)
[ -n "$kept" ] && [ "$(readlink "$kept")" = "$WORK/rootdata/stats" ] || fail "the stats link was not kept aside: $(ls -la "$SHARED/data")"
grep -F " WARN " planted.log | grep -qF "kept the file as $kept and started an empty history" ||
    fail "no WARN of the kept stats link: $(grep -F "stats history" planted.log)"
stop_clean "planted links"
[ -f "$SHARED/data/nolt_stats.json" ] && [ ! -L "$SHARED/data/nolt_stats.json" ] || fail "no stats history saved at the stop"
[ -e "$SHARED/data/nolt.pid" ] && fail "the pid file outlived the run"
[ "$(fingerprint rootdata)" = "$rootdata_then" ] ||
    fail "a planted link was followed: $(diff <(echo "$rootdata_then") <(fingerprint rootdata))"
FAIL_TAG=

# --- 4. The stranger opened the lock file in their folder before it was moved aside, and
# locks it only after a session has come and gone: the next start does not see that lock.
FAIL_TAG="old descriptor"
rm -rf "$STATE_DIR"
stranger mkdir "$STATE_DIR"
cat >hold.py <<'EOF'
# The stranger's lock file, named as theirs and held open; locked at SIGUSR1, then held.
import fcntl, os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o644)
os.write(fd, str(os.getpid()).encode())
open(sys.argv[2], "w").write("open")
signal.sigwait({signal.SIGUSR1})
fcntl.flock(fd, fcntl.LOCK_EX)
open(sys.argv[2], "w").write("locked")
signal.sigwait({signal.SIGUSR1})
EOF
"${STRANGER[@]}" "$PYTHON" hold.py "$LOCK" "$SHARED/holding" &
HOLDER=$!
pids+=("$HOLDER")
holding() { [ "$(cat "$SHARED/holding" 2>/dev/null)" = "$1" ]; }
wait_until -p "$HOLDER" "the stranger never opened the lock file" holding open || exit 1
asides_then=$(asides)
start_with client.toml repaired.log
wait_until -p "$NOLT_PID" -l repaired.log "the start beside the stranger's open lock file never came up" session_up repaired.log ||
    exit 1
new_state_dir_ok
stop_clean "after the repair"
if new_aside "$asides_then"; then
    moved_warning repaired.log "$STRANGERS"
    [ "$(cat "$ASIDE/full_tunnel.lock")" = "$HOLDER" ] || fail "the stranger's lock file changed: $(cat "$ASIDE/full_tunnel.lock")"
fi
kill -USR1 "$HOLDER"
wait_until -p "$HOLDER" "the stranger never took their lock" holding locked || exit 1
[ -n "$ASIDE" ] && flock -n "$ASIDE/full_tunnel.lock" true && fail "the stranger's lock does not hold"
start_with client.toml after.log
wait_until -p "$NOLT_PID" -l after.log "the start beside the stranger's lock never came up" session_up after.log || exit 1
[ "$(cat "$LOCK")" = "$NOLT_PID" ] || fail "the lock file does not name the run: $(cat "$LOCK")"
grep -qF "moved it to" after.log && fail "the start after the repair moved its folder: $(grep -F "moved it to" after.log)"
kill "$HOLDER"
wait "$HOLDER" 2>/dev/null
FAIL_TAG=

# --- 5. A crashed session's record in the folder, which is then opened to everybody: the
# folder moves aside with the record unread, and the next session comes up at once.
FAIL_TAG="crashed record"
kill -9 "$NOLT_PID"
wait "$NOLT_PID" 2>/dev/null
[ -s "$STATE_DIR/route_state.json" ] || { echo "FAIL [$FAIL_TAG]: no record left by the crash" >&2; exit 1; }
chmod o+w "$STATE_DIR"
crashed_then=$(fingerprint "$STATE_DIR")
asides_then=$(asides)
start_with client.toml crashed.log
wait_until -p "$NOLT_PID" -l crashed.log "the start after the crash never came up" session_up crashed.log || exit 1
if new_aside "$asides_then"; then
    moved_warning crashed.log "$OPENED" route_state.json
    [ "$(fingerprint "$ASIDE")" = "$crashed_then" ] ||
        fail "the folder changed in its move: $(diff <(echo "$crashed_then") <(fingerprint "$ASIDE"))"
fi
new_state_dir_ok
for text in "found leftover route state" "route restore incomplete" "Retrying" "(attempt 2)"; do
    grep -qF "$text" crashed.log && fail "'$text' after the crash: $(grep -F "$text" crashed.log | head -3)"
done
grep -qF '"adapter_luid"' "$STATE_DIR/route_state.json" || fail "the new session wrote no record of its own"
stop_clean "after the crash"
FAIL_TAG=

finish full_tunnel_untrusted_state
