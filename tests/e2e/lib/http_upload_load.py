#!/usr/bin/python3
"""Load for the HTTP proxy's memory test: UPLOADS plain POSTs of BYTES each at once through
the proxy to a sink of its own on 127.0.0.1, while IDLE more connections send a request head
that announces a body of BYTES and then nothing.

    http_upload_load.py --proxy-port 8118 --uploads 200 --idle 500 --bytes 8388608 \\
        --stall 30 --time-limit 240

Every upload must arrive whole: the sink answers 200 only when the body's SHA-256 is the one
that upload sent (each upload's last bytes are its own number), 422 otherwise. Every idle
head must be cut by the proxy, without a reply, no sooner than STALL seconds after it was
sent and within STALL + 20. Prints what happened and exits 0 only when all of it held.
"""
import argparse
import asyncio
import hashlib
import os
import sys
import time

SLACK = 20  # seconds an idle head may outlive the stall limit on a busy machine


def tail_for(n):
    return n.to_bytes(8, "big")


async def sink(reader, writer, expected):
    """One connection of the destination: a head, a body of the length it names, a reply."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1]
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        digest = hashlib.sha256()
        left = length
        while left > 0:
            data = await reader.read(min(left, 1 << 16))
            if not data:
                return  # an idle head cut by the proxy
            digest.update(data)
            left -= len(data)
        n = int(path.rsplit("/", 1)[1]) if path.startswith("/up/") else -1
        ok = expected.get(n) == digest.digest()
        status = b"200 OK" if ok else b"422 Wrong Body"
        writer.write(b"HTTP/1.1 " + status + b"\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")
        await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def read_all(reader):
    out = b""
    while True:
        data = await reader.read(1 << 16)
        if not data:
            return out
        out += data


async def upload(n, args, target, base, failures):
    """True when the sink had the whole body."""
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.proxy_port)
    except OSError as e:
        failures.append(f"upload {n}: connect: {e}")
        return False
    try:
        body = memoryview(base)[:-8]
        writer.write(f"POST http://{target}/up/{n} HTTP/1.1\r\nHost: {target}\r\n"
                     f"Content-Length: {len(base)}\r\nProxy-Connection: close\r\n\r\n".encode())
        for at in range(0, len(body), 1 << 16):
            writer.write(body[at:at + (1 << 16)])
            await writer.drain()
        writer.write(tail_for(n))
        reply = await read_all(reader)
        if reply.startswith(b"HTTP/1.1 200 OK"):
            return True
        failures.append(f"upload {n}: reply {reply[:40]!r}")
    except OSError as e:
        failures.append(f"upload {n}: {e}")
    finally:
        writer.close()
    return False


async def idle_head(n, args, target, cut_after, failures):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", args.proxy_port)
    except OSError as e:
        failures.append(f"idle {n}: connect: {e}")
        return
    sent = time.monotonic()
    try:
        writer.write(f"POST http://{target}/idle/{n} HTTP/1.1\r\nHost: {target}\r\n"
                     f"Content-Length: {args.bytes}\r\n\r\n".encode())
        await writer.drain()
        sent = time.monotonic()
        reply = await read_all(reader)
        if reply:
            failures.append(f"idle {n}: a reply {reply[:40]!r}")
    except OSError:
        pass  # a reset is a cut too
    finally:
        cut_after.append(time.monotonic() - sent)
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--proxy-port", type=int, required=True)
    p.add_argument("--uploads", type=int, default=200)
    p.add_argument("--idle", type=int, default=500)
    p.add_argument("--bytes", type=int, default=8 << 20)
    p.add_argument("--stall", type=float, default=30)
    p.add_argument("--time-limit", type=float, default=240)
    args = p.parse_args()

    base = os.urandom(args.bytes)
    common = hashlib.sha256(memoryview(base)[:-8])
    expected = {}
    for n in range(args.uploads):
        h = common.copy()
        h.update(tail_for(n))
        expected[n] = h.digest()
    server = await asyncio.start_server(lambda r, w: sink(r, w, expected), "127.0.0.1", 0, backlog=4096)
    target = "127.0.0.1:%d" % server.sockets[0].getsockname()[1]
    failures, cut_after = [], []
    start = time.monotonic()
    idle = [asyncio.create_task(idle_head(n, args, target, cut_after, failures)) for n in range(args.idle)]
    uploads = [asyncio.create_task(upload(n, args, target, base, failures)) for n in range(args.uploads)]
    done, pending = await asyncio.wait(uploads + idle, timeout=args.time_limit)
    for t in pending:
        t.cancel()
    uploads_ok = sum(1 for t in uploads if t in done and t.result())
    print(f"uploads: {uploads_ok} of {args.uploads} arrived whole ({args.bytes} bytes each), "
          f"{time.monotonic() - start:.1f} s in all")
    if cut_after:
        print(f"idle heads: {len(cut_after)} of {args.idle} cut, after {min(cut_after):.1f} to "
              f"{max(cut_after):.1f} s")
    bad = False
    if pending:
        print(f"FAIL: {len(pending)} connections still open after {args.time_limit} s")
        bad = True
    early = [t for t in cut_after if t < args.stall]
    late = [t for t in cut_after if t > args.stall + SLACK]
    if early:
        print(f"FAIL: {len(early)} idle heads cut before {args.stall} s (first after {min(early):.1f} s)")
        bad = True
    if late:
        print(f"FAIL: {len(late)} idle heads cut after more than {args.stall + SLACK} s")
        bad = True
    for f in failures[:20]:
        print("FAIL:", f)
    if failures:
        print(f"FAIL: {len(failures)} failures in all")
        bad = True
    server.close()
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
