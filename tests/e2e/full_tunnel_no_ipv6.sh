#!/usr/bin/env bash
# The full-tunnel run where IPv6 is turned off, as managed machines often have it: the
# client's namespace has IPv6 disabled on every link, so the tunnel adapter comes up without
# an IPv6 interface. The run leaves out the IPv6 covering routes and the IPv6 route check and
# says so once, the session comes up and carries a ping, the watchdog's checks keep passing,
# the service's IPv6 blocks stay, and Ctrl+C undoes everything. Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip ping openssl sysctl "$PYTHON" nsenter unshare ss -- "$@"

full_tunnel_workspace
NOLT_PID=

server_netns
full_tunnel_routes
# "all" turns IPv6 off on the links there are, "default" on the adapter nolt makes later.
if ! sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>sysctl.err; then
    echo "SKIP: cannot turn IPv6 off in the test's namespace: $(cat sysctl.err)" >&2
    exit 77
fi
tunnel_keys
start_tunnel_server

. "$HERE/lib/service.sh"
start_service

full_tunnel_config client.toml
# Two sessions in a row: each stop leaves nothing behind, so the next start finds no record.
for round in 1 2; do
    "$NOLT" --config client.toml >nolt$round.log 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
    wait_until -p "$NOLT_PID" -l nolt$round.log "the full-tunnel session never came up" \
        grep -qF "TUN device running, processing packets..." nolt$round.log || exit 1

    [ "$(cat /proc/sys/net/ipv6/conf/nolt0/disable_ipv6 2>&1)" = 1 ] || fail "the adapter has IPv6 on"
    said="tunnel adapter 'nolt0' has no IPv6 interface (IPv6 is turned off); leaving out the IPv6 covering routes and"
    [ "$(grep -c " INFO .*$said the IPv6 route check" nolt$round.log)" = 1 ] || fail "the missing IPv6 interface is not said once at INFO"
    grep -qF "tunnel routes active: 2 covering routes via adapter 'nolt0'" nolt$round.log || fail "not the two IPv4 covering routes"
    grep -qF "CreateIpForwardEntry2 failed" nolt$round.log && fail "a route add failed"
    grep -qF "found leftover route state" nolt$round.log && fail "round $round found a record left before it"
    ip route get 1.1.1.1 | grep -q "dev nolt0" || fail "1.1.1.1 does not route into the tunnel: $(ip route get 1.1.1.1)"
    # Three pings span a second watchdog check after the one made as the session started.
    ping -c 3 -W 3 172.31.0.1 >ping.log 2>&1 || fail "ping through the tunnel: $(cat ping.log)"
    grep -qF "connection watchdog" nolt$round.log && fail "the watchdog tripped: $(grep -F "connection watchdog" nolt$round.log)"
    [ "$(count nolt$round.log "VPN tunnel established successfully")" = 1 ] || fail "the session did not hold: $(tail -5 nolt$round.log)"
    [ "$("$PROBE" verdict connect-v6 6 2606:4700:4700::1111 443 2>&1)" = block ] || fail "IPv6 is not blocked by the service"

    stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C"
    rc=$?
    [ "$rc" = 0 ] || fail "nolt ended with $rc after Ctrl+C"
    grep -qF "TUN mode shutdown complete" nolt$round.log || fail "no clean stop"
    [ -e "$NOLT_PROGRAMDATA/nolt/route_state.json" ] && fail "the route-state file outlived the run"
    [ -e nolt-data/nolt.pid ] && fail "the pid file outlived the run"
    [ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left after the Disconnect"
done

if [ "$failures" -ne 0 ]; then
    for f in nolt1.log nolt2.log; do echo "--- $f"; tail -40 "$f" 2>/dev/null; done
    echo "--- server.log"; tail -20 server.log
    echo "--- service.log"; tail -20 service.log
    exit 1
fi
echo "full_tunnel_no_ipv6: ok"
