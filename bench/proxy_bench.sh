#!/usr/bin/env bash
# Throughput and connect latency of nolt's local SOCKS5 proxy beside other proxies, in one
# run, inside a network namespace with only loopback up:
#   - direct verdict: iperf3 through proxychains4 via nolt's SOCKS5 (loopback bypassed)
#     beside microsocks;
#   - through the test server: nolt in multiplex and in pooled mode beside v2ray (VLESS over
#     WebSocket + TLS 1.3) and beside trojan (TLS, no WebSocket), each entered as a local
#     SOCKS5 proxy by proxychains4;
#   - 1 and 4 iperf3 streams, and 200 short connects through each proxy timed from the
#     connect to the first byte of the target's answer to one request byte (p50, p99).
# Prints one table of figures and one of ratios (nolt beside the peer of the same row).
#   bench/proxy_bench.sh [build folder, default build/release] [seconds per iperf3 run, default 5]
# Missing tools are installed from Debian with apt-get (as root or through sudo).
set -uo pipefail

BIN=$(realpath "${1:-build/release}")
SECONDS_PER_RUN=${2:-5}
CONNECTS=${NOLT_BENCH_CONNECTS:-200}

declare -A package_of=([iperf3]=iperf3 [proxychains4]=proxychains4 [microsocks]=microsocks [v2ray]=v2ray
                       [trojan]=trojan [openssl]=openssl [python3]=python3 [ip]=iproute2)
