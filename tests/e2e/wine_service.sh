#!/usr/bin/env bash
# nolt_service.exe, the Windows build, as a service of Wine's Service Control Manager: its
# command line (--help, --reset-filters, no option from a console, --console), installed
# with sc, started, asked through its real pipe by the service probe and by
# `nolt.exe --disconnect`, stopped and deleted. Wine has no filtering engine
# (FwpmEngineOpen0 answers 1764), so Connect and Disconnect must come back as the engine's
# error, never a crash or a hang; Wine runs every process as one user, not LocalSystem, so
# the client must refuse the service's pipe. Runs in a network namespace with only
# loopback, in a Wine prefix of its own.
# Skipped (77) when there is no Windows build, no Wine or no namespace may be made.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
wine_fixed_layout "$0" "$@"
wine_test_ready nolt_service.exe nolt.exe nolt-service-probe.exe
enter_own_netns

WORK=$(mktemp -d)
failures=0
console_pid=
# The console server, Wine's server and its services with it, then the prefix.
trap '[ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null
      [ -n "${WINESERVER:-}" ] && timeout 30 "$WINESERVER" -k 2>/dev/null
      exec 8>&- 2>/dev/null
      rm -rf "$WORK"' EXIT
cd "$WORK" || exit 1
die() { echo "FAIL: $*" >&2; exit 1; }

wine_own_server "$WORK/prefix"
# A service installed before the first boot of a prefix has settled is lost.
timeout 120 "$WINELOADER" wineboot -i >boot.log 2>&1 || die "wineboot -i failed: $(tail -n 5 boot.log)"
wine_service_start_limit >>boot.log 2>&1 || die "setting the service start limit failed: $(tail -n 5 boot.log)"
timeout 120 "$WINESERVER" -w || die "the first boot of the prefix did not settle"
# Wine stops its services once no program of its own runs: a shell waits on a pipe held
# open by this script for as long as the test lasts.
mkfifo keep-alive
timeout 280 "$WINELOADER" cmd.exe <keep-alive >keep-alive.log 2>&1 &
exec 8>keep-alive

win_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
SERVICE_EXE=$(win_path "$WIN_BIN/nolt_service.exe")

# run NAME PROGRAM ARGS...: a Windows program to its end, at most 30 s; sets RC, OUT and ERR
# (carriage returns removed) and keeps them in NAME.out and NAME.err. Output goes through
# files: a service Wine starts beside the program may hold a pipe open past its end.
run() {
    local name=$1
    shift
    timeout 30 "$WINELOADER" "$@" >"$name.out" 2>"$name.err"
    RC=$?
    OUT=$(tr -d '\r' <"$name.out")
    ERR=$(tr -d '\r' <"$name.err")
}
probe() { run "probe-$1" "$WIN_BIN/nolt-service-probe.exe" request "$2"; }
sc() { run "sc-$1" sc.exe "$@"; }
# in_state STATE: sc reports the service in STATE now (its report in OUT).
in_state() {
    sc query nolt-service
    [[ "$OUT" =~ STATE\ +:\ +[0-9]+\ +$1 ]]
}
# wait_state STATE: waits until sc reports STATE (bounded); a failure when it never does.
wait_state() {
    wait_until "the service never reported $1" in_state "$1" && return 0
    fail "the service never reported $1; sc query says: $OUT $ERR"
    return 1
}
# expect_reply NAME BODY REPLY: the probe's request BODY is answered with REPLY.
expect_reply() {
    probe "$1" "$2"
    [ "$RC" -eq 0 ] && [ "$OUT" = "$3" ] || fail "$1: exit code $RC, reply '$OUT' ($ERR), expected '$3'"
}

ENGINE_ERROR="FwpmEngineOpen0 failed: 0x000006E4"
CONNECT='{"Connect":{"server_ip":"127.0.0.1","server_port":443,"adapter_name":"nolt"}}'

# --- the command line -----------------------------------------------------------------
run help "$WIN_BIN/nolt_service.exe" --help
[ "$RC" -eq 0 ] || fail "--help: exit code $RC: $ERR"
[ "$OUT" = "$("$BIN/nolt_service" --help)" ] || fail "--help differs from the Linux build's: $OUT"
run reset "$WIN_BIN/nolt_service.exe" --reset-filters --console
[ "$RC" -eq 1 ] && [ "$ERR" = "Error: $ENGINE_ERROR" ] ||
    fail "--reset-filters without an engine: exit code $RC, '$ERR'"
run dispatcher "$WIN_BIN/nolt_service.exe" --consol
[ "$RC" -eq 1 ] && [[ "$ERR" == "Error: StartServiceCtrlDispatcherW failed: "*"(os error 1063) (not started by the SCM?)" ]] ||
    fail "no option, started from a console: exit code $RC, '$ERR'"

