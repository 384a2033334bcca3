#!/usr/bin/env bash
# A stop asked for as soon as the pid file names the process, in proxy mode, is neither
# lost nor fatal. nolt starts in the background, as a script starts it (Ctrl+C ignored from
# the start), and strace holds the end of its first rename, the pid file's, for 2 s: Ctrl+C
# (SIGINT) and a service manager's stop (SIGTERM) sent in that window each end the start
# cleanly, with the request logged before the run says it saved its pid, exit code 0 and
# the pid file removed. Everything runs inside a fresh network namespace with only
# loopback up, the client's public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl strace pgrep
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }
strace -qq -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here (ptrace refused)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1

mkdir data
write_client_toml client.toml
# The traced nolt, once strace has started it; killed at exit before strace, which would
# otherwise leave it running.
traced_nolt() { pgrep -P "$1" -x nolt; }
trap 'for p in "${pids[@]}"; do child=$(traced_nolt "$p") && kill -9 $child; kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
# The pid file names nolt: it is written, and its rename's return is held.
names_nolt() { NOLT=$(traced_nolt "$1") && [ "$(cat data/nolt.pid 2>/dev/null)" = "$NOLT" ]; }

for sig in INT TERM; do
    log="nolt.$sig.log"
    # LeakSanitizer cannot work under ptrace, and would fail the exit.
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 \
        strace -f -qq -o "strace.$sig" --seccomp-bpf -e trace=rename,renameat,renameat2 \
        -e inject=rename,renameat,renameat2:delay_exit=2000000:when=1 "$BIN/nolt" --config client.toml >"$log" 2>&1 &
    tracer=$!
    pids+=("$tracer")
    wait_until -p "$tracer" -l "$log" "SIG$sig: the pid file never named nolt" names_nolt "$tracer" || exit 1
    # strace ends with its command's exit code.
    stop_run "$tracer" "$sig" "SIG$sig: nolt still runs 30 s after the request" "$NOLT"
    rc=$?
    [ "$rc" -eq 0 ] || fail "SIG$sig: exit code $rc, expected 0"
    [ ! -e data/nolt.pid ] || fail "SIG$sig: the pid file is left behind"
    name=Ctrl+C
    [ "$sig" = TERM ] && name=SIGTERM
    received=$(grep -n "Received $name, initiating graceful shutdown..." "$log" | cut -d: -f1)
    saved=$(grep -n "Saved PID to $WORK/data/nolt.pid" "$log" | cut -d: -f1)
    [ -n "$received" ] || fail "SIG$sig: the request was not logged"
    # Made in the window, not after it: the run only says it saved its pid once the
    # rename returns.
    [ -n "$received" ] && [ -n "$saved" ] && [ "$received" -lt "$saved" ] ||
        fail "SIG$sig: the request did not come while the pid file was being written (lines $received, $saved)"
    grep -q "Shutdown signal received, exiting SOCKS5 mode" "$log" || fail "SIG$sig: the run did not end as a stop"
    grep -q '"nolt.pid") = 0 (DELAYED)' "strace.$sig" || fail "SIG$sig: strace did not hold the pid file's rename"
    if [ "$failures" -gt 0 ]; then tail -n 20 "$log" >&2; fi
done
exit $((failures > 0))
INNER

run_inner early_stop
