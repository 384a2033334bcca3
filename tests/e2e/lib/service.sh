# Sourced by the end-to-end scripts that run nolt_service --console: SERVICE names the
# program, NOLT_PIPE_DIR its socket folder, WORK a scratch folder for its log.

source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/servers.bash"

# enter_netns "$@": runs the calling script again inside a network namespace of its own
# (as root, or as a user namespace's root); a machine that allows neither skips the test.
enter_netns() {
    [ -n "${NOLT_E2E_IN_NETNS:-}" ] && return 0
    export NOLT_E2E_IN_NETNS=1
    if unshare -n true 2>/dev/null; then exec unshare -n bash "$0" "$@"; fi
    if unshare -rn true 2>/dev/null; then exec unshare -rn bash "$0" "$@"; fi
    echo "SKIP: cannot create a network namespace (unshare -n / -rn)" >&2
    exit 77
}

# service_workspace: a scratch folder WORK (removed at exit, with the service still running)
# holding the service's socket, state and registry; `fail` counts failures in `failures`.
service_workspace() {
    WORK=$(mktemp -d)
    export NOLT_SERVICE_STATE_DIR="$WORK/state" NOLT_PIPE_DIR="$WORK/pipe" NOLT_REGISTRY_DIR="$WORK/registry" NO_COLOR=1
    SERVICE_PID=
    trap cleanup EXIT
    failures=0
}
cleanup() {
    [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    rm -rf "$WORK"
}
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# start_service [COMMAND PREFIX...]: the service in the background, until it listens on its
# socket.
start_service() {
    rm -f "$NOLT_PIPE_DIR/nolt-service"  # left by the instance stop_service ended
    "$@" "$SERVICE" --console >>"$WORK/service.log" 2>&1 &
    SERVICE_PID=$!
    wait_listening -p "$SERVICE_PID" -l "$WORK/service.log" nolt_service "unix:$NOLT_PIPE_DIR/nolt-service" || exit 1
}
stop_service() {
    kill "$SERVICE_PID" 2>/dev/null
    wait "$SERVICE_PID" 2>/dev/null
    SERVICE_PID=
}