# --- the console server: its log, and a service that finds the pipe taken ------------------
# Wine's user is an elevated administrator, not LocalSystem: the console enables its
# SeRestorePrivilege to make LocalSystem the pipe's owner. (Wine lets any owner be named,
# so only Windows refuses the pipe without the privilege.)
sc create nolt-service binPath= "$SERVICE_EXE"
[ "$RC" -eq 0 ] || die "sc create: exit code $RC: $OUT $ERR"
timeout 120 "$WINELOADER" "$WIN_BIN/nolt_service.exe" --console >console.log 2>&1 &
console_pid=$!
wait_until -p "$console_pid" -l console.log "nolt_service.exe --console never listened" \
    grep -q 'control pipe listening' console.log || exit 1
expect_reply console-status '"Status"' '{"Status":{"service_state":"console","tun_active":false}}'
expect_reply console-connect "$CONNECT" \
    "{\"Error\":{\"message\":\"Connect failed (previous session untouched): $ENGINE_ERROR\"}}"
grep -q 'pipe client connected pid=[0-9]* image=Z:.*nolt-service-probe.exe' console.log ||
    fail "the console server did not log its client: $(cat console.log)"
# The service's pipe cannot be made while the console serves the name: it stops at once,
# with its own code.
sc start nolt-service
if wait_state STOPPED; then
    [[ "$OUT" =~ WIN32_EXIT_CODE\ +:\ +1066\  && "$OUT" =~ SERVICE_EXIT_CODE\ +:\ +1\  ]] ||
        fail "a service without its pipe stopped without the service-specific code 1: $OUT"
fi
kill "$console_pid"
wait "$console_pid" 2>/dev/null
console_pid=

# --- the service under the SCM ----------------------------------------------------------
sc start nolt-service
[ "$RC" -eq 0 ] || fail "sc start: exit code $RC: $OUT $ERR"
wait_state RUNNING || die "the service does not run"
[[ "$OUT" =~ WIN32_EXIT_CODE\ +:\ +0\  ]] || fail "the running service reports an exit code: $OUT"
expect_reply ping '"Ping"' '"Pong"'
expect_reply status '"Status"' '{"Status":{"service_state":"running","tun_active":false}}'
expect_reply connect "$CONNECT" \
    "{\"Error\":{\"message\":\"Connect failed (previous session untouched): $ENGINE_ERROR\"}}"
expect_reply permit '{"TunnelPermit":{"tunnel_luid":5}}' \
    '{"Error":{"message":"TunnelPermit before Connect: no session blocks installed"}}'
expect_reply disconnect '"Disconnect"' \
    '{"Error":{"message":"Disconnect: the enumeration wipe failed, so orphaned filters may remain; the in-memory guards'"'"' filters were deleted. Re-run Disconnect or use --reset-filters to verify."}}'
# The client trusts only a server that runs as LocalSystem, which no process under Wine does.
run client "$WIN_BIN/nolt.exe" --disconnect
[ "$RC" -eq 1 ] && [[ "$ERR" == *"Error: the pipe server is not LocalSystem; refusing to trust it" ]] ||
    fail "nolt.exe --disconnect: exit code $RC, '$ERR'"
# A second server is turned away while the service holds the name.
run second "$WIN_BIN/nolt_service.exe" --console
[ "$RC" -eq 1 ] && [ "$ERR" = 'Error: another nolt_service is already serving the pipe \\.\pipe\nolt-service' ] ||
    fail "a second --console: exit code $RC, '$ERR'"
expect_reply status-after '"Status"' '{"Status":{"service_state":"running","tun_active":false}}'
# The boot wipe could not reach the engine, so the marker is not set and the next start
# wipes again.
run marker reg.exe query 'HKLM\SYSTEM\CurrentControlSet\Services\nolt-service\BootMarker'
[ "$RC" -ne 0 ] || fail "the boot marker was set although the boot wipe failed: $OUT"

sc stop nolt-service
[ "$RC" -eq 0 ] || fail "sc stop: exit code $RC: $OUT $ERR"
if wait_state STOPPED; then
    [[ "$OUT" =~ WIN32_EXIT_CODE\ +:\ +0\  ]] || fail "the stopped service reports an exit code: $OUT"
fi
probe stopped '"Ping"'
[ "$RC" -ne 0 ] || fail "the pipe still answers after the service stopped: $OUT"
sc delete nolt-service
[ "$RC" -eq 0 ] || fail "sc delete: exit code $RC: $OUT $ERR"
sc query nolt-service
[ "$RC" -ne 0 ] || fail "the deleted service is still known: $OUT"

[ "$failures" -eq 0 ] && echo "wine_service: all checks passed"
exit "$failures"
