#!/usr/bin/env bash
# The README's demo command, run once inside a fresh network namespace with only loopback
# up: both fetches must bring back the local page, and the flows and the dashboard's
# address must be printed.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
DEMO="$(cd "$(dirname "$0")/../.." && pwd)/scripts/demo"
source "$(dirname "$0")/../../scripts/lib/servers.bash"
for tool in curl openssl "$PYTHON"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup installs it)" >&2; exit 77; }
done
if unshare -n true 2>/dev/null; then NS=(unshare -n)
elif unshare -rn true 2>/dev/null; then NS=(unshare -rn)
else echo "SKIP: cannot create a network namespace" >&2; exit 77; fi

out=$("${NS[@]}" bash -c 'ip link set lo up && exec timeout 240 "$0" "$1" --once' "$DEMO" "$BIN" 2>&1)
status=$?
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
[ "$status" -eq 0 ] || fail "the demo exited with $status"
page="Hello from the local web server, fetched through nolt and its tunnel."
[ "$(grep -cF "$page" <<<"$out")" -eq 2 ] || fail "the page did not come back through both proxies"
grep -qE '^  flow [0-9]+ to 127\.0\.0\.1:[0-9]+$' <<<"$out" || fail "no flow of the test server printed"
grep -qE '^dashboard: http://127\.0\.0\.1:[0-9]+/$' <<<"$out" || fail "no dashboard address printed"
if [ "$failures" -ne 0 ]; then
    echo "$out" >&2
    exit 1
fi
echo "the demo fetched the page through the SOCKS5 and the HTTP proxy"
