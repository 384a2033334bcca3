#!/usr/bin/env bash
# What nolt writes, it reads back, and the certificate file it is pointed at never holds it.
# A proxy-mode run against the test server, a request through SOCKS5 each time:
#  - a known hosts file written compact just under its 4 MiB cap, and a statistics history
#    written compact just under its 16 MiB cap asking to keep 2^64-1 entries: after a
#    session, `nolt status` reads the history, the next start reads both and comes up, and
#    nothing is kept aside;
#  - SSL_CERT_FILE a FIFO: the request ends at once, the run stops on Ctrl+C, and the log
#    names the file.
# Everything runs inside a fresh network namespace with only loopback up, the client's
# public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl curl "$PYTHON" mkfifo
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
mkdir www data
echo hello >www/hello
"$PYTHON" -m http.server 8080 --bind 127.0.0.1 --directory www >http.log 2>&1 &
pids+=($!)
wait_listening -p $! -l http.log "the web server (python http.server)" 127.0.0.1:8080 || exit 1
start_testserver || exit 1
write_client_toml client.toml

# session LOG CERT_FILE: one run with SSL_CERT_FILE=CERT_FILE: up, one request through
# SOCKS5 (its answer in LOG.body), then Ctrl+C; false when any step fails.
session() {
    local log=$1 pid rc
    SSL_CERT_FILE=$2 NO_COLOR=1 "$BIN/nolt" --config client.toml >"$log" 2>&1 &
    pid=$!
    pids+=("$pid")
    wait_listening -p "$pid" -l "$log" "nolt (SOCKS5 proxy)" 127.0.0.1:1080 || return 1
    # A history and a known hosts file near their caps take seconds to parse under the
    # sanitizers on a busy machine: the bound only keeps a stuck run from hanging the test.
    curl -s --max-time 90 --socks5-hostname 127.0.0.1:1080 http://127.0.0.1:8080/hello >"$log.body" 2>"$log.curl"
    stop_run "$pid" INT "nolt ($log) still runs 30 s after Ctrl+C"
    rc=$?
    [ "$rc" -eq 0 ] || { fail "nolt ($log) ended with $rc after Ctrl+C, expected 0"; return 1; }
}

session first.log "$WORK/ca.pem" || exit 1
[ "$(cat first.log.body)" = hello ] || { fail "no answer through the first session"; show_failure_lines first.log; }

# Both files grown from what the first session wrote, written compact just under their caps:
# known hosts with older servers beside the real one, the history with copies of its entry.
"$PYTHON" - data/known_hosts.json data/nolt_stats.json <<'PY' || exit 1
import json, sys
hosts_path, stats_path = sys.argv[1], sys.argv[2]
def compact(doc):
    return json.dumps(doc, separators=(",", ":"))
def fill(path, doc, add, each, cap):
    # Every added entry is `each` bytes long: as many as fit under the cap.
    text = compact(doc)
    while len(text) + each <= cap:
        add(doc, (cap - len(text)) // each)
        text = compact(doc)
    open(path, "w").write(text)
hosts = json.load(open(hosts_path))
old = {"fingerprint": "f" * 64, "first_seen": "2020-01-01T00:00:00+00:00", "last_verified": "2020-01-01T00:00:00+00:00"}
def add_hosts(doc, n):
    for _ in range(n):
        doc["servers"][f"old-{len(doc['servers']):07d}.test:443"] = old
fill(hosts_path, hosts, add_hosts, len(compact({"old-0000000.test:443": old})) - 1, 4 * 1024 * 1024)
stats = json.load(open(stats_path))
stats["max_size"] = 2**64 - 1
entry = stats["entries"][0]
def add_entries(doc, n):
    doc["entries"][:0] = [entry] * n
fill(stats_path, stats, add_entries, len(compact(entry)) + 1, 16 * 1024 * 1024)
PY
known_before=$(stat -c %s data/known_hosts.json)
stats_before=$(stat -c %s data/nolt_stats.json)
[ "$known_before" -gt $((4 * 1024 * 1024 - 8192)) ] && [ "$known_before" -le $((4 * 1024 * 1024)) ] ||
    fail "the known hosts file is not just under its cap: $known_before bytes"
[ "$stats_before" -gt $((16 * 1024 * 1024 - 8192)) ] && [ "$stats_before" -le $((16 * 1024 * 1024)) ] ||
    fail "the history is not just under its cap: $stats_before bytes"

session second.log "$WORK/ca.pem" || exit 1
[ "$(cat second.log.body)" = hello ] || { fail "no answer through the second session"; show_failure_lines second.log; }
[ "$(stat -c %s data/known_hosts.json)" -le $((4 * 1024 * 1024)) ] ||
    fail "the known hosts file was saved larger than its cap: $(stat -c %s data/known_hosts.json) bytes"
[ "$(stat -c %s data/nolt_stats.json)" -le $((16 * 1024 * 1024)) ] ||
    fail "the history was saved larger than its cap: $(stat -c %s data/nolt_stats.json) bytes"
grep -q "Left [0-9]* known hosts entries verified least recently out of the file" second.log ||
    fail "no WARN says which known hosts entries were left out: $(grep -F "known hosts" second.log | head -3)"

NO_COLOR=1 "$BIN/nolt" --config client.toml status >status.log 2>&1 || fail "nolt status failed: $(tail -3 status.log)"
grep -qF "Historical Stats (" status.log || fail "nolt status does not read the history: $(head -5 status.log)"
grep -qF "Error loading stats" status.log && fail "nolt status refuses the history: $(grep -F Error status.log)"

session third.log "$WORK/ca.pem" || exit 1
[ "$(cat third.log.body)" = hello ] || { fail "the next start does not come up"; show_failure_lines third.log; }
grep -qF "is larger than the" third.log && fail "the next start refuses a file nolt wrote: $(grep -F "is larger than the" third.log)"
grep -qF "Could not load stats history" third.log && fail "the next start refuses the history"
ls data | grep -q damaged && fail "files were kept aside: $(ls data)"

# A FIFO at SSL_CERT_FILE: nothing opens it for writing, so a read of it would wait forever.
mkfifo cert.fifo
session fifo.log "$WORK/cert.fifo"
grep -F "$WORK/cert.fifo" fifo.log | grep -qF "it is a pipe, not a regular file" ||
    fail "no line names the FIFO at SSL_CERT_FILE: $(grep -E "WARN|ERROR" fifo.log | head -3)"
[ -s fifo.log.body ] && fail "a request was answered without the certificate file: $(cat fifo.log.body)"

[ "$failures" -eq 0 ] || tail -n 20 third.log >&2
exit $((failures > 0))
INNER

run_inner written_files
