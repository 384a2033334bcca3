#!/usr/bin/env bash
# iperf3 through the full tunnel beside the same iperf3 over the bare veth, in one run, between
# two network namespaces of the script's own (nothing leaves the machine). The client's side
# runs nolt_service and nolt in full-tunnel mode; the server's side runs the test server
# forwarding the tunnel into a tun interface of its own, and the iperf3 server.
#   bench/full_tunnel_bench.sh [BUILD_DIR (build/release)] [SECONDS (10)]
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

# Receiver's figure of one iperf3 run, in Gbit/s.
gbits() {
    local out
    out=$(iperf3 -c "$1" -t "$SECS" -P "$2" -J 2>/dev/null) || { echo "0"; return; }
    python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))' <<<"$out"
}

bare1=$(gbits 192.168.77.2 1)
bare4=$(gbits 192.168.77.2 4)

"$BIN/nolt" --config client.toml >nolt.log 2>&1 &
NOLT_PID=$!
for _ in $(seq 400); do grep -qF "TUN device running, processing packets..." nolt.log && break; sleep 0.05; done
grep -qF "TUN device running, processing packets..." nolt.log || { echo "no session: $(tail -20 nolt.log)" >&2; exit 1; }
ip route get 172.31.0.1 | grep -q "dev ntun0" || { echo "the target does not route into the tunnel" >&2; exit 1; }

tun1=$(gbits 172.31.0.1 1)
tun4=$(gbits 172.31.0.1 4)

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print('%.3f' % (a/b if b else 0))" "$1" "$2"; }
printf '\n%-36s %12s %12s\n' "iperf3, $SECS s, client → server" "1 stream" "4 streams"
printf '%-36s %9s Gb/s %9s Gb/s\n' "bare veth" "$bare1" "$bare4"
printf '%-36s %9s Gb/s %9s Gb/s\n' "through the full tunnel" "$tun1" "$tun4"
printf '%-36s %12s %12s\n' "ratio tunnel / bare" "$(ratio "$tun1" "$bare1")" "$(ratio "$tun4" "$bare4")"
verdict() { python3 -c "import sys; print('met' if float(sys.argv[1]) >= float(sys.argv[2]) else 'missed')" "$1" "$2"; }
printf '%-36s %12s %12s\n' "goal ≥ 3 Gbit/s through the tunnel" "$(verdict "$tun1" 3)" ""
printf '%-36s %12s %12s\n' "goal ≥ 0.25 × the bare veth" "$(verdict "$(ratio "$tun1" "$bare1")" 0.25)" \
    "$(verdict "$(ratio "$tun4" "$bare4")" 0.25)"
