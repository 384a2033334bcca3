#!/usr/bin/env bash
# iperf3 through the full tunnel beside the same iperf3 over the bare veth, in one run, between
# two network namespaces of the script's own (nothing leaves the machine). The client's side
# runs nolt_service and nolt in full-tunnel mode; the server's side runs the test server
# forwarding the tunnel into a tun interface of its own, and the iperf3 server.
# Beside each tunnel figure: the CPU seconds nolt and the test server spent per GB carried.
#   bench/full_tunnel_bench.sh [BUILD_DIR (build/release)] [SECONDS (10)]
# NOLT_BENCH_PROFILE=DIR also keeps, for the one-stream tunnel run, a call-graph profile of
# each of the two processes (DIR/nolt.perf, DIR/server.perf: `perf report -i`) and their
# system-call counts (DIR/nolt.strace, DIR/server.strace), taken in two further runs so the
# tracing costs nothing in the figures.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$(cd "${1:-$ROOT/build/release}" && pwd)
SECS="${2:-10}"
for p in nolt nolt_service nolt-testserver; do
    [ -x "$BIN/$p" ] || { echo "missing $BIN/$p: cmake --preset release && cmake --build --preset release" >&2; exit 1; }
done
if ! command -v iperf3 >/dev/null; then
    apt-get install -y iperf3 >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y iperf3 >/dev/null; } ||
        { echo "cannot install iperf3" >&2; exit 1; }
fi
[ -c /dev/net/tun ] || { echo "no /dev/net/tun on this machine" >&2; exit 1; }

if [ -z "${NOLT_BENCH_IN_NETNS:-}" ]; then
    export NOLT_BENCH_IN_NETNS=1
    [ -n "${NOLT_BENCH_PROFILE:-}" ] && { mkdir -p "$NOLT_BENCH_PROFILE" && export NOLT_BENCH_PROFILE=$(cd "$NOLT_BENCH_PROFILE" && pwd); }
    if unshare -n true 2>/dev/null; then exec unshare -n bash "$0" "$BIN" "$SECS"; fi
    if unshare -rn true 2>/dev/null; then exec unshare -rn bash "$0" "$BIN" "$SECS"; fi
    echo "not permitted to create a network namespace" >&2
    exit 1
fi

