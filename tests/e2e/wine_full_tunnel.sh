#!/usr/bin/env bash
# nolt.exe, the Windows build, in full-tunnel mode under Wine against the Linux
# nolt-testserver, as far as Wine lets it go: it connects and is assigned its address, and
# stops at the adapter, whose address write Wine does not have (ERROR_NOT_SUPPORTED), with
# its own error, then backs off until Ctrl+C ends it cleanly, or gives up after ten
# attempts. Every run must leave nothing half-applied: no route-state file in ProgramData,
# no pid file, no name-resolution policy rule in Wine's registry; a crashed run's leftovers
# in the state folder are dealt with at the next start. The library check beside the
# program is seen refusing the build folder. Everything runs inside a fresh network
# namespace with only loopback up, and the client's public nameserver lists are emptied.
# Skipped (77) when there is no Windows build, no Wine, a tool is missing or no namespace
# may be made.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
wine_fixed_layout "$0" "$@"
wine_test_ready nolt.exe -- openssl timeout "$PYTHON"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
inner_prelude

# A prefix of this test's own: its ProgramData and registry are what the runs are judged by.
wine_own_server "$WIN_BIN/wine-e2e-tunnel"
wine_stop_at_exit
STATE_DIR="$WINEPREFIX/drive_c/ProgramData/nolt"
STATE_FILE="$STATE_DIR/route_state.json"
# The run's own Wintun library, named through the development override: under Wine every
# file reads as owned by the Wine user, so the folder check refuses the build folder.
WINTUN="Z:${WIN_BIN//\//\\}\\wintun.dll"

# --- the servers and the client's files -------------------------------------------------
make_test_pki || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "FAIL: keygen" >&2; exit 1; }
start_testserver || exit 1
wine_trust_ca ca.pem || { echo "FAIL: the test CA could not be trusted" >&2; exit 1; }

# configure NAME: a folder NAME with examples/full-tunnel.toml for this fixture's server and
# keys, and no public nameservers.
configure() {
    mkdir -p "$1"
    "$PYTHON" "$E2E_DIR/lib/example_config.py" full-tunnel.toml "$1/client.toml" --server "127.0.0.1:$(cat port)" \
        'identity_key_file="../identity.key"' 'prekey_bundle="../srv/bundle.json"' "network.dns_servers=[]" \
        "dns_proxy.nameservers=[]" || { echo "FAIL: $1: no configuration from examples/full-tunnel.toml" >&2; exit 1; }
}
# run_to_end NAME [VAR=VALUE...]: nolt.exe in NAME with its configuration, to its end (at
# most 120 s); sets RC, and LOG to what it wrote (carriage returns dropped).
run_to_end() {
    local name=$1
    shift
    configure "$name"
    (cd "$name" && env NO_COLOR=1 "$@" timeout -k 5 120 "$SRC_DIR/scripts/wine-run" "$WINEPREFIX" \
        "$WIN_BIN/nolt.exe" -v --config client.toml >nolt.log 2>&1)
    RC=$?
    LOG=$(tr -d '\r' <"$name/nolt.log")
}
# has NAME TEXT...: each TEXT is in the run's log.
has() {
    local name=$1 text
    shift
    for text in "$@"; do [[ "$LOG" == *"$text"* ]] || fail "$name: the log lacks '$text'"; done
}
# nothing_left NAME: no pid file, no route-state file or its temp file, no policy rule.
nothing_left() {
    [ ! -e "$1/nolt-data/nolt.pid" ] || fail "$1: the pid file is left behind"
    [ ! -e "$STATE_FILE" ] || fail "$1: a route-state file is left: $(cat "$STATE_FILE")"
    [ ! -e "$STATE_FILE.tmp" ] || fail "$1: a route-state temp file is left"
    no_policy_rule "$1"
}
# no_policy_rule NAME: Wine's registry holds no name-resolution policy rule of the client's.
no_policy_rule() {
    timeout -k 5 60 "$WINELOADER" reg query \
        'HKLM\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig' /s >reg.out 2>&1
    if grep -qi "Nolt" reg.out; then fail "$1: a policy rule is left in the registry: $(tr -d '\r' <reg.out)"; fi
}
BANNER=("Starting N-OLT Client in TUN mode (full VPN)" "Server: wss://127.0.0.1:$(cat port)/api/v1/ws"
    "TUN interface: nolt0 (IP will be assigned by server)" 'Saved PID to nolt-data\nolt.pid')

