# Sourced by the end-to-end scripts that run nolt_service --console: SERVICE names the
# program, NOLT_PIPE_DIR its socket folder, WORK a scratch folder for its log.

# start_service [COMMAND PREFIX...]: the service in the background, until its socket exists.
start_service() {
    rm -f "$NOLT_PIPE_DIR/nolt-service"  # left by the instance stop_service ended
    "$@" "$SERVICE" --console >>"$WORK/service.log" 2>&1 &
    SERVICE_PID=$!
    for _ in $(seq 1 200); do
        [ -S "$NOLT_PIPE_DIR/nolt-service" ] && return 0
        kill -0 "$SERVICE_PID" 2>/dev/null || break
        sleep 0.05
    done
    echo "FAIL: the service did not create its pipe" >&2
    cat "$WORK/service.log" >&2
    exit 1
}
stop_service() {
    kill "$SERVICE_PID" 2>/dev/null
    wait "$SERVICE_PID" 2>/dev/null
    SERVICE_PID=
}
