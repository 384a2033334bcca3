#!/usr/bin/env bash
# A second stop never cuts the first short, in proxy mode. 30 rounds: nolt listening, a
# burst of SIGTERM; each round ends with exit code 0, the pid file removed and the stop's
# own statistics saved. Then rounds of a burst at a random moment 10-150 ms after nolt's
# own code runs (its handler for SIGTERM in place, as /proc shows), wherever its start is
# by then: each ends cleanly, exit code 0 and no pid file. Everything runs inside a fresh
# network namespace with only loopback up, the client's public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1

mkdir data
write_client_toml client.toml

pid_file_holds() { [ "$(cat data/nolt.pid 2>/dev/null)" = "$1" ]; }
# burst PID: SIGTERM after SIGTERM while PID takes them, 200 at most.
burst() { for _ in $(seq 200); do kill -TERM "$1" 2>/dev/null || break; done; }
# ended ROUND LOG RC: the round ended as a stop ends a run.
ended() {
    [ "$3" -eq 0 ] || fail "$1: exit code $3, expected 0"
    [ ! -e data/nolt.pid ] || fail "$1: the pid file is left behind"
    if [ "$3" -ne 0 ] || [ -e data/nolt.pid ]; then tail -n 10 "$2" >&2; fi
    rm -f data/nolt.pid
}

for round in $(seq 30); do
    log="listening.$round.log"
    SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" -v --config client.toml >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_listening -p "$pid" -l "$log" "nolt (SOCKS5 proxy)" 127.0.0.1:1080 || exit 1
    wait_until -p "$pid" -l "$log" "round $round: the pid file never held $pid" pid_file_holds "$pid" || exit 1
    burst "$pid"
    stop_run "$pid" 0 "round $round: nolt still runs 30 s after the burst"
    rc=$?
    ended "round $round" "$log" "$rc"
    [ "$(grep -c "Received SIGTERM, initiating graceful shutdown..." "$log")" = 1 ] ||
        fail "round $round: not one request heard"
    # The stop's own entry of the statistics, saved after the run said it ends.
    sed -n '/Shutdown signal received, exiting SOCKS5 mode/,$p' "$log" | grep -q "Stats saved to " ||
        fail "round $round: the final statistics were not saved"
done

# caught PID: PID runs nolt (not the shell that starts it) and its handler for SIGTERM (bit
# 15 of SigCgt) is in place; read without a fork, looked at every few milliseconds.
caught() {
    local key value name
    read -r name <"/proc/$1/comm" 2>/dev/null && [ "$name" = nolt ] || return 1
    while read -r key value; do
        [ "$key" = SigCgt: ] && return $(((0x$value & 0x4000) == 0))
    done <"/proc/$1/status" 2>/dev/null
    return 1
}
for round in $(seq 10); do
    log="random.$round.log"
    SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config client.toml >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    deadline=$((${EPOCHREALTIME/[.,]/} + NOLT_START_TIMEOUT * 1000000))
    until caught "$pid"; do
        if [ "${EPOCHREALTIME/[.,]/}" -ge "$deadline" ] || ! kill -0 "$pid" 2>/dev/null; then
            fail "random round $round: nolt never caught SIGTERM"
            exit 1
        fi
        sleep 0.002
    done
    delay=$((10 + RANDOM % 141))
    sleep "0.$(printf '%03d' "$delay")"
    burst "$pid"
    stop_run "$pid" 0 "random round $round (${delay} ms): nolt still runs 30 s after the burst"
    rc=$?
    ended "random round $round (${delay} ms)" "$log" "$rc"
done
exit $((failures > 0))
INNER

run_inner stop_burst