# --- the library check beside the program: the build folder is not the machine's ---------
# The first run makes the prefix, and with it ProgramData's state folder.
rm -rf "$STATE_DIR"
run_to_end folder
[ "$RC" -eq 1 ] || fail "folder: exit code $RC, not 1"
has folder "${BANNER[@]}" "Error: Z:${WIN_BIN//\//\\} is owned by untrusted principal S-1-5-21-"
[ -d "$STATE_DIR" ] || fail "folder: the route-state folder was not made in ProgramData before the library check"
nothing_left folder

# --- the full-tunnel run as far as Wine goes ------------------------------------------------
# The run connects, is assigned its address, and stops at the adapter: its address write
# answers ERROR_NOT_SUPPORTED (50) under Wine. It backs off and tries again until Ctrl+C
# (SIGINT, which Wine hands to the console handlers as CTRL_C_EVENT) ends it cleanly.
# No Connect ever reached the service, so no Disconnect is asked for at the end.
#
# A crashed run's leftovers wait in the state folder: Wine keeps no security descriptor
# on the folder (every file reads as owned by the Wine user), so the start finds the
# folder untrusted and moves it aside whole, unread, before anything is restored; on
# Windows the folder the client made stays trusted and the leftover route state is restored
# instead. A link in it to a folder elsewhere (a Unix link, which Wine shows as a reparse
# point to a look at its path, but follows when it is opened) is never entered: what it
# leads to stays whole.
# The folder as anybody could have made it, with no security descriptor of Wine's on it.
rm -rf "$STATE_DIR" && mkdir "$STATE_DIR"
printf '{"adapter_luid": 1, "routes": [], "dns_servers": [], "interface_metrics": []}' >"$STATE_FILE"
printf 'partial' >"$STATE_FILE.tmp"
mkdir -p "$STATE_DIR/leftover" outside/inside
printf 'precious' >outside/inside/file
ln -s "$PWD/outside" "$STATE_DIR/junction"
outside_before=$(cd outside && find . -printf '%p %s %m\n' | LC_ALL=C sort)
asides_before=$(ls -d "$STATE_DIR".untrusted-* 2>/dev/null | wc -l)
configure run
(cd run && NO_COLOR=1 NOLT_WINTUN_DLL="$WINTUN" exec timeout -k 5 120 "$WINELOADER" "$WIN_BIN/nolt.exe" -v \
    --config client.toml >nolt.log 2>&1) &
RUN_PID=$!
pids+=("$RUN_PID")
wait_until -p "$RUN_PID" -l run/nolt.log "nolt.exe never backed off after its adapter failed" \
    grep -q "Retrying TUN device creation in" run/nolt.log || exit 1
[[ "$(cat run/nolt-data/nolt.pid 2>/dev/null)" =~ ^[0-9]+$ ]] || fail "run: no pid file while the run backs off"
stop_run "$RUN_PID" INT "run: nolt.exe still runs 30 s after Ctrl+C"
RC=$?
LOG=$(tr -d '\r' <run/nolt.log)
[ "$RC" -eq 0 ] || fail "run: exit code $RC after Ctrl+C, not 0"
has run "${BANNER[@]}" \
    "state directory C:\\ProgramData\\nolt was not securely owned/configured (" \
    "NOLT_WINTUN_DLL is set; loading wintun.dll from $WINTUN (development override — never set this in production)" \
    "Connecting VPN tunnel to 127.0.0.1:$(cat port)/api/v1/ws (attempt 1)" "VPN tunnel established successfully" \
    "Received Ctrl+C, initiating graceful shutdown..." "Shutdown signal received, exiting TUN mode" \
    "TUN mode shutdown complete"