. "$ROOT/tests/e2e/lib/netns.sh"
WORK=$(mktemp -d)
chmod 755 "$WORK"
full_tunnel_env
SERVICE_PID=
pids=()
bench_cleanup() {
    kill_server_netns
    [ -n "${NOLT_PID:-}" ] && kill -INT "$NOLT_PID" 2>/dev/null && wait "$NOLT_PID" 2>/dev/null
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap bench_cleanup EXIT
cd "$WORK"

server_netns
full_tunnel_routes
tunnel_keys
start_tunnel_server
nsenter -t "$SRV" -n iperf3 -s -D --logfile "$WORK/iperf-server.log" || { echo "iperf3 server failed" >&2; exit 1; }

. "$ROOT/tests/e2e/lib/service.sh"
start_service

full_tunnel_config client.toml

# One iperf3 run: the receiver's figure in Gbit/s into RATE and the bytes it took into BYTES.
iperf() {
    local out
    RATE=0 BYTES=0
    out=$(iperf3 -c "$1" -t "$SECS" -P "$2" -J 2>/dev/null) || return 0
    read -r RATE BYTES < <(python3 -c 'import json,sys; r=json.load(sys.stdin)["end"]["sum_received"]; print("%.2f %d" % (r["bits_per_second"] / 1e9, r["bytes"]))' <<<"$out")
}
gbits() { iperf "$@"; echo "$RATE"; }

# CPU time (user and system, every thread) of a process so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
TICK=$(getconf CLK_TCK)
# tunnel_run P: one iperf3 run of P streams through the tunnel; sets RATE and the CPU seconds
# per GB of nolt (NOLT_SPG) and of the test server (SERVER_SPG).
tunnel_run() {
    local n0 s0 n1 s1
    n0=$(cpu_ticks "$NOLT_PID") s0=$(cpu_ticks "$SERVER_PID")
    iperf 172.31.0.1 "$1"
    n1=$(cpu_ticks "$NOLT_PID") s1=$(cpu_ticks "$SERVER_PID")
    read -r NOLT_SPG SERVER_SPG < <(python3 -c 'import sys
n, s, t, b = (float(x) for x in sys.argv[1:])
gb = b / 1e9
print("%.2f %.2f" % ((n / t / gb, s / t / gb) if gb else (0, 0)))' $((n1 - n0)) $((s1 - s0)) "$TICK" "$BYTES")
}

bare1=$(gbits 192.168.77.2 1)
bare4=$(gbits 192.168.77.2 4)

"$BIN/nolt" --config client.toml >nolt.log 2>&1 &
NOLT_PID=$!
for _ in $(seq 400); do grep -qF "TUN device running, processing packets..." nolt.log && break; sleep 0.05; done
grep -qF "TUN device running, processing packets..." nolt.log || { echo "no session: $(tail -20 nolt.log)" >&2; exit 1; }
ip route get 172.31.0.1 | grep -q "dev nolt0" || { echo "the target does not route into the tunnel" >&2; exit 1; }

tunnel_run 1; tun1=$RATE nolt1=$NOLT_SPG server1=$SERVER_SPG
tunnel_run 4; tun4=$RATE nolt4=$NOLT_SPG server4=$SERVER_SPG

if [ -n "${NOLT_BENCH_PROFILE:-}" ] && command -v perf >/dev/null; then
    perf record -g -o "$NOLT_BENCH_PROFILE/nolt.perf" -p "$NOLT_PID" 2>/dev/null &
    perf_nolt=$!
    perf record -g -o "$NOLT_BENCH_PROFILE/server.perf" -p "$SERVER_PID" 2>/dev/null &
    perf_server=$!
    iperf 172.31.0.1 1
    kill -INT "$perf_nolt" "$perf_server" 2>/dev/null
    wait "$perf_nolt" "$perf_server" 2>/dev/null
    echo "profiled run: $RATE Gb/s" >"$NOLT_BENCH_PROFILE/profiled-rate"
fi
if [ -n "${NOLT_BENCH_PROFILE:-}" ] && command -v strace >/dev/null; then
    strace -c -f -o "$NOLT_BENCH_PROFILE/nolt.strace" -p "$NOLT_PID" 2>/dev/null &
    st_nolt=$!
    strace -c -f -o "$NOLT_BENCH_PROFILE/server.strace" -p "$SERVER_PID" 2>/dev/null &
    st_server=$!
    iperf 172.31.0.1 1
    kill -INT "$st_nolt" "$st_server" 2>/dev/null
    wait "$st_nolt" "$st_server" 2>/dev/null
    echo "traced run: $RATE Gb/s, $BYTES bytes" >"$NOLT_BENCH_PROFILE/traced-rate"
fi

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.3f' % (a/b if b else 0))" "$1" "$2"; }
printf '\n%-36s %12s %12s\n' "iperf3, $SECS s, client → server" "1 stream" "4 streams"
printf '%-36s %9s Gb/s %9s Gb/s\n' "bare veth" "$bare1" "$bare4"
printf '%-36s %9s Gb/s %9s Gb/s\n' "through the full tunnel" "$tun1" "$tun4"
printf '%-36s %12s %12s\n' "ratio tunnel / bare" "$(ratio "$tun1" "$bare1")" "$(ratio "$tun4" "$bare4")"
printf '%-36s %9s s/GB %9s s/GB\n' "CPU of nolt" "$nolt1" "$nolt4"
printf '%-36s %9s s/GB %9s s/GB\n' "CPU of the test server" "$server1" "$server4"
verdict() { python3 -c "import sys; print('met' if float(sys.argv[1]) >= float(sys.argv[2]) else 'missed')" "$1" "$2"; }
printf '%-36s %12s %12s\n' "goal ≥ 3 Gbit/s through the tunnel" "$(verdict "$tun1" 3)" ""
printf '%-36s %12s %12s\n' "goal ≥ 0.25 × the bare veth" "$(verdict "$(ratio "$tun1" "$bare1")" 0.25)" \
    "$(verdict "$(ratio "$tun4" "$bare4")" 0.25)"
