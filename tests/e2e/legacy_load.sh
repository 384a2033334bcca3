#!/usr/bin/env bash
# Legacy mode under load: 2,000 connections at once through nolt's SOCKS5 proxy, then 2,000
# HTTP CONNECTs through its HTTP proxy, each on a relay of its own to nolt-testserver and on
# to a target on 127.0.0.1 (e2e_legacy_load, which checks every byte). Every one must arrive
# whole, and the client must log no failed relay. The SOCKS5 run's server has one thread,
# the HTTP run's one per CPU. Inside a fresh network namespace with only loopback up; the
# clients' nameserver lists are empty.
#
# Each fetch is 64 KiB in an optimised build; under the sanitizers, whose programs run
# several times slower, 8 KiB, so the run stays within a few minutes on two busy cores: the
# count, and so the connections open at once, is the same.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
for tool in openssl "$BIN/e2e_legacy_load"; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not available" >&2; exit 77; }
done
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

COUNT=${LEGACY_LOAD_COUNT:-2000}
if grep -q '^NOLT_SANITIZE:BOOL=ON' "$BIN/CMakeCache.txt" 2>/dev/null; then BYTES=8192; else BYTES=65536; fi
BYTES=${LEGACY_LOAD_BYTES:-$BYTES}

# Three descriptors a connection in the client (the proxied socket, the relay's socket, a
# spare), two in the test server and two in the load generator, all children of this shell.
raise_open_files $((COUNT * 3 + 1024))

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture

# pair NAME THREADS PROXY PORT: a test server with THREADS session threads (0: one per
# CPU) and a client in legacy mode whose PROXY (socks5 or http) listens on PORT.
pair() {
    local name=$1 threads=$2 proxy=$3 port=$4
    mkdir -p "$name"
    "$BIN/nolt-testserver" --cert server.pem --key server.key --state-dir "$name/srv" --port-file "$name/port" \
        --threads "$threads" >"$name/server.log" 2>&1 &
    pids+=($!)
    wait_port_file -p $! -l "$name/server.log" "nolt-testserver ($name)" "$name/port" 127.0.0.1 || exit 1
    local listen
    if [ "$proxy" = socks5 ]; then
        listen=$'[socks5]\nlisten_address = "127.0.0.1:'$port$'"\nmode = "legacy"'
    else
        listen=$'[socks5]\nlisten_address = "127.0.0.1:1081"\nmode = "legacy"\n[http_proxy]\nenabled = true\nlisten_address = "127.0.0.1:'$port'"'
    fi
    cat >"$name/client.toml" <<TOML
server_address = "wss://127.0.0.1:$(cat "$name/port")/relay"
identity_key_file = "$WORK/identity.key"
prekey_bundle = "$WORK/$name/srv/bundle.json"
data_dir = "$WORK/$name/data"
[server_identity]
known_hosts_file = "$WORK/$name/known_hosts.json"
$listen
[network]
dns_servers = []
[dns_proxy]
nameservers = []
TOML
    (cd "$name" && SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 exec "$BIN/nolt" --config client.toml >nolt.log 2>&1) &
    pids+=($!)
    wait_listening -p $! -l "$name/nolt.log" "nolt $name ($proxy proxy)" "127.0.0.1:$port" || exit 1
}

# load NAME PROXY PORT: all COUNT at once; the generator names what failed and why. The
# client must have logged no failed relay set-up.
load() {
    local name=$1 proxy=$2 port=$3
    "$BIN/e2e_legacy_load" --proxy "$proxy" --proxy-port "$port" --count "$COUNT" --bytes "$BYTES" \
        --time-limit 150 >"$name/load.out" 2>&1
    local rc=$?
    cat "$name/load.out"
    [ "$rc" -eq 0 ] || fail "$name: not every fetch arrived whole"
    local n
    n=$(grep -c "Failed to connect StreamRelay" "$name/nolt.log")
    [ "$n" -eq 0 ] || fail "$name: $n relays failed to connect"
    grep -q "Connecting StreamRelay to 127.0.0.1:" "$name/nolt.log" || fail "$name: no connection went through a relay"
    if [ "$failures" -ne 0 ]; then
        show_failure_lines "$name/nolt.log"
    fi
}

# SOCKS5 against a server on one thread, the slowest it comes: the client must pace its
# relay set-ups so a busy server does not run them past their time limit. HTTP CONNECT
# against a server on a thread per CPU.
pair single 1 socks5 1080
load single socks5 1080
pair spread 0 http 8118
load spread http 8118
exit "$failures"
INNER
run_inner "legacy load" COUNT="$COUNT" BYTES="$BYTES"
