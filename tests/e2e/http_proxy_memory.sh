#!/usr/bin/env bash
# The HTTP proxy's memory and waits under load: 200 plain POSTs of 8 MiB each at once
# through nolt's HTTP proxy and the multiplexed tunnel to nolt-testserver and on to a sink
# on 127.0.0.1 (tests/e2e/lib/http_upload_load.py, which checks every body by its hash),
# while 500 more connections each send a request head announcing an 8 MiB body and then
# nothing. Every upload must arrive whole; every idle head must be cut, without a reply, 30 s
# (not sooner) after it was sent; and the client's peak resident memory (VmHWM) may exceed
# what it had once started by less than the bound the README states. Inside a fresh network
# namespace with only loopback up; the client's nameserver lists are empty.
#
# Under the sanitizers, whose programs run several times slower and hold freed memory in
# quarantine, each upload is 1 MiB (the count, and so the connections open at once, is the
# same; the body a connection would hold whole is still far above what it may hold), and
# AddressSanitizer's quarantine is kept to 16 MB, so that the growth measures the proxy, not
# the sanitizer; the bound is the same.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl "$PYTHON"

UPLOADS=${HTTP_MEMORY_UPLOADS:-200}
IDLE=${HTTP_MEMORY_IDLE:-500}
if grep -q '^NOLT_SANITIZE:BOOL=ON' "$BIN/CMakeCache.txt" 2>/dev/null; then BYTES=$((1 << 20)); else BYTES=$((8 << 20)); fi
BYTES=${HTTP_MEMORY_BYTES:-$BYTES}
# The bound on the growth of the client's resident memory under the load, in MB: the
# README's limits say it.
BOUND_MB=${HTTP_MEMORY_BOUND_MB:-128}
# Per connection: the client's socket and its side of the tunnel's flow; the server's
# connection to the sink; the load's two ends. All children of this shell.
raise_open_files $(((UPLOADS + IDLE) * 4 + 1024))

enter_own_netns
own_workspace
client_keys
failures=0

start_testserver || exit 1
write_client_toml client.toml '[http_proxy]' 'enabled = true' 'listen_address = "127.0.0.1:8118"'
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=16" SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 \
    "$BIN/nolt" --config client.toml >nolt.log 2>&1 &
nolt=$!
pids+=($nolt)
wait_listening -p $nolt -l nolt.log "nolt (HTTP proxy)" 127.0.0.1:8118 || exit 1

hwm_mb() { awk '/^VmHWM:/ { printf "%d", $2 / 1024 }' "/proc/$nolt/status"; }
started=$(hwm_mb)
"$PYTHON" "$E2E_DIR/lib/http_upload_load.py" --proxy-port 8118 --uploads "$UPLOADS" --idle "$IDLE" \
    --bytes "$BYTES" --stall 30 --time-limit 240 ||
    fail "not every upload arrived whole or not every idle head was cut at 30 s"
kill -0 "$nolt" 2>/dev/null || fail "nolt ended during the load"
peak=$(hwm_mb)
echo "client peak resident memory: ${peak} MB, ${started} MB once started: $((peak - started)) MB more (bound ${BOUND_MB} MB)"
[ -n "$peak" ] && [ $((peak - started)) -lt "$BOUND_MB" ] ||
    fail "the client's resident memory grew by $((peak - started)) MB under the load, not less than ${BOUND_MB} MB"
if [ "$failures" -ne 0 ]; then
    show_failure_lines nolt.log
    exit 1
fi
echo "HTTP proxy memory: all checks passed"
