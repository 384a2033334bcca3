#!/usr/bin/env python3
"""Full data path against the bare AEAD, from one run of nolt_bench.

    bench/ratios.py build/bench/nolt_bench [extra benchmark flags]   # runs it
    bench/ratios.py run.json                                          # reads a saved run

A saved run comes from `nolt_bench --benchmark_format=json` (or --benchmark_out=FILE).
With --benchmark_repetitions the medians are compared; otherwise the single runs.
Times are CPU times: the machine is shared, and CPU time suffers less from preemption.
On a loaded machine add --benchmark_repetitions=12 --benchmark_enable_random_interleaving=true.
The exit status is 1 when a goal is missed, 2 when the run cannot be read.
"""
import json
import os
import re
import subprocess
import sys

PAIRS = [
    ("send", "BM_Send_Full", "BM_Send_BareSeal"),
    ("receive", "BM_Recv_Full", "BM_Recv_BareOpen"),
]
# The TUN uplink (batches of packets read from an in-memory adapter) against one bare
# seal per packet, by packet length; no goal of its own.
TUN_PAIRS = [("tun uplink / bare seal", "BM_TunUplink_Full", "BM_TunUplink_BareSeal")]
# Goals by payload length: the 16 KiB message and the 1 KiB one. A 1024-byte payload
# framed takes 1030 bytes and so the 2 KiB bucket: its path encrypts twice the bytes.
GOALS = {16376: 1.3, 1016: 3.0, 1024: 3.0}
# Connects, by real time (they wait on the network and the server, not only the CPU).
CONNECT_PAIRS = [
    ("full connect / bare", "BM_Connect_Full", "BM_Connect_Bare", 1.5),
    ("bare connect / baseline", "BM_Connect_Bare", "BM_Connect_Baseline", 1.0),
]


def bucket(payload):
    """Padded plaintext length of one frame carrying `payload` bytes."""
    return min(-(-(payload + 6 + 2) // 1024) * 1024, 16384)


def fail(message):
    """One line on standard error and exit status 2, instead of a traceback."""
    print(f"ratios.py: {message}", file=sys.stderr)
    sys.exit(2)


def load(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    if argv[0] in ("-h", "--help"):
        print(__doc__)
        sys.exit(0)
    path = argv[0]
    if not os.path.exists(path):
        fail(f"{path}: no such file (give a saved JSON run or the nolt_bench program)")
    if os.path.isfile(path) and os.access(path, os.X_OK) and not path.endswith(".json"):
        done = subprocess.run([path, "--benchmark_format=json", *argv[1:]],
                              stdout=subprocess.PIPE, text=True)
        if done.returncode != 0:
            fail(f"{path} exited with status {done.returncode}")
        text = done.stdout
    else:
        try:
            with open(path) as f:
                text = f.read()
        except OSError as e:
            fail(f"{path}: {e.strerror}")
    try:
        run = json.loads(text)
    except json.JSONDecodeError as e:
        fail(f"{path}: not a JSON benchmark run ({e.msg} at line {e.lineno})")
    if not isinstance(run, dict) or "benchmarks" not in run:
        fail(f"{path}: not a benchmark run (no \"benchmarks\" list)")
    return run


def times(run, field="cpu_time"):
    """name -> time in ns per iteration (median when repeated)."""
    medians, singles = {}, {}
    for b in run["benchmarks"]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        t = b[field] * scale
        name = b.get("run_name", b["name"]).removesuffix("/real_time")
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = t
        else:
            singles.setdefault(name, t)
    singles.update(medians)
    return singles


def main(argv):
    run = load(argv)
    t = times(run)
    sizes = sorted({int(m.group(1)) for n in t if (m := re.match(r"BM_\w+/(\d+)$", n))})
    print(f"{'path':8} {'payload':>8} {'bucket':>7} {'full ns':>10} {'bare ns':>10} {'ratio':>6}  goal")
    all_met = True
    for label, full, bare in PAIRS:
        for n in sizes:
            f, b = t.get(f"{full}/{n}"), t.get(f"{bare}/{n}")
            if f is None or b is None:
                continue
            r = f / b
            goal = GOALS.get(n)
            verdict = "" if goal is None else f"<= {goal}: {'met' if r <= goal else 'MISSED'}"
            if goal is not None and r > goal:
                all_met = False
            print(f"{label:8} {n:>8} {bucket(n):>7} {f:>10.0f} {b:>10.0f} {r:>6.2f}  {verdict}")
    for label, full, bare in TUN_PAIRS:
        for n in sizes:
            f, b = t.get(f"{full}/{n}"), t.get(f"{bare}/{n}")
            if f is not None and b is not None:
                print(f"{label:24} {n:>5} B packets {f:>10.0f} ns {b:>10.0f} ns {f / b:>6.2f}")
    real = times(run, "real_time")
    for label, ours, base, goal in CONNECT_PAIRS:
        f, b = real.get(ours), real.get(base)
        if f is None or b is None:
            continue
        r = f / b
        if r > goal:
            all_met = False
        print(f"{label:24} {f / 1e6:>8.2f} ms {b / 1e6:>8.2f} ms {r:>6.2f}  <= {goal}: {'met' if r <= goal else 'MISSED'}")
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
