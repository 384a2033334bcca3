#!/usr/bin/env bash
# Stopping nolt in proxy mode from outside: Ctrl+C (SIGINT), a service manager's stop
# (SIGTERM) and a closed terminal (SIGHUP) each end the run cleanly, with exit code 0, the
# pid file removed and the traffic of the run in the statistics that `nolt status` shows
# (the last entry is the stop's own, not the one of the start). The start also sweeps the
# temporary files a killed save left beside the files it writes, and nothing else.
# Everything runs inside a fresh network namespace with only loopback up, the client's
# public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl curl
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1

mkdir data
write_client_toml client.toml '[dashboard]' 'enabled = true' 'listen_address = "127.0.0.1:9800"'

# Leftovers of saves killed before their rename, and look-alikes that are not ours.
tag=0123456789abcdef
stale=(".nolt.pid.$tag.tmp" ".nolt_stats.json.$tag.tmp" ".known_hosts.json.$tag.tmp")
kept=(".nolt.pid.0123456789ABCDEF.tmp" ".nolt.pid.$tag.tmp.bak" ".other.json.$tag.tmp")
for f in "${stale[@]}" "${kept[@]}"; do echo partial >"data/$f"; done
echo precious >outside
ln -s "$WORK/outside" "data/.nolt.pid.fedcba9876543210.tmp"

pid_file_holds() { [ "$(cat data/nolt.pid 2>/dev/null)" = "$1" ]; }
for sig in TERM INT HUP; do
    SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config client.toml >"nolt.$sig.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_listening -p "$pid" -l "nolt.$sig.log" "nolt (SOCKS5 proxy)" 127.0.0.1:1080 || exit 1
    # The port is taken before the pid file is written: a start that finds it taken leaves
    # no pid file behind.
    wait_until -p "$pid" -l "nolt.$sig.log" "SIG$sig: the pid file never held $pid" pid_file_holds "$pid" || exit 1
    # Some traffic through the proxy (a TLS exchange with the test server's port), counted
    # once its connection has ended, as the dashboard shows.
    curl -s -k --max-time 10 --socks5 127.0.0.1:1080 "https://127.0.0.1:$(cat port)/" -o /dev/null
    sent=0
    for _ in $(seq 200); do
        sent=$(curl -s --max-time 2 http://127.0.0.1:9800/api/stats.json | sed -n 's/.*"bytes_up":\([0-9]*\).*/\1/p')
        [ "${sent:-0}" -gt 0 ] && break
        sleep 0.05
    done
    [ "${sent:-0}" -gt 0 ] || fail "SIG$sig: the proxied connection was never counted"
    stop_run "$pid" "$sig" "SIG$sig: nolt still runs 30 s after the request"
    rc=$?
    [ "$rc" -eq 0 ] || fail "SIG$sig: exit code $rc, expected 0"
    [ ! -e data/nolt.pid ] || fail "SIG$sig: the pid file is left behind"
    grep -q "initiating graceful shutdown" "nolt.$sig.log" || fail "SIG$sig: no shutdown line"
    grep -q "Shutdown signal received, exiting SOCKS5 mode" "nolt.$sig.log" || fail "SIG$sig: the run did not end"
    # The history's last entry is the one the stop wrote, with the run's traffic in it.
    NO_COLOR=1 "$BIN/nolt" --config client.toml status >"status.$sig" 2>&1 || fail "SIG$sig: nolt status failed"
    grep -q "Data Sent: " "status.$sig" || fail "SIG$sig: no Data Sent line: $(cat "status.$sig")"
    grep -q "Data Sent: 0.00 B" "status.$sig" && fail "SIG$sig: nolt status shows nothing sent after $sent bytes"
    if [ "$rc" -ne 0 ] || [ -e data/nolt.pid ]; then tail -n 20 "nolt.$sig.log" >&2; fi
done

for f in "${stale[@]}"; do [ ! -e "data/$f" ] || fail "leftover $f was not removed"; done
grep -q "removed leftover temp file $WORK/data/.nolt.pid.$tag.tmp" nolt.TERM.log || fail "no line for the removed leftover"
for f in "${kept[@]}"; do [ -e "data/$f" ] || fail "$f is not a leftover of ours, yet was removed"; done
[ -L "data/.nolt.pid.fedcba9876543210.tmp" ] || fail "a link named like a leftover was removed"
[ "$(cat outside)" = precious ] || fail "the link's target was touched"
exit $((failures > 0))
INNER

run_inner stop_signals
