#!/usr/bin/env bash
# The scripts' wait for a started server (scripts/lib/servers.bash): a server that takes
# connections a moment late is waited for, on TCP, UDP and a unix socket, here or in
# another network namespace; a socket bound but not listening, or nothing at all, fails
# after the time limit naming the server and the address; a server whose process ends
# fails at once. Runs in a fresh network namespace with only loopback up.
set -uo pipefail

E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools "$PYTHON" ss nsenter timeout
enter_own_netns
own_workspace
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The other namespace, held open by a sleeping process.
unshare -n sleep 120 &
OTHER=$!
pids+=("$OTHER")
other_ns_apart() { [ "$(readlink "/proc/$OTHER/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
wait_until -p "$OTHER" "the second namespace never appeared" other_ns_apart || exit 1
nsenter -t "$OTHER" -n ip link set lo up

# server [-n PID] KIND WHERE: a program that, after half a second, opens a socket of KIND
# (tcp, tcp-bound: bound but not listening, udp, unix, unix-bound) at WHERE, then lingers;
# in the network namespace of process PID if given.
server() {
    local in=()
    [ "$1" = -n ] && { in=(nsenter -t "$2" -n); shift 2; }
    "${in[@]}" "$PYTHON" -c 'import os, socket, sys, time
kind, where = sys.argv[1:3]
time.sleep(0.5)
if kind.startswith("unix"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(where)
else:
    host, port = where.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if kind == "udp" else socket.SOCK_STREAM)
    s.bind((host, int(port)))
if kind in ("tcp", "unix"):
    s.listen()
time.sleep(60)' "$@"
}

# One row a case: what | where the server runs (here, other, none: no server, dies: a
# process that ends at once) | the server's socket | the address waited for, with -n given
# for "other" when the last column says so | the wait's outcome.
CASES=(
    "late TCP listener|here|tcp 127.0.0.1:7001|127.0.0.1:7001|-|ok"
    "TCP socket bound, never listening|here|tcp-bound 127.0.0.1:7002|127.0.0.1:7002|-|timeout"
    "nothing on the TCP port|none||127.0.0.1:7003|-|timeout"
    "late UDP socket|here|udp 127.0.0.1:7004|udp:127.0.0.1:7004|-|ok"
    "nothing on the UDP port|none||udp:127.0.0.1:7005|-|timeout"
    "late unix listener|here|unix $WORK/a.sock|unix:$WORK/a.sock|-|ok"
    "unix socket bound, never listening|here|unix-bound $WORK/b.sock|unix:$WORK/b.sock|-|timeout"
    "TCP listener in the other namespace|other|tcp 127.0.0.1:7006|127.0.0.1:7006|-n|ok"
    "the other namespace's listener seen from here|other|tcp 127.0.0.1:7007|127.0.0.1:7007|-|timeout"
    "UDP socket in the other namespace|other|udp 127.0.0.1:7008|udp:127.0.0.1:7008|-n|ok"
    "server that ends at once|dies||127.0.0.1:7009|-|ended"
)
export NOLT_START_TIMEOUT=3
for row in "${CASES[@]}"; do
    IFS='|' read -r what run socket addr ns want <<<"$row"
    pid=
    case $run in
        # shellcheck disable=SC2086
        here) server $socket >/dev/null 2>&1 & pid=$! ;;
        # shellcheck disable=SC2086
        other) server -n "$OTHER" $socket >/dev/null 2>&1 & pid=$! ;;
        dies) (echo "bind: address already in use"; exit 1) >server.log 2>&1 & pid=$! ;;
    esac
    [ -n "$pid" ] && pids+=("$pid")
    args=()
    [ -n "$pid" ] && args+=(-p "$pid")
    [ "$ns" = -n ] && args+=(-n "$OTHER")
    [ "$run" = dies ] && args+=(-l server.log)
    start=${EPOCHREALTIME/[.,]/}
    wait_listening "${args[@]}" "test server" "$addr" 2>err.txt
    rc=$?
    took=$(((${EPOCHREALTIME/[.,]/} - start) / 1000))
    err=$(cat err.txt)
    case $want in
        ok)
            [ "$rc" = 0 ] || fail "$what: not found listening: $err"
            [ "$took" -ge 400 ] || fail "$what: answered after $took ms, before the server opened its socket" ;;
        timeout)
            [ "$rc" = 1 ] || fail "$what: the wait ended with $rc, expected a failure"
            [ "$took" -ge 2900 ] && [ "$took" -lt 6000 ] || fail "$what: gave up after $took ms with a 3 s limit"
            [ "$err" = "FAIL: test server never started listening on $addr (waited 3 s)" ] || fail "$what: said '$err'" ;;
        ended)
            [ "$rc" = 1 ] || fail "$what: the wait ended with $rc, expected a failure"
            [ "$took" -lt 1500 ] || fail "$what: went on waiting $took ms for a process that had ended"
            [[ "$err" == "FAIL: test server never started listening on $addr (its process ended first)"* ]] ||
                fail "$what: said '$err'"
            [[ "$err" == *"bind: address already in use"* ]] || fail "$what: the server's log was not shown: '$err'" ;;
    esac
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "wait_listening: all checks passed"
