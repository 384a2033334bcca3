# Sourced by the end-to-end scripts that run inside a network namespace of their own (the
# client's) and need a second one (the server's) joined to it by a veth pair.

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

# test_pki: ca.pem, and server.pem / server.key for 192.168.77.2, in the current folder.
test_pki() { make_test_pki IP:192.168.77.2 vpn.test; }
