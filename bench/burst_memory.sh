#!/usr/bin/env bash
# nolt's memory and waits under bursts, measured from outside on an optimised build, inside a
# network namespace with only loopback up (nothing leaves the machine):
#   burst   RSS of nolt (multiplex mode) idle, at the peak of a burst of concurrent fetches
#           through its SOCKS5 proxy (2,000 by default), and every 5 s up to 30 s after the
#           burst: whether a burst's memory goes back to the system;
#   stall   against a server that accepts TCP and never answers: when each of 8 concurrent
#           SOCKS5 connections, of 4 concurrent HTTP CONNECTs and of one plain GET through
#           the HTTP proxy (multiplex mode) ends, and how;
#   upload  peak RSS and virtual size of nolt while 60, then 200, concurrent 8 MiB plain HTTP
#           uploads go through its HTTP proxy, and while 500 request heads that announce a
#           16 MiB body and send none sit open (and when nolt cuts them);
#   all     the three in turn.
# Each measurement starts a nolt of its own, so one's leftovers do not count in the next.
#   bench/burst_memory.sh [build folder, default build/release] [burst|stall|upload|all, default burst]
# Knobs: NOLT_BURST_CONNECTIONS (2000), NOLT_BURST_BYTES (bytes fetched by each, 65536),
# NOLT_BURST_AFTER (seconds watched after the burst, 30), NOLT_BURSTS (bursts in a row, 1),
# NOLT_STALL_LIMIT (seconds a stalled connection is given before it counts as hung, 420),
# NOLT_HEADS_HOLD (seconds the bare heads are held open, 45), NOLT_UPLOADS (the counts of
# concurrent uploads, "60 200").
set -uo pipefail

BIN=$(realpath "${1:-build/release}")
WHAT=${2:-burst}
case $WHAT in
    burst | stall | upload | all) ;;
    *) echo "usage: $0 [build folder] [burst|stall|upload|all]" >&2; exit 2 ;;
esac
for prog in nolt nolt-testserver; do
    [ -x "$BIN/$prog" ] || { echo "$BIN/$prog not found: build it first (cmake --build --preset release)" >&2; exit 1; }
done
for tool in openssl ip; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 1; }
done

