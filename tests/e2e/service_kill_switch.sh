#!/usr/bin/env bash
# nolt_service --console as a real program on its socket: requests from a scripted client,
# and what the installed filters do to traffic in each state, told by the filtering
# engine's evaluator. Everything runs in a network namespace of its own (with a tun device
# standing in for the tunnel adapter) and a private temporary folder for the socket, the
# engine's state and the volatile registry.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"

. "$(dirname "$0")/lib/service.sh"
enter_netns "$@"

SERVICE="$BIN/nolt_service"
PROBE="$BIN/nolt-service-probe"
service_workspace

ip link set lo up
if ! ip tuntap add dev nolt0 mode tun 2>/dev/null; then
    # A user namespace gives no right to the host's tun device: that is a machine without
    # the privilege this test needs, not a fault of the service.
    if [ ! -w /dev/net/tun ]; then
        echo "SKIP: /dev/net/tun is not usable by this user; run the tests as root for this one" >&2
        exit 77
    fi
    echo "FAIL: cannot create a tun device in the namespace" >&2
    exit 1
fi
ip link set dev nolt0 alias "Nolt Tunnel"
ip link set dev nolt0 up
ifindex() { ip -o link show dev "$1" | cut -d: -f1; }
TUN_INDEX=$(ifindex nolt0)
LO_INDEX=$(ifindex lo)
TUN_LUID=$(( (53 << 48) | (TUN_INDEX << 24) ))
LO_LUID=$(( (24 << 48) | (LO_INDEX << 24) ))


# request BODY EXPECTED: the reply body must equal EXPECTED (or start with it, given a trailing *).
request() {
    local got
    got=$("$PROBE" request "$1" 2>&1)
    if [[ "$2" == *'*' ]]; then
        [[ "$got" == "${2%\*}"* ]] || fail "request $1: got '$got', expected '$2'"
    else
        [ "$got" = "$2" ] || fail "request $1: got '$got', expected '$2'"
    fi
}
expect_count() {
    local n
    n=$("$PROBE" count)
    [ "$n" = "$1" ] || fail "$2: $n filters installed, expected $1"
}

# One row per packet: what, verdict args, verdict when nothing is installed / armed / tunnel.
PACKETS=(
    "loopback|connect-v4 6 127.0.0.1 8080 --loopback --luid $LO_LUID|permit|permit|permit"
    "DHCP broadcast|connect-v4 17 255.255.255.255 67 --local-port 68|permit|permit|permit"
    "the VPN server|connect-v4 6 203.0.113.10 443|permit|permit|permit"
    "web off the tunnel|connect-v4 6 198.51.100.1 443|permit|block|block"
    "web through the tunnel|connect-v4 6 198.51.100.1 443 --luid $TUN_LUID|permit|block|permit"
    "DNS off the tunnel|connect-v4 17 192.168.1.1 53|permit|block|block"
    "DNS through the tunnel|connect-v4 17 10.8.0.1 53 --luid $TUN_LUID|permit|block|permit"
    "DNS packet off the tunnel|transport-v4 17 1.1.1.1 53|permit|block|block"
    "LAN name resolution|connect-v4 17 224.0.0.252 5355|permit|block|block"
    "IPv6 out|connect-v6 6 2001:db8::1 443 --luid $TUN_LUID|permit|block|block"
    "IPv6 link-local in|accept-v6 6 fe80::5 22|permit|permit|permit"
    "inbound from the internet|accept-v4 6 198.51.100.1 22|permit|block|block"
    "inbound from the LAN|accept-v4 6 192.168.1.20 22|permit|permit|permit"
    "inbound over the tunnel|accept-v4 6 10.8.0.7 22 --luid $TUN_LUID|permit|permit|block"
)
# verdicts COLUMN STATE: COLUMN 2 = nothing installed, 3 = armed, 4 = tunnel.
verdicts() {
    local row what args expected got
    for row in "${PACKETS[@]}"; do
        IFS='|' read -r what args c2 c3 c4 <<<"$row"
        case "$1" in 2) expected=$c2 ;; 3) expected=$c3 ;; 4) expected=$c4 ;; esac
        # shellcheck disable=SC2086
        got=$("$PROBE" verdict $args)
        [ "$got" = "$expected" ] || fail "$2: $what: $got, expected $expected"
    done
}

CONNECT='{"Connect":{"server_ip":"203.0.113.10","server_port":443,"adapter_name":"nolt0"}}'

start_service
request '"Ping"' '"Pong"'
request '"Status"' '{"Status":{"service_state":"console","tun_active":false}}'
verdicts 2 "before Connect"

request "$CONNECT" '{"Connected":{"stale":0}}'
expect_count 31 "after Connect"
verdicts 3 "armed"

request "{\"TunnelPermit\":{\"tunnel_luid\":$LO_LUID}}" '{"Error":{"message":"TunnelPermit rejected: adapter with LUID*'
request "{\"TunnelPermit\":{\"tunnel_luid\":$TUN_LUID}}" '"Ok"'
request '"Status"' '{"Status":{"service_state":"console","tun_active":true}}'
expect_count 40 "after TunnelPermit"
verdicts 4 "tunnel"

# A reconnect's Connect sweeps the permits and keeps the blocks.
request "$CONNECT" '{"Connected":{"stale":0}}'
expect_count 31 "after a repeated Connect"
verdicts 3 "re-armed"

# The filters belong to the engine, not to the service process.
stop_service
expect_count 31 "after the service ended"
verdicts 3 "service gone"

OUT=$("$SERVICE" --reset-filters --console 2>/dev/null | tail -n 1)
[ "$OUT" = "deleted 31 Nolt WFP filter(s)" ] || fail "--reset-filters printed '$OUT'"
verdicts 2 "after --reset-filters"

start_service
request "$CONNECT" '{"Connected":{"stale":0}}'
request '"Disconnect"' '{"Disconnected":{"deleted":31}}'
request '"Disconnect"' '{"Disconnected":{"deleted":0}}'
expect_count 0 "after Disconnect"
request '{' '{"Error":{"message":"malformed request: *'

# Without a Service Control Manager the program says so.
OUT=$("$SERVICE" 2>&1 >/dev/null)
RC=$?
[ "$RC" -eq 1 ] || fail "no options: exit code $RC"
[[ "$OUT" == "Error: StartServiceCtrlDispatcherW failed: "*"(not started by the SCM?)" ]] || fail "no options: '$OUT'"

if [ "$failures" -ne 0 ]; then
    echo "--- service log" >&2
    cat "$WORK/service.log" >&2
    exit 1
fi
echo "service kill switch: all checks passed"
