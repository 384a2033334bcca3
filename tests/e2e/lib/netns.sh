# Sourced by the end-to-end scripts that run inside a network namespace of their own (the
# client's) and need a second one (the server's) joined to it by a veth pair.

# enter_tunnel_netns TOOL... -- "$@": skips the test (77) without one of the tools or
# without /dev/net/tun, else runs the calling script again (with the arguments after --)
# inside a network namespace of its own (the client's), once.
enter_tunnel_netns() {
    local tools=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do tools+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    need_tools "${tools[@]}"
    [ -c /dev/net/tun ] || { echo "SKIP: no /dev/net/tun on this machine" >&2; exit 77; }
    [ -n "${NOLT_E2E_IN_NETNS:-}" ] && return 0
    export NOLT_E2E_IN_NETNS=1
    netns_command || { echo "SKIP: not permitted to create a network namespace" >&2; exit 77; }
    exec "${NS[@]}" bash "$0" "$@"
}

# server_netns: the server's namespace, held open by a sleeping process whose pid goes to SRV
# (and onto `pids`, which the caller's cleanup kills); va (192.168.77.1/24) here, vb
# (192.168.77.2/24) there, both up. Exits 77 when the pair cannot be made.
server_netns() {
    ip link set lo up
    unshare -n sleep 300 &
    SRV=$!
    pids+=("$SRV")
    # Until then the veth's far end would land in this namespace.
    wait_until -p "$SRV" "the server's network namespace never came up" server_netns_apart || exit 1
    if ! ip link add va type veth peer name vb netns "$SRV" 2>/dev/null; then
        echo "SKIP: cannot join the namespaces with a veth pair" >&2
        exit 77
    fi
    ip addr add 192.168.77.1/24 dev va && ip link set va up
    srv ip link set lo up
    srv ip addr add 192.168.77.2/24 dev vb && srv ip link set vb up
}
srv() { nsenter -t "$SRV" -n "$@"; }
server_netns_apart() { [ "$(readlink "/proc/$SRV/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }

# kill_server_netns: every process still inside the server's namespace. A program started
# through a wrapper (a python shim) is not the pid that was recorded, and one left running
# holds the test's output open until the test runner's time limit.
kill_server_netns() {
    [ -n "${SRV:-}" ] || return 0
    local ns d
    ns=$(readlink "/proc/$SRV/ns/net" 2>/dev/null) || return 0
    for d in /proc/[0-9]*; do
        [ "$(readlink "$d/ns/net" 2>/dev/null)" = "$ns" ] && kill -9 "${d#/proc/}" 2>/dev/null
    done
    return 0
}

source "$(dirname "${BASH_SOURCE[0]}")/namespace.bash"

# tunnel_keys: ca.pem, server.pem and server.key for the server at 192.168.77.2, and the
# client's identity.key, in the current folder.
tunnel_keys() { client_keys IP:192.168.77.2 vpn.test; }

# start_tunnel_server [ARG...]: the test server in the server's namespace on 192.168.77.2
# (port PORT, any when PORT is empty), forwarding the tunnel into a TUN interface of its
# own, nsrv0 (gateway 10.8.0.1, the client 10.8.0.2, MTU 1420), with server.pem and
# server.key, its state in srv/ and its output added to server.log; ARGs go to it too. Sets
# SERVER_PID (also put on `pids`) and PORT once it takes connections. A user who may not
# use /dev/net/tun skips the test (77); a server that never listens ends the script.
start_tunnel_server() {
    rm -f port
    # nsenter runs the program itself, so the pid kept is the server's.
    nsenter -t "$SRV" -n "$BIN/nolt-testserver" --listen "192.168.77.2:${PORT:-0}" --cert server.pem --key server.key \
        --state-dir srv --port-file port --tun-forward nsrv0 --gateway 10.8.0.1 --ipv4 10.8.0.2 --mtu 1420 "$@" \
        >>server.log 2>&1 &
    SERVER_PID=$!
    pids+=("$SERVER_PID")
    if ! wait_port_file -p "$SERVER_PID" -l server.log -n "$SRV" nolt-testserver port 192.168.77.2 2>wait.err; then
        if grep -q "cannot open the TUN interface" server.log && [ ! -w /dev/net/tun ]; then
            echo "SKIP: /dev/net/tun is not usable by this user" >&2
            exit 77
        fi
        cat wait.err >&2
        exit 1
    fi
}

# The full tunnel's side of the client: nolt_service and nolt with every Windows stand-in
# under WORK and the routes in this namespace's kernel table, the test CA trusted; a
# default route through the server's side, and a target (172.31.0.1, on the server's
# loopback) beyond the tunnel's own subnet, which only the covering routes lead to.

# full_tunnel_env: the environment of both programs; SERVICE names the service. The
# Windows folder holds a stand-in for powershell.exe, which nolt runs to add and remove the
# name-resolution policy rule for the adapter's DNS servers: it writes each command it is
# given to $WORK/powershell.log and succeeds, and an add writes "add completed" there once
# it is through. While $WORK/powershell.hold exists an add waits before that, its pid in
# $WORK/powershell.adding. (It runs with nolt's Windows PATH: other programs by full path.)
full_tunnel_env() {
    export NOLT_SERVICE_STATE_DIR="$WORK/state" NOLT_PIPE_DIR="$WORK/pipe" NOLT_REGISTRY_DIR="$WORK/registry" \
        NOLT_IP_HELPER_DIR="$WORK/iphelper" NOLT_PROGRAMDATA="$WORK/programdata" NOLT_WINDOWS_DIR="$WORK/windows" \
        NOLT_IP_HELPER_ROUTES=kernel SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1
    SERVICE="$BIN/nolt_service"
    local ps="$NOLT_WINDOWS_DIR/System32/WindowsPowerShell/v1.0"
    mkdir -p "$NOLT_PROGRAMDATA" "$ps"
    cat >"$ps/powershell.exe" <<EOF
#!/bin/sh
# Stand-in for PowerShell: the command (the last argument) is logged.
for a; do :; done
printf '%s\\n' "\$a" >>"$WORK/powershell.log"
case "\$a" in
Add-DnsClientNrptRule*)
    if [ -e "$WORK/powershell.hold" ]; then
        echo \$\$ >"$WORK/powershell.adding"
        while [ -e "$WORK/powershell.hold" ]; do /bin/sleep 0.05; done
    fi
    echo "add completed" >>"$WORK/powershell.log" ;;
esac
EOF
    chmod 755 "$ps/powershell.exe"
}

