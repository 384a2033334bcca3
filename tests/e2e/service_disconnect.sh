#!/usr/bin/env bash
# `nolt --disconnect` against the real nolt_service --console on its socket: the filters a
# Connect armed are deleted and counted; a service that does not run as root is refused
# before anything is written. A console service run by a user who is neither root nor
# holds CAP_CHOWN (an administrator who is not elevated, on Windows) cannot make its pipe
# at all. Runs in a network namespace of its own with a private temporary folder for the
# socket, the engine's state and the volatile registry.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"

. "$(dirname "$0")/lib/service.sh"
enter_netns "$@"

SERVICE="$BIN/nolt_service"
PROBE="$BIN/nolt-service-probe"
NOLT="$BIN/nolt"
service_workspace
chmod 755 "$WORK"

ip link set lo up

# disconnect EXPECTED_RC EXPECTED_TEXT: `nolt --disconnect` must end with the code and print the text.
disconnect() {
    local out rc
    out=$(cd "$WORK" && "$NOLT" --disconnect 2>&1)
    rc=$?
    [ "$rc" = "$1" ] || fail "--disconnect exited with $rc, expected $1: $out"
    [[ "$out" == *"$2"* ]] || fail "--disconnect printed '$out', expected '$2'"
}

# --- a trusted service: the armed filters are deleted and counted -------------------------
start_service
got=$("$PROBE" request '{"Connect":{"server_ip":"203.0.113.10","server_port":443,"adapter_name":"nolt0"}}' 2>&1)
[ "$got" = '{"Connected":{"stale":0}}' ] || fail "Connect: $got"
disconnect 0 "nolt-service deleted 31 Nolt WFP filter(s); networking is open"
disconnect 0 "nolt-service deleted 0 Nolt WFP filter(s); networking is open"
stop_service

# --- no service: refused at once ----------------------------------------------------------
disconnect 1 "cannot reach nolt-service (is the service running, and this client elevated?)"

# --- a service that is not root: refused, and the service never sees a request -----------
# The user stands for an elevated administrator: CAP_CHOWN is its SeRestorePrivilege, which
# lets it name LocalSystem the pipe's owner.
AS_NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
AS_ADMIN=("${AS_NOBODY[@]}" --inh-caps=+chown --ambient-caps=+chown)
if [ "$(id -u)" = 0 ] && "${AS_ADMIN[@]}" true 2>/dev/null; then
    export NOLT_PIPE_DIR="$WORK/pipe-nobody" NOLT_SERVICE_STATE_DIR="$WORK/state-nobody" NOLT_REGISTRY_DIR="$WORK/registry-nobody"
    mkdir -p "$NOLT_PIPE_DIR" "$NOLT_SERVICE_STATE_DIR" "$NOLT_REGISTRY_DIR"
    chown 65534:65534 "$NOLT_PIPE_DIR" "$NOLT_SERVICE_STATE_DIR" "$NOLT_REGISTRY_DIR"
    chmod 700 "$NOLT_PIPE_DIR"
    : >"$WORK/service.log"
    start_service "${AS_ADMIN[@]}"
    disconnect 1 "the pipe server is not LocalSystem; refusing to trust it"
    stop_service
    grep -q "Disconnect: " "$WORK/service.log" && fail "the untrusted service received a request"
    out=$(cd "$WORK" && timeout 30 "${AS_NOBODY[@]}" "$SERVICE" --console 2>&1)
    rc=$?
    [ "$rc" = 1 ] && [ "$out" = "Error: the console mode needs an elevated administrator (SeRestorePrivilege, to make LocalSystem the owner of the control pipe)" ] ||
        fail "a console service without the privilege: exit code $rc, '$out'"
else
    echo "note: the check of a service that is not root needs a user to switch to; skipped" >&2
fi

if [ "$failures" -ne 0 ]; then
    echo "--- service log ---" >&2
    cat "$WORK/service.log" >&2
    exit 1
fi
echo "service_disconnect: all checks passed"
