#!/usr/bin/env bash
# Cached answers per second: the DNS proxy (A questions of tunnelled names, every name
# answered once through the test server's DNS endpoint first, so the run measures the
# cache) beside dnsmasq serving the same names from its configuration, both measured by
# dnsperf in one run, inside a network namespace with only loopback up.
#   bench/dns_proxy_vs_dnsmasq.sh [build folder, default build/release] [seconds, default 10]
set -uo pipefail
BIN=$(realpath "${1:-build/release}")
SECONDS_PER_RUN=${2:-10}
for tool in dnsperf dnsmasq dig openssl; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
for prog in nolt nolt-testserver e2e_dns_proxy_dig; do
    [ -x "$BIN/$prog" ] || { echo "$BIN/$prog is missing: build it first (cmake --build --preset release --target $prog)" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
E2E_DIR=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
source "$E2E_DIR/lib/namespace.bash"
netns_command || { echo "cannot create a network namespace" >&2; exit 1; }

cat >"$WORK/inner.sh" <<'INNER'
set -uo pipefail
cd "$WORK"
source "$E2E_DIR/lib/namespace.bash"
inner_prelude
make_test_pki IP:127.0.0.1 || { echo "openssl could not make the test certificates" >&2; exit 1; }
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1

records=() masq=()
: >queries.txt
for i in $(seq 1 200); do
    name="host$i.bench.test"
    ip="10.$((i / 250)).$((i % 250)).1"
    records+=(--dns-record "$name=$ip")
    masq+=(--address="/$name/$ip")
    echo "$name A" >>queries.txt
done
"$BIN/nolt-testserver" --cert server.pem --key server.key --state-dir srv --port-file port --dns-ttl 14400 \
    "${records[@]}" >/dev/null 2>&1 &
pids+=($!)
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.2 --port=5300 \
    --user=root --pid-file= --cache-size=10000 --log-facility=/dev/null "${masq[@]}" &
pids+=($!)
for _ in $(seq 100); do [ -s port ] && [ -s srv/bundle.json ] && break; sleep 0.05; done
SSL_CERT_FILE="$WORK/ca.pem" "$BIN/e2e_dns_proxy_dig" --listen 127.0.0.1:5353 --server "127.0.0.1:$(cat port)" \
    --path /ws --identity identity.key --bundle srv/bundle.json >proxy.log 2>&1 &
pids+=($!)
: >>proxy.log
for _ in $(seq 100); do grep -q "DNS proxy: connected" proxy.log && break; sleep 0.05; done
while read -r name _; do dig @127.0.0.1 -p 5353 +short +tries=1 "$name" A >/dev/null; done <queries.txt
qps() { dnsperf -s "$1" -p "$2" -d queries.txt -l "$SECONDS_PER_RUN" -c 4 -Q 1000000 2>/dev/null |
        sed -n 's/.*Queries per second: *\([0-9.]*\).*/\1/p'; }
proxy=$(qps 127.0.0.1 5353)
masq_qps=$(qps 127.0.0.2 5300)
echo "cached answers/s: nolt DNS proxy $proxy, dnsmasq $masq_qps"
python3 -c "import sys; p, m = float('$proxy'), float('$masq_qps'); print(f'ratio proxy/dnsmasq: {p / m:.2f} (goal >= 1.0)')"
INNER
WORK="$WORK" BIN="$BIN" E2E_DIR="$E2E_DIR" SECONDS_PER_RUN="$SECONDS_PER_RUN" "${NS[@]}" bash "$WORK/inner.sh"