# full_tunnel_workspace: a fresh folder WORK, made the current one; PROBE and NOLT; the
# environment of full_tunnel_env; `pids` and SERVICE_PID, killed at exit with the server's
# namespace (WORK kept when NOLT_E2E_KEEP is set); `failures`, which fail (namespace.bash)
# adds to.
full_tunnel_workspace() {
    WORK=$(mktemp -d)
    chmod 755 "$WORK"
    PROBE="$BIN/nolt-service-probe"
    NOLT="$BIN/nolt"
    full_tunnel_env
    SERVICE_PID=
    pids=()
    trap tunnel_cleanup EXIT
    failures=0
    cd "$WORK" || exit 1
}
# Named apart from the service library's cleanup, which sourcing it would put in its place.
tunnel_cleanup() {
    kill_server_netns
    for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
    [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null && wait "$SERVICE_PID" 2>/dev/null
    [ -n "${NOLT_E2E_KEEP:-}" ] && echo "kept $WORK" >&2 || rm -rf "$WORK"
}
# start_nolt LOG: nolt with client.toml in the background, its output added to LOG; its pid
# goes to NOLT_PID and onto `pids`.
start_nolt() {
    "$NOLT" --config client.toml >>"$1" 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
}
# session_up LOG: nolt's full-tunnel session came up, as LOG tells.
session_up() { grep -qF "TUN device running, processing packets..." "$1"; }
# count FILE TEXT: the lines of FILE that hold TEXT (0 without the file).
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# full_tunnel_routes: the default route and the target, once server_netns has run.
full_tunnel_routes() {
    ip route add default via 192.168.77.2
    srv ip addr add 172.31.0.1/32 dev lo
}

# full_tunnel_stack: what a full-tunnel run needs around it, once full_tunnel_workspace has
# run: the server's namespace and routes, keys, the tunnel server, nolt_service listening, and
# client.toml.
full_tunnel_stack() {
    server_netns
    full_tunnel_routes
    tunnel_keys
    start_tunnel_server
    . "$(dirname "${BASH_SOURCE[0]}")/service.sh"
    start_service
    full_tunnel_config client.toml
}

# full_tunnel_config OUT: the full-tunnel example for the server at PORT with this folder's
# keys; the rest as shipped (the adapter nolt0, its DNS servers, the data folder nolt-data
# and known_hosts.json in the folder nolt starts in).
full_tunnel_config() {
    "$PYTHON" "$(dirname "${BASH_SOURCE[0]}")/example_config.py" full-tunnel.toml "$1" --server "192.168.77.2:$PORT" \
        "prekey_bundle=\"$WORK/srv/bundle.json\"" "identity_key_file=\"$WORK/identity.key\"" ||
        { echo "FAIL: no configuration from examples/full-tunnel.toml" >&2; exit 1; }
}
