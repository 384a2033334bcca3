#!/usr/bin/env bash
# A statistics history damaged from outside (cut short) is kept, not overwritten: `nolt
# status` names the file it cannot read, and a proxy-mode run moves it aside with one WARN
# that names where it went, starts an empty history and saves that in its place. The kept
# file holds the original bytes. Everything runs inside a fresh network namespace with
# only loopback up, the client's public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl cmp
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1

mkdir data
write_client_toml client.toml
stats="$WORK/data/nolt_stats.json"
# A history of two entries, cut in the middle of the second.
printf '{\n  "entries": [\n    {\n      "timestamp_secs": 1709312700,\n      "snapshot": {\n        "timestamp": "2024-03-01T17:05:00Z"' >"$stats"
cp "$stats" original

NO_COLOR=1 "$BIN/nolt" --config client.toml status >status.before 2>&1 || fail "nolt status failed on the damaged history"
grep -qF "Error loading stats: Failed to parse $stats: EOF while parsing" status.before ||
    fail "nolt status does not name the damaged history: $(cat status.before)"

NO_COLOR=1 SSL_CERT_FILE="$WORK/ca.pem" "$BIN/nolt" --config client.toml >nolt.log 2>&1 &
pid=$!
pids+=("$pid")
wait_listening -p "$pid" -l nolt.log "nolt (SOCKS5 proxy)" 127.0.0.1:1080 || exit 1
pid_file_holds() { [ "$(cat data/nolt.pid 2>/dev/null)" = "$1" ]; }
wait_until -p "$pid" -l nolt.log "the pid file never held $pid" pid_file_holds "$pid" || exit 1
# nolt listens for Ctrl+C from its start, although it began with Ctrl+C ignored (started in
# the background): one sent as soon as the pid file names it ends the run cleanly.
stop_run "$pid" INT "nolt still runs 30 s after Ctrl+C"
rc=$?
[ "$rc" -eq 0 ] || fail "nolt ended with $rc after Ctrl+C, expected 0"

kept=(data/nolt_stats.damaged-*.json)
if [ "${#kept[@]}" -ne 1 ] || [ ! -f "${kept[0]}" ]; then
    fail "not one kept history beside the new one: $(ls -a data)"
else
    cmp -s original "${kept[0]}" || fail "the kept history does not hold the original bytes"
    [ "$(grep -c "Could not load stats history" nolt.log)" = 1 ] || fail "not one line about the damaged history"
    grep -E "WARN .*Could not load stats history \(Failed to parse $stats: EOF while parsing" nolt.log |
        grep -qF "; kept the file as $WORK/${kept[0]} and started an empty history" ||
        fail "no WARN naming the kept history: $(grep -F "stats history" nolt.log)"
fi
[ -f "$stats" ] || fail "the run saved no history in the damaged one's place"
NO_COLOR=1 "$BIN/nolt" --config client.toml status >status.after 2>&1 || fail "nolt status failed after the run"
grep -qF "Historical Stats (" status.after || fail "nolt status cannot read the new history: $(cat status.after)"
grep -qF "Error loading stats" status.after && fail "the new history is damaged: $(cat status.after)"
[ "$failures" -eq 0 ] || tail -n 20 nolt.log >&2
exit $((failures > 0))
INNER

run_inner stats_damaged
