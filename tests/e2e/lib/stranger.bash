# The full-tunnel scripts in which a stranger (uid 65534) works against the elevated run:
# sourced after lib/netns.sh has entered the namespaces. Skips (77) where nobody can play the
# stranger.

STRANGER=(setpriv --reuid 65534 --regid 65534 --clear-groups)
stranger() { "${STRANGER[@]}" "$@"; }
[ "$(id -u)" = 0 ] && stranger true 2>/dev/null || { echo "SKIP: needs root, and a user 65534 to play the stranger" >&2; exit 77; }

# error_of LOG: the error nolt ended with, its causes on the same line.
error_of() { sed -n '/^Error: /,$p' "$1" | tr -s '\n ' ' '; }
# variant OUT KEY VALUE...: client.toml with each KEY's line set to VALUE.
variant() {
    local out=$1
    shift
    cp client.toml "$out"
    while [ $# -gt 0 ]; do
        sed -i "s|^$1 = .*|$1 = $2|" "$out"
        grep -qxF "$1 = $2" "$out" || { echo "FAIL: no $1 line in $out" >&2; exit 1; }
        shift 2
    done
}
# start_with CONFIG LOG [WRAPPER...]: nolt in the background, its pid (the wrapper's, given
# one) in NOLT_PID and on `pids`.
start_with() {
    local config=$1 log=$2
    shift 2
    "$@" "$NOLT" --config "$config" >>"$log" 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
}
ended_or_up() { ! kill -0 "$NOLT_PID" 2>/dev/null || session_up "$1"; }
# traced_nolt PID: the nolt that the wrapper PID (strace) started, if any.
traced_nolt() { pgrep -P "$1" -x nolt; }
# run_to_end CONFIG LOG [WRAPPER...]: a start that must end by itself; one that comes up
# instead fails, is stopped with Ctrl+C, and counts as exit code 99. Returns its exit code.
run_to_end() {
    start_with "$@"
    wait_until -l "$2" "a start with $1 neither ended nor came up" ended_or_up "$2" || return 99
    if kill -0 "$NOLT_PID" 2>/dev/null; then
        fail "a start with $1 came up: $(grep -E "WARN|ERROR" "$2" | tail -3)"
        local child
        child=$(traced_nolt "$NOLT_PID") && kill -INT "$child"
        stop_run "$NOLT_PID" INT "nolt with $1 did not stop at Ctrl+C"
        return 99
    fi
    wait "$NOLT_PID"
}
# stop_clean WHAT: Ctrl+C ends the session of NOLT_PID cleanly, and the service holds no
# filters afterwards.
stop_clean() {
    stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C ($1)"
    local rc=$?
    [ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C ($1)"
    [ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left after Ctrl+C ($1): $("$PROBE" count 2>&1)"
}
# fingerprint DIR: everything about DIR and what is in it that a write, a new entry or a
# change of protection would change (times of access and of status left out: a rename of the
# folder itself sets the latter).
fingerprint() {
    (cd "$1" && find . -printf '%P %y %u %g %m %s %T@ %l\n' | sort && find . -type f -exec sha256sum {} + | sort)
}
# asides: the state folders moved aside in ProgramData, sorted.
asides() { ls -d "$NOLT_PROGRAMDATA"/nolt.untrusted-* 2>/dev/null | sort; }
# finish NAME: ends the script: after any failure, the warnings and errors each log ended
# with, and exit 1; else "NAME: ok".
finish() {
    if [ "$failures" -ne 0 ]; then
        for f in *.log; do echo "--- $f"; grep -E "WARN|ERROR|^Error" "$f" | tail -8; done
        exit 1
    fi
    echo "$1: ok"
}