# The library is checked again for each adapter.
[ "$(grep -c "NOLT_WINTUN_DLL is set" run/nolt.log)" -ge 2 ] || fail "run: the library was not checked again for the adapter"
assigned=$(sed -n 's/.*Server assigned IP: \([0-9.]*\)\/24, .*/\1/p' <<<"$LOG" | head -n 1)
[ -n "$assigned" ] || fail "run: no 'Server assigned IP: …/24' line"
grep -qE "ERROR .*Failed to create TUN device: Failed to create TUN device: Failed to create TUN device 'nolt0': set address $assigned/24: [^:]+ \(os error 50\)$" \
    <<<"$LOG" || fail "run: no adapter failure with error 50 for $assigned/24"
grep -qE "WARN .*Retrying TUN device creation in [0-9]+ ms$" <<<"$LOG" || fail "run: no back-off line after the adapter failure"
[[ "$LOG" != *"found leftover route state"* ]] || fail "run: a leftover route state was trusted under Wine"
[[ "$LOG" != *"nolt-service"* ]] || fail "run: the service was asked for something though no Connect reached it"
nothing_left run
# The lock file of one run at a time stays, free, for the next run.
left=$(ls -A "$STATE_DIR" | grep -vx full_tunnel.lock)
[ -z "$left" ] || fail "run: the crashed run's leftovers are still in the state folder: $left"
[ "$(cd outside && find . -printf '%p %s %m\n' | LC_ALL=C sort)" = "$outside_before" ] ||
    fail "run: the folder a link in the state folder led to changed: $(ls -laR outside)"
aside=$(ls -d "$STATE_DIR".untrusted-* 2>/dev/null | LC_ALL=C sort | tail -n 1)
[ "$(ls -d "$STATE_DIR".untrusted-* 2>/dev/null | wc -l)" -eq $((asides_before + 1)) ] ||
    fail "run: not one more folder moved aside: $(ls -la "$STATE_DIR"/..)"
[ -L "$aside/junction" ] && [ "$(cat "$aside/route_state.json.tmp" 2>/dev/null)" = partial ] && [ -d "$aside/leftover" ] ||
    fail "run: the folder did not move aside whole: $(ls -la "$aside")"
has run "moved it to C:\\ProgramData\\${aside##*/} unread and made a new one: the route records in it (route_state.json, route_state.json.tmp) were not restored from; the routes they list may remain and must be checked by hand"

# --- giving up: ten attempts that each stop at the adapter ---------------------------------
# Back-offs shortened a hundredfold (a development override). No Connect reached the
# service, so there is nothing to hold blocked: the run ends at once with its error.
run_to_end give-up NOLT_WINTUN_DLL="$WINTUN" NOLT_TUN_RETRY_SCALE=0.01
[ "$RC" -eq 1 ] || fail "give-up: exit code $RC, not 1"
has give-up "Connecting VPN tunnel to 127.0.0.1:$(cat port)/api/v1/ws (attempt 10)" \
    "Max connection attempts (10) reached, giving up" "Error: Failed to connect after 10 attempts"
for line in "ERROR .*Failed to create TUN device: Failed to create TUN device: " "WARN .*Retrying TUN device creation in "; do
    n=$(grep -cE "$line" <<<"$LOG")
    [ "$n" -eq 10 ] || fail "give-up: $n lines '$line', not 10"
done
[[ "$LOG" != *"NETWORKING BLOCKED"* ]] || fail "give-up: held the machine blocked though no Connect reached the service"
[[ "$LOG" != *"TUN mode shutdown complete"* ]] || fail "give-up: logged a clean end"
nothing_left give-up

if [ "$failures" -ne 0 ]; then
    for f in */nolt.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
fi
exit "$failures"
INNER
wine_run_inner wine_full_tunnel
