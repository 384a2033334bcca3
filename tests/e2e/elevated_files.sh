#!/usr/bin/env bash
# The files a root run finds in a data folder that a stranger (uid 65534) may write, end to
# end in proxy mode, inside a fresh network namespace with only loopback up:
# - a set-user-id, set-group-id 6777 nolt.pid and nolt_stats.json of the stranger's: the run
#   replaces both with root's own files that carry none of those bits and no write for
#   group or others;
# - a sparse 100 GB nolt_stats.json: `nolt status` and the run name the file and the cap,
#   the run comes up with its memory bounded (its peak within 64 MB of a run's with a small
#   history), keeps the file aside and starts an empty history;
# - a FIFO at nolt_stats.json: the run comes up at once, naming what stands there;
# - a folder, or a link to one, at nolt.pid: the start ends at once, naming the path and
#   what stands there.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl setpriv stat truncate mkfifo
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }
[ "$(id -u)" = 0 ] && setpriv --reuid 65534 --regid 65534 --clear-groups true 2>/dev/null ||
    { echo "SKIP: needs root, and a user 65534 to play the stranger" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1

stranger() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
# The stranger reaches the data folder, and may write it.
chmod 755 "$WORK"
write_client_toml client.toml
data="$WORK/data"
stats="$data/nolt_stats.json"
pidfile="$data/nolt.pid"
fresh_data() { rm -rf "$data" && mkdir -m 0777 "$data"; }

# start LOG: nolt in the background, up as a SOCKS5 proxy; its pid in NOLT_PID.
start() {
    NO_COLOR=1 SSL_CERT_FILE="$WORK/ca.pem" "$BIN/nolt" --config client.toml >"$1" 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
    wait_listening -p "$NOLT_PID" -l "$1" "nolt (SOCKS5 proxy)" 127.0.0.1:1080
}
# peak_kb PID: the most memory the process has held (VmHWM), in kB.
peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
pid_file_holds() { [ "$(cat "$pidfile" 2>/dev/null)" = "$1" ]; }
stop() {
    stop_run "$NOLT_PID" INT "nolt still runs 30 s after Ctrl+C"
    local rc=$?
    [ "$rc" -eq 0 ] || fail "nolt ended with $rc after Ctrl+C, expected 0"
}
# root_own_plain FILE WHAT: FILE is root's, with no set-user-id, set-group-id or sticky bit
# and no write for group or others.
root_own_plain() {
    local owner mode
    owner=$(stat -c %u "$1") mode=$(stat -c %a "$1")
    [ "$owner" = 0 ] || fail "$2 is owned by uid $owner after the run, not root's"
    (( (8#$mode & 8#7022) == 0 )) || fail "$2 has mode $mode after the run"
}

# --- a stranger's 6777 files: the run's own files carry none of their bits ------------------
fresh_data
stranger sh -c "printf 1 >'$pidfile' && chmod 6777 '$pidfile' &&
    printf '{\"entries\": [], \"max_size\": 120, \"collection_interval_secs\": 180}' >'$stats' &&
    chmod 6777 '$stats'"
[ "$(stat -c %a "$pidfile") $(stat -c %a "$stats")" = "6777 6777" ] || fail "the stranger's files are not 6777"
if start setuid.log; then
    wait_until -p "$NOLT_PID" -l setuid.log "the pid file never held $NOLT_PID" pid_file_holds "$NOLT_PID" &&
        root_own_plain "$pidfile" nolt.pid
    # The memory a run takes up to here with a history it reads whole: the measure for the next.
    baseline=$(peak_kb "$NOLT_PID")
    stop
    root_own_plain "$stats" nolt_stats.json
    grep -q "Could not load stats history" setuid.log && fail "the stranger's valid history was not loaded"
fi

# --- a sparse 100 GB history: refused on its size, memory bounded, kept aside ---------------
fresh_data
stranger truncate -s 100G "$stats"
NO_COLOR=1 "$BIN/nolt" --config client.toml status >status.log 2>&1 || fail "nolt status failed on the sparse history"
grep -qF "Error loading stats: Failed to read $stats: it is larger than the 16 MiB a statistics history may be" \
    status.log || fail "nolt status does not name the history and its cap: $(grep -i stats status.log)"
if start sparse.log; then
    # Bounded: no more than 64 MB beyond what a run with a small history took (the sanitizers'
    # own share of a build's memory is in both).
    hwm=$(peak_kb "$NOLT_PID")
    echo "elevated_files: peak memory with a small history ${baseline:-?} kB, with a sparse 100 GB one ${hwm:-?} kB"
    [ -n "$hwm" ] && [ "$hwm" -lt $((${baseline:-0} + 64 * 1024)) ] ||
        fail "nolt's memory peaked at ${hwm:-?} kB with the sparse history, ${baseline:-?} kB without"
    grep -E "WARN .*Could not load stats history \(Failed to read $stats: it is larger than the 16 MiB a statistics history may be\); kept the file as $data/nolt_stats\.damaged-" \
        sparse.log >/dev/null || fail "no WARN naming the history, its cap and where it went: $(grep -F "stats history" sparse.log)"
    stop
fi
kept=("$data"/nolt_stats.damaged-*.json)
[ "${#kept[@]}" = 1 ] && [ "$(stat -c %s "${kept[0]}")" = $((100 << 30)) ] ||
    fail "the sparse history was not kept aside whole: $(ls -la "$data")"
[ -f "$stats" ] && root_own_plain "$stats" "the new nolt_stats.json"

# --- a FIFO at the history: no wait, the FIFO named ------------------------------------------
fresh_data
stranger mkfifo -m 0666 "$stats"
if start fifo.log; then
    grep -qE "WARN .*Could not load stats history \(Failed to read $stats: it is a pipe, not a regular file\)" fifo.log ||
        fail "no WARN naming the FIFO: $(grep -F "stats history" fifo.log)"
    stop
fi

# --- a folder, or a link to one, at the pid file: the start ends at once, naming it ---------
for what in folder link; do
    fresh_data
    if [ "$what" = folder ]; then
        stranger mkdir "$pidfile"
        expected="it is a folder, not a regular file"
    else
        stranger mkdir "$data/elsewhere"
        stranger ln -s "$data/elsewhere" "$pidfile"
        expected="it is a link to a folder (a junction), not a regular file"
    fi
    NO_COLOR=1 SSL_CERT_FILE="$WORK/ca.pem" timeout 30 "$BIN/nolt" --config client.toml >"pid-$what.log" 2>&1
    rc=$?
    [ "$rc" = 1 ] || fail "a $what at nolt.pid: the start ended with $rc, not 1"
    error=$(sed -n '/^Error: /,$p' "pid-$what.log" | tr -s '\n ' ' ')
    [ "$error" = "Error: Failed to write the pid file $pidfile Caused by: $expected " ] ||
        fail "a $what at nolt.pid: '$error'"
    [ -z "$(ls -A "$data/elsewhere" 2>/dev/null)" ] || fail "something was made beyond the link at nolt.pid"
done

[ "$failures" -eq 0 ] || tail -n 20 ./*.log >&2
exit $((failures > 0))
INNER

run_inner elevated_files
