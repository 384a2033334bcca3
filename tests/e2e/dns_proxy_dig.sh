#!/usr/bin/env bash
# The local DNS proxy answered by dig (a client nobody here wrote): names relayed to
# dnsmasq as the public nameserver, blocked names, and A questions of tunnelled names sent
# through the proxy's own encrypted tunnel to the test server; then examples/dns-proxy.toml
# run by nolt itself, its DNS proxy and the SOCKS5 proxy beside it. Everything runs inside a
# fresh network namespace with only loopback up.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
for tool in dig dnsmasq openssl ss curl; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (scripts/setup installs it)" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
netns_command || { echo "FAIL: cannot create a network namespace" >&2; exit 1; }

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture

start_testserver --record record.jsonl --dns-record tunnel.test=10.9.8.7,10.9.8.8 --dns-ttl 120 || exit 1
dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.2 \
    --port=5300 --user=root --pid-file= --address=/direct.test/192.0.2.55 --address=/vpn.example/192.0.2.66 --address=/localhost/198.18.0.1 \
    --mx-host=tunnel.test,mail.tunnel.test,10 >dnsmasq.log 2>&1 &
pids+=($!)
wait_listening -p $! -l dnsmasq.log dnsmasq udp:127.0.0.2:5300 || exit 1
# The rule files under the names the example gives.
echo "direct.test" >bypass-domains.txt
echo "ads.test" >ad-block.txt
# The DNS proxy example with this fixture's server and bundle, and dnsmasq as the only
# public nameserver.
"$PYTHON" "$E2E_DIR/lib/example_config.py" dns-proxy.toml client.toml --server "127.0.0.1:$(cat port)" \
    'prekey_bundle="srv/bundle.json"' 'dns_proxy.nameservers=["127.0.0.2:5300"]' ||
    { echo "FAIL: no configuration from examples/dns-proxy.toml" >&2; exit 1; }
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/e2e_dns_proxy_dig" -v --config client.toml --server-host VPN.example. \
    >proxy.log 2>&1 &
PROXY_PID=$!
pids+=("$PROXY_PID")
wait_listening -p "$PROXY_PID" -l proxy.log "the DNS proxy" udp:127.0.0.1:5353 || exit 1
wait_until -p "$PROXY_PID" -l proxy.log "the DNS proxy never connected its tunnel" grep -q "DNS proxy: connected to" proxy.log
grep -q "DNS proxy: connected to 127.0.0.1/api/v1/relay/dns" proxy.log || fail "the DNS tunnel did not connect"

q() { dig @127.0.0.1 -p 5353 +tries=1 +time=8 "$@"; }
# check WHAT EXPECTED DIG-ARGS...: dig's short form (or its status line) must equal EXPECTED.
check() {
    local what=$1 want=$2
    shift 2
    local got
    got=$(q "$@" | tr '\n' ' ' | sed 's/ *$//')
    [ "$got" = "$want" ] || fail "$what: got '$got', expected '$want'"
}
status() { q "$@" | sed -n 's/.*status: \([A-Z]*\),.*/\1/p'; }
answers() { q "$@" | sed -n 's/.*ANSWER: \([0-9]*\),.*/\1/p'; }

check "direct A relayed from dnsmasq" "192.0.2.55" +short A www.direct.test
check "server host relayed" "192.0.2.66" +short A vpn.EXAMPLE
check "tunnelled A through the tunnel" "10.9.8.7 10.9.8.8" +short A tunnel.test
check "tunnelled A again, from the cache" "10.9.8.7 10.9.8.8" +short A tunnel.test
check "MX of a tunnelled name relayed" "10 mail.tunnel.test." +short MX tunnel.test
[ "$(status AAAA tunnel.test)" = NOERROR ] || fail "AAAA of a tunnelled name is not NOERROR"
[ "$(answers AAAA tunnel.test)" = 0 ] || fail "AAAA of a tunnelled name has answers"
[ "$(status A x.ads.test)" = NXDOMAIN ] || fail "blocked name is not NXDOMAIN"
[ "$(status MX ads.test)" = NXDOMAIN ] || fail "blocked MX is not NXDOMAIN"
[ "$(status A unknown.test)" = SERVFAIL ] || fail "a name the server cannot answer is not SERVFAIL"
ttl=$(q +noall +answer A tunnel.test | awk 'NR==1 {print $2}')
[ -n "$ttl" ] && [ "$ttl" -ge 30 ] && [ "$ttl" -le 120 ] || fail "cached TTL $ttl outside 30..120"

asked=$(grep -c '"domain":"tunnel.test"' record.jsonl)
[ "$asked" = 1 ] || fail "the server was asked $asked times for tunnel.test (the cache should answer repeats)"
grep -q '"domain":"unknown.test"' record.jsonl || fail "unknown.test did not reach the server"
if grep -q 'ads.test\|direct.test' record.jsonl; then fail "a blocked or direct name went through the tunnel"; fi

# The same configuration run by nolt itself, as a user runs the example: its DNS proxy
# answers through the tunnel on the example's path, and the SOCKS5 proxy it keeps beside
# it relays on that path. Split tunnelling sends loopback addresses direct, so dnsmasq
# gives localhost an address that goes through the tunnel; the test server, which reaches
# only its own loopback, takes the name to 127.0.0.1.
kill "$PROXY_PID"
wait "$PROXY_PID" 2>/dev/null
mkdir www
echo "through the relay" >www/hello.txt
"$PYTHON" -m http.server 8080 --bind 127.0.0.1 --directory www >web.log 2>&1 &
pids+=($!)
wait_listening -p $! -l web.log "the web server (python http.server)" 127.0.0.1:8080 || exit 1
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" -v --config client.toml >nolt.log 2>&1 &
NOLT_PID=$!
pids+=("$NOLT_PID")
wait_listening -p "$NOLT_PID" -l nolt.log "nolt's DNS proxy" udp:127.0.0.1:5353 || exit 1
wait_listening -p "$NOLT_PID" -l nolt.log "nolt's SOCKS5 proxy" 127.0.0.1:1080 || exit 1
wait_until -p "$NOLT_PID" -l nolt.log "nolt's DNS proxy never connected its tunnel" grep -q "DNS proxy: connected to" nolt.log
check "nolt: tunnelled A through the tunnel" "10.9.8.7 10.9.8.8" +short A tunnel.test
got=$(curl -sS --max-time 20 -x socks5h://127.0.0.1:1080 http://localhost:8080/hello.txt 2>&1)
[ "$got" = "through the relay" ] || fail "nolt's SOCKS5 proxy: got '$got'"
grep -q "Sent target address to server: localhost:8080" nolt.log || fail "the SOCKS5 connection did not go to the relay"

if [ "$failures" -ne 0 ]; then
    echo "--- proxy log" >&2; tail -40 proxy.log >&2
    [ -f nolt.log ] && { echo "--- nolt log" >&2; tail -40 nolt.log >&2; }
fi
[ -n "${DNS_E2E_DEBUG:-}" ] && cat proxy.log record.jsonl >&2
exit "$failures"
INNER
run_inner dns_proxy_dig