E2E_DIR=$(cd "$(dirname "$0")/../tests/e2e" && pwd)
source "$E2E_DIR/lib/namespace.bash"
netns_command || { echo "cannot create a network namespace" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The load: servers and clients on loopback, every wait bounded.
cat >"$WORK/load.py" <<'PY'
import asyncio, os, socket, struct, sys, threading, time

MB = 1024 * 1024


def proc_kb(pid, field):
    """A /proc/PID/status figure in kB (VmRSS, VmSize); None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def mb(kb):
    return "-" if kb is None else "%.1f" % (kb / 1024)


class Sampler:
    """RSS and virtual size of PID every 10 ms on a thread of its own (the event loop is
    busy with the load), keeping the largest of each since the last reset."""

    def __init__(self, pid):
        self.pid, self.peak_rss, self.peak_vsz = pid, 0, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.01):
            rss, vsz = proc_kb(self.pid, "VmRSS"), proc_kb(self.pid, "VmSize")
            if rss is None:
                return
            self.peak_rss, self.peak_vsz = max(self.peak_rss, rss), max(self.peak_vsz, vsz or 0)

    def reset(self):
        self.peak_rss = self.peak_vsz = 0

    def close(self):
        self.stop.set()
        self.thread.join()


def write_port(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)


async def read_head(reader):
    """The head up to the empty line and its Content-Length (0 without one)."""
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return head, length


# ---- servers ------------------------------------------------------------------------------

async def serve_target(port_file, body_size):
    """HTTP on loopback: GET answers body_size bytes, POST reads its body and answers "ok"."""
    body = b"b" * body_size

    async def handle(reader, writer):
        try:
            head, length = await read_head(reader)
            if head.startswith(b"POST"):
                left = length
                while left > 0:
                    chunk = await reader.read(min(left, 1 << 16))
                    if not chunk:
                        break
                    left -= len(chunk)
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
            else:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
                writer.write(body)
            await writer.drain()
        except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError):
            pass
        finally:
            writer.close()

    srv = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    write_port(port_file, srv.sockets[0].getsockname()[1])
    await srv.serve_forever()


async def serve_stall(port_file):
    """Accepts every connection, reads what comes and never answers."""
    held = []

    async def handle(reader, writer):
        held.append(writer)
        try:
            while await reader.read(1 << 16):
                pass
        except OSError:
            pass

    srv = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    write_port(port_file, srv.sockets[0].getsockname()[1])
    await srv.serve_forever()


# ---- clients ------------------------------------------------------------------------------

async def socks_open(port, dest_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise ConnectionError("greeting refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", dest_port))
    reply = await reader.readexactly(4)
    if reply[1] != 0:
        raise ConnectionError("CONNECT refused with %d" % reply[1])
    await reader.readexactly({1: 6, 4: 18}[reply[3]])
    return reader, writer


async def fetch(socks_port, dest_port, size):
    reader, writer = await socks_open(socks_port, dest_port)
    try:
        writer.write(b"GET /blob HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        head, length = await read_head(reader)
        if not head.startswith(b"HTTP/1.1 200") or length != size:
            raise ConnectionError("unexpected answer " + head.split(b"\r\n")[0].decode(errors="replace"))
        await reader.readexactly(length)
    finally:
        writer.close()


async def within(limit, coro):
    """None when coro finished within limit seconds, else what went wrong."""
    try:
        await asyncio.wait_for(coro, limit)
        return None
    except asyncio.TimeoutError:
        return "no end within %d s" % limit
    except (OSError, asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError) as e:
        return type(e).__name__ + (": %s" % e if str(e) else "")


async def burst(pid, socks_port, dest_port, count, size, after, bursts):
    print("nolt RSS at start: %s MB" % mb(proc_kb(pid, "VmRSS")), flush=True)
    failure = await within(30, fetch(socks_port, dest_port, size))  # brings the shared tunnel up
    if failure:
        print("the warm-up fetch failed: %s" % failure, flush=True)
        return 1
    await asyncio.sleep(5)  # start-up's work done: the figure of a client in use but idle
    idle = proc_kb(pid, "VmRSS")
    print("nolt RSS idle, tunnel up: %s MB" % mb(idle), flush=True)
    sampler = Sampler(pid)
    for n in range(1, bursts + 1):
        sampler.reset()
        t0 = time.monotonic()
        failures = await asyncio.gather(*(within(120, fetch(socks_port, dest_port, size)) for _ in range(count)))
        took = time.monotonic() - t0
        peak = sampler.peak_rss
        bad = [f for f in failures if f]
        print("burst %d: %d connections fetching %d bytes each: %d ok, %d failed, %.1f s"
              % (n, count, size, count - len(bad), len(bad), took), flush=True)
        for reason in sorted(set(bad))[:5]:
            print("  failed: %s (%d)" % (reason, bad.count(reason)), flush=True)
        end = time.monotonic()
        line = []
        for s in range(0, after + 1, 5):
            await asyncio.sleep(max(0, end + s - time.monotonic()))
            line.append("+%d s %s" % (s, mb(proc_kb(pid, "VmRSS"))))
        peak = max(peak, sampler.peak_rss if sampler.peak_rss else 0)
        final = proc_kb(pid, "VmRSS")
        print("  nolt RSS MB: idle %s, peak %s, %d s after %s (%.2fx idle; goal: within 2x)"
              % (mb(idle), mb(peak), after, mb(final), final / idle if final and idle else float("nan")), flush=True)
        print("  after the burst: " + ", ".join(line), flush=True)
    sampler.close()
    return 0


async def socks_until_closed(socks_port, dest_port):
    """A SOCKS5 CONNECT (nolt answers success before routing), one request, then the wait for
    nolt to close the connection."""
    reader, writer = await socks_open(socks_port, dest_port)
    try:
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = 0
        while chunk := await reader.read(1 << 16):
            got += len(chunk)
        return "closed" + (" after %d bytes" % got if got else "")
    finally:
        writer.close()


async def http_until_answer(http_port, request):
    reader, writer = await asyncio.open_connection("127.0.0.1", http_port)
    try:
        writer.write(request)
        line = await reader.readline()
        return line.decode(errors="replace").strip() or "closed without an answer"
    finally:
        writer.close()


async def connect_until_closed(http_port, target):
    """An HTTP CONNECT; when nolt answers 200 before the tunnel is there, one request through
    it, then the wait for nolt to close the connection."""
    reader, writer = await asyncio.open_connection("127.0.0.1", http_port)
    try:
        writer.write(("CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode())
        head, _ = await read_head(reader)
        status = head.split(b"\r\n")[0].decode(errors="replace")
        if " 200 " not in status + " ":
            return status
        writer.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = 0
        while chunk := await reader.read(1 << 16):
            got += len(chunk)
        return status + ", then closed" + (" after %d bytes" % got if got else "")
    finally:
        writer.close()


async def timed(limit, coro):
    t0 = time.monotonic()
    try:
        outcome = await asyncio.wait_for(coro, limit)
    except asyncio.TimeoutError:
        outcome = "still open"
    except (OSError, asyncio.IncompleteReadError) as e:
        outcome = "closed (%s)" % type(e).__name__
    return time.monotonic() - t0, outcome


async def stall(kind, count, socks_port, http_port, dest_port, limit):
    """count connections of one kind at once; when each ends and how."""
    target = "127.0.0.1:%d" % dest_port
    get = ("GET http://%s/ HTTP/1.1\r\nHost: %s\r\n\r\n" % (target, target)).encode()
    start = {"socks5": lambda: socks_until_closed(socks_port, dest_port),
             "connect": lambda: connect_until_closed(http_port, target),
             "get": lambda: http_until_answer(http_port, get)}[kind]
    ends = sorted(await asyncio.gather(*(timed(limit, start()) for _ in range(count))))
    name = {"socks5": "SOCKS5", "connect": "HTTP CONNECT", "get": "HTTP GET"}[kind]
    print("%-13s %d at once, ended after: %s" % (name, count, ", ".join("%.1f s" % t for t, _ in ends)), flush=True)
    outcomes = [o for _, o in ends]
    for outcome in sorted(set(outcomes)):
        print("%-13s   %s (%d)" % ("", outcome, outcomes.count(outcome)), flush=True)
    return 0


async def upload(http_port, sink_port, size):
    """A plain POST of size bytes through the HTTP proxy; the proxy's status line."""
    reader, writer = await asyncio.open_connection("127.0.0.1", http_port)
    try:
        writer.write(("POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      "Content-Type: application/octet-stream\r\nContent-Length: %d\r\n\r\n"
                      % (sink_port, sink_port, size)).encode())
        chunk = b"u" * (1 << 16)
        sent = 0
        try:
            while sent < size:
                n = min(len(chunk), size - sent)
                writer.write(chunk[:n])
                await writer.drain()
                sent += n
        except OSError:
            pass  # refused part-way: the answer says why
        line = await reader.readline()
        return line.decode(errors="replace").strip() or "closed without an answer"
    finally:
        writer.close()


async def uploads(pid, http_port, sink_port, count, size):
    sampler = Sampler(pid)
    t0 = time.monotonic()
    ends = await asyncio.gather(*(timed(300, upload(http_port, sink_port, size)) for _ in range(count)))
    took = time.monotonic() - t0
    sampler.close()
    outcomes = [o for _, o in ends]
    print("%d concurrent uploads of %d MiB: %.1f s, peak RSS %s MB, peak virtual %s MB"
          % (count, size // MB, took, mb(sampler.peak_rss), mb(sampler.peak_vsz)), flush=True)
    for outcome in sorted(set(outcomes)):
        print("  %s (%d)" % (outcome, outcomes.count(outcome)), flush=True)
    return 0


async def bare_heads(pid, http_port, sink_port, count, announced, hold):
    """count requests whose heads announce a body of `announced` bytes and send none."""
    sampler = Sampler(pid)
    head = ("POST http://127.0.0.1:%d/upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Length: %d\r\n\r\n"
            % (sink_port, sink_port, announced)).encode()
    ends = await asyncio.gather(*(timed(hold, http_until_answer(http_port, head)) for _ in range(count)))
    sampler.close()
    cut = sorted(t for t, o in ends if o != "still open")
    print("%d bare heads announcing %d MiB: peak RSS %s MB, peak virtual %s MB; %d ended within %d s%s"
          % (count, announced // MB, mb(sampler.peak_rss), mb(sampler.peak_vsz), len(cut), hold,
             " (after %.1f to %.1f s)" % (cut[0], cut[-1]) if cut else ""), flush=True)
    outcomes = [o for _, o in ends]
    for outcome in sorted(set(outcomes)):
        print("  %s (%d)" % (outcome, outcomes.count(outcome)), flush=True)
    return 0


def main(argv):
    cmd, args = argv[1], argv[2:]
    if cmd == "target":
        asyncio.run(serve_target(args[0], int(args[1])))
    elif cmd == "stall-server":
        asyncio.run(serve_stall(args[0]))
    elif cmd == "burst":
        return asyncio.run(burst(*map(int, args)))
    elif cmd == "stall":
        return asyncio.run(stall(args[0], *map(int, args[1:])))
    elif cmd == "uploads":
        return asyncio.run(uploads(*map(int, args)))
    elif cmd == "heads":
        return asyncio.run(bare_heads(*map(int, args)))
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
PY

cat >"$WORK/inner.sh" <<'INNER'
set -uo pipefail
cd "$WORK" || exit 1
ip link set lo up
# Thousands of sockets on each side of the proxy.
ulimit -n "$(ulimit -Hn)" 2>/dev/null
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
source "$E2E_DIR/lib/namespace.bash"

make_test_pki || { echo "openssl could not make the test certificates" >&2; exit 1; }
export SSL_CERT_FILE="$WORK/ca.pem"
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "nolt keygen failed" >&2; exit 1; }

"$BIN/nolt-testserver" --threads 0 --cert server.pem --key server.key --state-dir srv --port-file srv.port \
    >testserver.log 2>&1 &
pids+=($!)
wait_port_file -p $! -l testserver.log nolt-testserver srv.port 127.0.0.1 || exit 1
SRV_PORT=$PORT
wait_until "the test server's bundle" test -s srv/bundle.json || exit 1

$PYTHON load.py target target.port "$BURST_BYTES" >target.log 2>&1 &
pids+=($!)
wait_port_file -p $! -l target.log "the target" target.port 127.0.0.1 || exit 1
TARGET_PORT=$PORT

# nolt_config NAME SERVER_PORT: a client in NAME/ in multiplex mode with both proxies, every
# destination sent to the server at SERVER_PORT.
nolt_config() {
    mkdir -p "$1"
    cat >"$1/client.toml" <<EOF
server_address = "wss://127.0.0.1:$2/api/mux"
identity_key_file = "$WORK/identity.key"
prekey_bundle = "$WORK/srv/bundle.json"
data_dir = "$WORK/$1/data"

[socks5]
listen_address = "127.0.0.1:1080"
mode = "multiplex"

[http_proxy]
enabled = true
listen_address = "127.0.0.1:8118"
multiplex = true

[server_identity]
known_hosts_file = "$WORK/$1/known_hosts.json"

[split_tunnel]
enabled = false

[network]
dns_servers = []

[dns_proxy]
nameservers = []
EOF
}

# start_nolt NAME SERVER_PORT: a nolt of its own for one measurement; NOLT_PID.
start_nolt() {
    nolt_config "$1" "$2"
    (cd "$1" && exec "$BIN/nolt" --config client.toml >nolt.log 2>&1) &
    NOLT_PID=$!
    pids+=($NOLT_PID)
    wait_listening -p $NOLT_PID -l "$1/nolt.log" "nolt's SOCKS5 proxy" 127.0.0.1:1080 &&
        wait_listening -p $NOLT_PID -l "$1/nolt.log" "nolt's HTTP proxy" 127.0.0.1:8118
}
stop_nolt() {
    kill "$NOLT_PID" 2>/dev/null
    wait "$NOLT_PID" 2>/dev/null
}

status=0
if [ "$WHAT" = burst ] || [ "$WHAT" = all ]; then
    echo "== burst: memory back after $BURST_CONNECTIONS concurrent SOCKS5 fetches (multiplex mode)"
    start_nolt burst "$SRV_PORT" || exit 1
    $PYTHON load.py burst "$NOLT_PID" 1080 "$TARGET_PORT" "$BURST_CONNECTIONS" "$BURST_BYTES" "$BURST_AFTER" \
        "$BURSTS" || status=1
    stop_nolt
fi
if [ "$WHAT" = stall ] || [ "$WHAT" = all ]; then
    echo "== stall: a server that accepts TCP and never answers (multiplex mode)"
    $PYTHON load.py stall-server stall.port >stall.log 2>&1 &
    pids+=($!)
    wait_port_file -p $! -l stall.log "the stalling server" stall.port 127.0.0.1 || exit 1
    STALL_PORT=$PORT
    # One kind at a time, each against a nolt of its own, so none waits behind another's.
    for kind in socks5:8 connect:4 get:1; do
        start_nolt "stall-${kind%:*}" "$STALL_PORT" || exit 1
        $PYTHON load.py stall "${kind%:*}" "${kind#*:}" 1080 8118 "$TARGET_PORT" "$STALL_LIMIT" || status=1
        stop_nolt
    done
fi
if [ "$WHAT" = upload ] || [ "$WHAT" = all ]; then
    echo "== upload: plain HTTP uploads and bare request heads through the HTTP proxy (multiplex mode)"
    for count in $UPLOADS; do
        start_nolt "upload-$count" "$SRV_PORT" || exit 1
        $PYTHON load.py uploads "$NOLT_PID" 8118 "$TARGET_PORT" "$count" $((8 * 1024 * 1024)) || status=1
        stop_nolt
    done
    start_nolt heads "$SRV_PORT" || exit 1
    $PYTHON load.py heads "$NOLT_PID" 8118 "$TARGET_PORT" 500 $((16 * 1024 * 1024)) "$HEADS_HOLD" || status=1
    stop_nolt
fi
exit $status
INNER

WORK="$WORK" BIN="$BIN" E2E_DIR="$E2E_DIR" WHAT="$WHAT" \
    BURST_CONNECTIONS="${NOLT_BURST_CONNECTIONS:-2000}" BURST_BYTES="${NOLT_BURST_BYTES:-65536}" \
    BURST_AFTER="${NOLT_BURST_AFTER:-30}" BURSTS="${NOLT_BURSTS:-1}" STALL_LIMIT="${NOLT_STALL_LIMIT:-420}" \
    HEADS_HOLD="${NOLT_HEADS_HOLD:-45}" UPLOADS="${NOLT_UPLOADS:-60 200}" \
    "${NS[@]}" bash "$WORK/inner.sh"