missing=()
for tool in "${!package_of[@]}"; do command -v "$tool" >/dev/null || missing+=("${package_of[$tool]}"); done
if [ ${#missing[@]} -gt 0 ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    echo "installing from Debian: ${missing[*]}" >&2
    $SUDO apt-get update -qq >&2
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2 ||
        { echo "could not install ${missing[*]}" >&2; exit 1; }
fi
for prog in nolt nolt-testserver; do
    [ -x "$BIN/$prog" ] || { echo "$BIN/$prog not found: build it first (cmake --build --preset release)" >&2; exit 1; }
done

E2E_DIR=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
source "$E2E_DIR/lib/namespace.bash"
netns_command || { echo "cannot create a network namespace" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Connect latency through a SOCKS5 proxy: a fresh TCP connection to the proxy, the
# no-authentication greeting, CONNECT to the target by IPv4 address, one request byte, then
# the time until the target's first byte arrives. The target answers each connection's
# first byte with one byte, as a web server answers a request (a target that spoke first
# would measure the proxies' waits for client data and Nagle's delays instead).
cat >"$WORK/connects.py" <<'PY'
import socket, statistics, struct, sys, threading, time

def target(port_file):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(512)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    import os
    os.rename(port_file + ".tmp", port_file)
    while True:
        c, _ = srv.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=answer, args=(c,), daemon=True).start()

def answer(c):
    try:
        if c.recv(1):
            c.sendall(b"x")
            while c.recv(4096):
                pass
    except OSError:
        pass
    finally:
        c.close()

def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        chunk = s.recv(n - len(buf))
        if not chunk:
            raise ConnectionError("closed after %d of %d bytes" % (len(buf), n))
        buf += chunk
    return buf

def one(proxy_port, target_port):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", proxy_port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = recv_exact(s, 4)
    if reply[1] != 0:
        raise ConnectionError("CONNECT refused with %d" % reply[1])
    recv_exact(s, {1: 6, 4: 18}[reply[3]])
    s.sendall(b"g")
    recv_exact(s, 1)
    dt = time.perf_counter() - t0
    s.close()
    return dt

def measure(proxy_port, target_port, count):
    for _ in range(5):  # warm-up: tunnels and pools up, caches filled
        one(proxy_port, target_port)
    times = sorted(one(proxy_port, target_port) for _ in range(count))
    p99 = times[min(len(times) - 1, int(round(0.99 * len(times))) - 1)]
    print("%.3f %.3f" % (statistics.median(times) * 1e3, p99 * 1e3))

if sys.argv[1] == "target":
    target(sys.argv[2])
else:
    try:
        measure(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
    except Exception as e:
        print("connects failed: %s" % e, file=sys.stderr)
        print("- -")
PY

cat >"$WORK/inner.sh" <<'INNER'
set -uo pipefail
cd "$WORK"
ip link set lo up
pids=()
stop_all() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; pids=(); }
trap stop_all EXIT
# wait_port PORT [PID]: until something accepts on 127.0.0.1:PORT (10 s at most, and only
# while PID lives).
wait_port() {
    for _ in $(seq 200); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
        sleep 0.05
    done
    return 1
}

source "$E2E_DIR/lib/namespace.bash"
make_test_pki || { echo "openssl could not make the test certificates" >&2; exit 1; }
export SSL_CERT_FILE="$WORK/ca.pem"
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "nolt keygen failed" >&2; exit 1; }

IPERF_PORT=5201
iperf3 -s -B 127.0.0.1 -p $IPERF_PORT >iperf3-server.log 2>&1 &
pids+=($!)
python3 connects.py target first-byte.port &
pids+=($!)
for _ in $(seq 100); do [ -s first-byte.port ] && break; sleep 0.05; done
FIRST_BYTE_PORT=$(cat first-byte.port)
wait_port $IPERF_PORT || { echo "iperf3 server did not start" >&2; exit 1; }

# --- the peers -------------------------------------------------------------------------
microsocks -i 127.0.0.1 -p 1081 >microsocks.log 2>&1 &
pids+=($!)

UUID=$(python3 -c 'import uuid; print(uuid.uuid4())')
cat >v2ray-server.json <<EOF
{
  "log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{
    "listen": "127.0.0.1", "port": 10443, "protocol": "vless",
    "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
    "streamSettings": {
      "network": "ws", "wsSettings": {"path": "/vless"},
      "security": "tls",
      "tlsSettings": {"alpn": ["http/1.1"],
                      "certificates": [{"certificateFile": "$WORK/server.pem", "keyFile": "$WORK/server.key"}]}
    }
  }],
  "outbounds": [{"protocol": "freedom"}]
}
EOF
cat >v2ray-client.json <<EOF
{
  "log": {"loglevel": "warning", "access": "none"},
  "inbounds": [{"listen": "127.0.0.1", "port": 1082, "protocol": "socks",
                "settings": {"auth": "noauth", "udp": false}}],
  "outbounds": [{
    "protocol": "vless",
    "settings": {"vnext": [{"address": "127.0.0.1", "port": 10443,
                            "users": [{"id": "$UUID", "encryption": "none"}]}]},
    "streamSettings": {
      "network": "ws", "wsSettings": {"path": "/vless"},
      "security": "tls",
      "tlsSettings": {"serverName": "localhost", "alpn": ["http/1.1"], "disableSystemRoot": true,
                      "certificates": [{"usage": "verify", "certificateFile": "$WORK/ca.pem"}]}
    }
  }]
}
EOF
v2ray -config v2ray-server.json >v2ray-server.log 2>&1 &
pids+=($!)
v2ray -config v2ray-client.json >v2ray-client.log 2>&1 &
pids+=($!)

TROJAN_PASSWORD=$(python3 -c 'import secrets; print(secrets.token_hex(16))')
cat >trojan-server.json <<EOF
{
  "run_type": "server", "local_addr": "127.0.0.1", "local_port": 10444,
  "remote_addr": "127.0.0.1", "remote_port": $FIRST_BYTE_PORT,
  "password": ["$TROJAN_PASSWORD"], "log_level": 3,
  "ssl": {"cert": "$WORK/server.pem", "key": "$WORK/server.key", "key_password": "",
          "prefer_server_cipher": true, "alpn": ["http/1.1"], "reuse_session": true,
          "session_ticket": false, "plain_http_response": "", "curves": "", "dhparam": ""},
  "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}
}
EOF
cat >trojan-client.json <<EOF
{
  "run_type": "client", "local_addr": "127.0.0.1", "local_port": 1083,
  "remote_addr": "127.0.0.1", "remote_port": 10444,
  "password": ["$TROJAN_PASSWORD"], "log_level": 3,
  "ssl": {"verify": true, "verify_hostname": true, "cert": "$WORK/ca.pem", "sni": "localhost",
          "alpn": ["http/1.1"], "reuse_session": true, "session_ticket": false, "curves": ""},
  "tcp": {"no_delay": true, "keep_alive": true, "reuse_port": false, "fast_open": false, "fast_open_qlen": 20}
}
EOF
trojan -c trojan-server.json >trojan-server.log 2>&1 &
pids+=($!)
trojan -c trojan-client.json >trojan-client.log 2>&1 &
pids+=($!)

