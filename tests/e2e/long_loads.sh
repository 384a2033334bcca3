#!/usr/bin/env bash
# Long rule lists in proxy mode, end to end:
# - a 32 MiB bypass_domains_file: a Ctrl+C that comes while the list loads ends the run
#   within 1.5 s, exit code 0, the list never announced as loaded;
# - a bypass_networks_file of 200,000 lines that are no networks: the log of a run, its
#   first load and the reload that follows at once, stays under 1 MiB, each load naming ten
#   of the lines and counting the rest.
# Everything runs inside a fresh network namespace with only loopback up, the client's
# public nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl python3
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1
mkdir data

# Names of 24 bytes a line, up to 32 MiB.
python3 - <<'PY'
with open("domains.txt", "w") as f:
    size, i = 0, 0
    while size < 32 << 20:
        line = "host%08d.example.test\n" % i
        f.write(line)
        size += len(line)
        i += 1
with open("bad_networks.txt", "w") as f:
    for i in range(200000):
        f.write("not-a-network-%d\n" % i)
PY

now_us() { echo "${EPOCHREALTIME/[.,]/}"; }

# --- 1. A stop while a 32 MiB list loads.
FAIL_TAG="stop during a long load"
# No country ranges: the list is what the load works on right after the built-in networks.
write_client_toml long.toml '[split_tunnel]' 'enabled = true' 'builtin_bypass_countries = []' \
    "bypass_domains_file = \"$WORK/domains.txt\""
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config long.toml >long.log 2>&1 &
pid=$!
pids+=("$pid")
# The rule load begins with the built-in networks; the list is read and parsed next. Looked
# at every 10 ms, so the stop comes early in the list's load (which takes seconds).
started=0
for _ in $(seq 3000); do
    grep -q "Loaded 16 default bypass networks" long.log && { started=1; break; }
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
done
[ "$started" -eq 1 ] || { fail "the rule load never began"; tail -n 20 long.log >&2; exit 1; }
sent=$(now_us)
stop_run "$pid" INT "nolt still runs 30 s after Ctrl+C"
rc=$?
took_ms=$((($(now_us) - sent) / 1000))
[ "$rc" -eq 0 ] || fail "exit code $rc, expected 0"
grep -q "Received Ctrl+C, initiating graceful shutdown..." long.log || fail "the stop was not logged"
grep -q "Shutdown signal received, exiting SOCKS5 mode" long.log || fail "the run did not end as a stop"
# Otherwise the stop did not come while the list loaded, and the time says nothing.
grep -q "Loaded [0-9]* bypass domains from" long.log && fail "the list was loaded whole before the stop came"
# 1.5 s in an optimised build. Under the sanitizers the read of the 32 MiB file alone (one
# step, its pages zeroed and then filled) and the process's own teardown take seconds on a
# busy machine: the bound there only catches a load that goes on to its end.
limit_ms=1500
grep -q '^NOLT_SANITIZE:BOOL=ON' "$BIN/CMakeCache.txt" 2>/dev/null && limit_ms=8000
[ "$took_ms" -le "$limit_ms" ] || fail "the run took $took_ms ms to end after Ctrl+C (at most $limit_ms)"
echo "a stop during the load of a 32 MiB list ended the run in $took_ms ms"
[ ! -e data/nolt.pid ] || fail "the pid file is left behind"
[ "$failures" -eq 0 ] || tail -n 20 long.log >&2

# --- 2. 200,000 bad lines: a bounded log.
FAIL_TAG="bad lines"
write_client_toml bad.toml '[split_tunnel]' 'enabled = true' "bypass_networks_file = \"$WORK/bad_networks.txt\""
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config bad.toml >bad.log 2>&1 &
pid=$!
pids+=("$pid")
# The first load, then the reload that follows it at once.
two_loads() { [ "$(grep -c "Split tunnel rules loaded: " bad.log)" -ge 2 ]; }
wait_until -p "$pid" -l bad.log "the list was not loaded twice" two_loads || exit 1
stop_run "$pid" INT "nolt still runs 30 s after Ctrl+C"
rc=$?
[ "$rc" -eq 0 ] || fail "exit code $rc, expected 0"
size=$(stat -c %s bad.log)
[ "$size" -lt 1048576 ] || fail "the log holds $size bytes (at most 1 MiB)"
shown=$(grep -c "Invalid CIDR 'not-a-network-" bad.log)
[ "$shown" -eq 20 ] || fail "$shown lines named, expected 10 for each of the two loads"
counted=$(grep -c "Skipped 199990 more invalid entries in $WORK/bad_networks.txt (the first 10 are shown above)" bad.log)
[ "$counted" -eq 2 ] || fail "$counted lines counting the rest, expected one for each of the two loads"
echo "200,000 bad lines in two loads logged $size bytes"
[ "$failures" -eq 0 ] || tail -n 20 bad.log >&2
exit $((failures > 0))
INNER

run_inner long_loads
