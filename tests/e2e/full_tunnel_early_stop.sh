#!/usr/bin/env bash
# A Ctrl+C sent to a full-tunnel nolt as soon as its pid file names it is neither lost nor
# fatal, end to end between two network namespaces joined by a veth pair (as in
# full_tunnel_netns.sh). nolt starts in the background, as a script starts it (Ctrl+C
# ignored from the start), and strace holds the end of its first rename, the pid file's, for
# 2 s: the request, made in that window, is logged before the run says it saved its pid, the
# session never comes up (no connect, no filters, no route state, no adapter), and nolt ends
# with exit code 0, its pid file removed. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip openssl "$PYTHON" nsenter unshare strace pgrep -- "$@"
strace -qq -o /dev/null true 2>/dev/null || { echo "SKIP: strace cannot trace here (ptrace refused)" >&2; exit 77; }

full_tunnel_workspace
# A tracee outlives strace killed at an early exit: it goes first.
trap 'for p in "${pids[@]}"; do child=$(traced_nolt "$p") && kill -9 $child; done; tunnel_cleanup' EXIT
full_tunnel_stack

traced_nolt() { pgrep -P "$1" -x nolt; }
# The pid file names nolt: it is written, and its rename's return is held.
names_nolt() { NOLT=$(traced_nolt "$1") && [ "$(cat nolt-data/nolt.pid 2>/dev/null)" = "$NOLT" ]; }

# LeakSanitizer cannot work under ptrace, and would fail the exit.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -y -o strace.log --seccomp-bpf \
    -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:delay_exit=2000000:when=1 \
    "$NOLT" --config client.toml >nolt.log 2>&1 &
TRACER=$!
pids+=("$TRACER")
wait_until -p "$TRACER" -l nolt.log "the pid file never named nolt" names_nolt "$TRACER" || exit 1
kill -INT "$NOLT"
# strace ends with its command's exit code; the request has gone to nolt, signal 0 only waits.
stop_run "$TRACER" 0 "nolt still runs 30 s after Ctrl+C"
rc=$?
[ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C, expected 0"

received=$(grep -n "Received Ctrl+C, initiating graceful shutdown..." nolt.log | cut -d: -f1)
saved=$(grep -n "Saved PID to " nolt.log | cut -d: -f1)
[ -n "$received" ] || fail "the Ctrl+C was not logged"
# Made in the window, not after it: the run only says it saved its pid once the rename returns.
[ -n "$received" ] && [ -n "$saved" ] && [ "$received" -lt "$saved" ] ||
    fail "the Ctrl+C did not come while the pid file was being written (lines $received, $saved)"
grep -q '"nolt.pid") = 0 (DELAYED)' strace.log || fail "strace did not hold the pid file's rename: $(grep DELAYED strace.log)"
grep -qF "TUN mode shutdown complete" nolt.log || fail "the start did not end as a stop ends"
for text in "Connecting VPN tunnel" "VPN tunnel established" "TUN device running"; do
    grep -qF "$text" nolt.log && fail "the start went on to '$text' after the Ctrl+C"
done
[ -e nolt-data/nolt.pid ] && fail "the pid file outlived the run"
[ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] && fail "a route-state file is left: $(cat "$NOLT_PROGRAMDATA/nolt/route_state.json")"
[ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left: $("$PROBE" count 2>&1)"
ip link show nolt0 >/dev/null 2>&1 && fail "the tunnel adapter is left"
ip route get 1.1.1.1 | grep -q "dev nolt0" && fail "a covering route is left: $(ip route get 1.1.1.1)"

if [ "$failures" -ne 0 ]; then
    echo "--- nolt.log"; tail -40 nolt.log
    echo "--- strace.log"; grep -E "rename|SIG" strace.log | tail -20
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_early_stop: ok"