for port in 1081 1082 1083 10443 10444; do
    wait_port $port || { echo "a peer did not start listening on $port" >&2; tail -5 ./*.log >&2; exit 1; }
done
for peer in v2ray:10443 trojan:10444; do
    version=$(openssl s_client -connect "127.0.0.1:${peer#*:}" -servername localhost -CAfile ca.pem -brief </dev/null 2>&1 |
              sed -n 's/^Protocol version: //p')
    [ "$version" = TLSv1.3 ] || echo "warning: ${peer%:*} negotiated '$version', not TLSv1.3" >&2
done

# --- nolt ------------------------------------------------------------------------------
"$BIN/nolt-testserver" --cert server.pem --key server.key --state-dir srv --port-file srv.port >testserver.log 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s srv.port ] && [ -s srv/bundle.json ] && break; sleep 0.05; done
[ -s srv.port ] || { echo "nolt-testserver did not start" >&2; exit 1; }
SRV_PORT=$(cat srv.port)

# nolt_config NAME SOCKS_PORT MODE SPLIT: a client configuration in NAME/ that sends every
# proxied connection to the test server (SPLIT false) or straight to loopback (SPLIT true).
nolt_config() {
    mkdir -p "$1"
    cat >"$1/client.toml" <<EOF
server_address = "wss://127.0.0.1:$SRV_PORT/api/mux"
identity_key_file = "$WORK/identity.key"
prekey_bundle = "$WORK/srv/bundle.json"
data_dir = "$WORK/$1/data"

[socks5]
listen_address = "127.0.0.1:$2"
mode = "$3"
pool_size = 4

[server_identity]
known_hosts_file = "$WORK/$1/known_hosts.json"

[split_tunnel]
enabled = $4
bypass_networks = ["127.0.0.0/8"]
builtin_bypass_countries = []

[network]
dns_servers = []

[dns_proxy]
nameservers = []
EOF
}
nolt_config nolt-direct 1090 multiplex true
nolt_config nolt-multiplex 1091 multiplex false
nolt_config nolt-pooled 1092 pooled false

# --- measuring -------------------------------------------------------------------------
# iperf_via PORT STREAMS: Gbit/s received by iperf3's server, the client run under
# proxychains4 through the SOCKS5 proxy on PORT ("-" when the run failed).
iperf_via() {
    cat >"pc-$1.conf" <<EOF
strict_chain
quiet_mode
tcp_read_time_out 15000
tcp_connect_time_out 8000
[ProxyList]
socks5 127.0.0.1 $1
EOF
    local out
    out=$(timeout $((SECONDS_PER_RUN + 30)) proxychains4 -q -f "pc-$1.conf" \
          iperf3 -c 127.0.0.1 -p $IPERF_PORT -t "$SECONDS_PER_RUN" -P "$2" -J 2>>"iperf-$1.err")
    python3 -c 'import json, sys
try:
    print("%.2f" % (json.loads(sys.stdin.read())["end"]["sum_received"]["bits_per_second"] / 1e9))
except Exception:
    print("-")' <<<"$out"
}
# measure NAME PORT: one line "NAME gbps1 gbps4 p50 p99".
measure() {
    local one four lat
    one=$(iperf_via "$2" 1)
    four=$(iperf_via "$2" 4)
    lat=$(python3 connects.py measure "$2" "$FIRST_BYTE_PORT" "$CONNECTS")
    echo "$1 $one $four $lat" | tee -a results.txt >&2
}
# with_nolt NAME PORT: runs the nolt client of NAME/ while measuring it.
with_nolt() {
    (cd "$1" && exec "$BIN/nolt" --config client.toml >nolt.log 2>&1) &
    local pid=$!
    if wait_port "$2" "$pid"; then
        measure "$1" "$2"
    else
        echo "$1 - - - -" | tee -a results.txt >&2
        echo "nolt ($1) did not start its SOCKS5 proxy:" >&2
        tail -5 "$1/nolt.log" >&2
    fi
    if ! kill "$pid" 2>/dev/null; then
        echo "nolt ($1) ended during the run:" >&2
        tail -40 "$1/nolt.log" >&2
    fi
    wait "$pid" 2>/dev/null
}

: >results.txt
measure microsocks 1081
with_nolt nolt-direct 1090
measure v2ray-vless 1082
measure trojan 1083
with_nolt nolt-multiplex 1091
with_nolt nolt-pooled 1092

python3 - results.txt "$SECONDS_PER_RUN" "$CONNECTS" <<'PY'
import sys
rows = {}
for line in open(sys.argv[1]):
    name, *vals = line.split()
    rows[name] = [None if v == "-" else float(v) for v in vals]
print(f"\nloopback, {sys.argv[2]} s per iperf3 run, {sys.argv[3]} connects per proxy\n")
print(f"{'proxy':<16}{'1 stream':>13}{'4 streams':>13}{'connect p50':>14}{'p99':>10}")
def fmt(v, digits, unit):
    return "-" if v is None else f"{v:.{digits}f} {unit}"
for name, v in rows.items():
    print(f"{name:<16}{fmt(v[0], 2, 'Gbit/s'):>13}{fmt(v[1], 2, 'Gbit/s'):>13}"
          f"{fmt(v[2], 3, 'ms'):>14}{fmt(v[3], 3, 'ms'):>10}")

def ratio(a, b, higher_is_better=True):
    if a is None or b is None or a == 0 or b == 0:
        return "-"
    return f"{(a / b if higher_is_better else b / a):.2f}x"

def best(col, *names):
    vals = [(rows.get(n, [None] * 4)[col], n) for n in names]
    vals = [v for v in vals if v[0] is not None]
    if not vals:
        return None, "-"
    return (max if col < 2 else min)(vals)

print("\nratios (throughput: nolt / peer; connect: peer time / nolt time; above 1 is nolt ahead)\n")
print(f"{'nolt path':<16}{'beside':<20}{'1 stream':>10}{'4 streams':>11}{'p50':>8}{'p99':>8}   goal")
lines = [("nolt-direct", ["microsocks"], "throughput >= 1.0x"),
         ("nolt-multiplex", ["v2ray-vless", "trojan"], "throughput >= 1.2x best peer"),
         ("nolt-pooled", ["v2ray-vless", "trojan"], "throughput >= 1.2x best peer; p50 <= 0.5 ms")]
for ours, peers, goal in lines:
    v = rows.get(ours, [None] * 4)
    cells = []
    besides = []
    for col in range(4):
        b, who = best(col, *peers)
        besides.append(who)
        cells.append(ratio(v[col], b, col < 2))
    beside = "/".join(sorted(set(w for w in besides if w != "-"))) or "-"
    print(f"{ours:<16}{beside:<20}{cells[0]:>10}{cells[1]:>11}{cells[2]:>8}{cells[3]:>8}   {goal}")
p50 = rows.get("nolt-pooled", [None] * 4)[2]
if p50 is not None:
    print(f"\nnolt-pooled connect p50 through the warm pool: {p50:.3f} ms (goal <= 0.5 ms)")
PY
INNER

WORK="$WORK" BIN="$BIN" E2E_DIR="$E2E_DIR" SECONDS_PER_RUN="$SECONDS_PER_RUN" CONNECTS="$CONNECTS" "${NS[@]}" bash "$WORK/inner.sh"
