#!/usr/bin/env bash
# The dashboard as a browser sees it: headless Chromium loads the page and the JSON
# from a dashboard fed by a short run of traffic, and the rendered DOM must hold the
# six cards with data, the eight charts' SVG and the throughput tables. A screenshot
# is kept in the build folder. Everything runs in a fresh network namespace with only
# loopback up.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
RUNNER="${NOLT_DASHBOARD_RUNNER:-$BIN/e2e_dashboard_serve}"
CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"

if [ -z "${NOLT_IN_NETNS:-}" ]; then
    source "$(dirname "$0")/lib/namespace.bash"
    netns_command || { echo "FAIL: cannot create a network namespace" >&2; exit 1; }
    export NOLT_IN_NETNS=1
    exec "${NS[@]}" bash -c 'ip link set lo up && exec bash "$0"' "$0"
fi

source "$(dirname "$0")/../../scripts/lib/servers.bash"
[ -x "$CHROMIUM" ] || { echo "FAIL: $CHROMIUM not found" >&2; exit 1; }
[ -x "$PYTHON" ] || { echo "FAIL: $PYTHON not found (scripts/setup installs it)" >&2; exit 1; }
[ -x "$RUNNER" ] || { echo "FAIL: $RUNNER not found" >&2; exit 1; }

WORK=$(mktemp -d)
SERVER_PID=""
cleanup() {
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

"$RUNNER" "$WORK/port" 120 >"$WORK/runner.log" 2>&1 &
SERVER_PID=$!
wait_port_file -p "$SERVER_PID" -l "$WORK/runner.log" "the dashboard" "$WORK/port" 127.0.0.1 || exit 1
BASE="http://127.0.0.1:$PORT"

browser() {
    timeout 90 "$CHROMIUM" --headless --no-sandbox --disable-gpu --no-first-run --disable-background-networking \
        --disable-component-update --disable-sync --disable-quic --user-data-dir="$WORK/profile-$1" \
        "${@:2}" 2>>"$WORK/chromium.log"
}

browser page --dump-dom "$BASE/" >"$WORK/page.html"
browser json --dump-dom "$BASE/api/stats.json" >"$WORK/json.html"
browser shot --window-size=1440,2400 --hide-scrollbars --screenshot="$BIN/dashboard_screenshot.png" "$BASE/" \
    >/dev/null

"$PYTHON" - "$WORK/page.html" "$WORK/json.html" <<'PY' || failures=$((failures + 1))
import html, json, re, sys
from html.parser import HTMLParser

page = open(sys.argv[1], encoding="utf-8").read()
problems = []

class Dom(HTMLParser):
    def __init__(self):
        super().__init__()
        self.stack, self.cards, self.svgs, self.polylines, self.tables, self.cells = [], [], 0, 0, 0, []
        self.text_of = None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = a.get("class", "")
        if tag == "svg" and cls == "chart": self.svgs += 1
        if tag == "polyline": self.polylines += 1
        if tag == "table" and cls == "mrtg": self.tables += 1
        if cls in ("card-value", "card-label"): self.text_of = [cls, ""]
        if tag == "td": self.cells.append("")
        self.stack.append(tag)
    def handle_endtag(self, tag):
        if self.text_of and tag == "div":
            self.cards.append(tuple(self.text_of)); self.text_of = None
    def handle_data(self, data):
        if self.text_of: self.text_of[1] += data
        if self.stack and self.stack[-1] == "td" and self.cells: self.cells[-1] += data

d = Dom(); d.feed(page)
values = [t for c, t in d.cards if c == "card-value"]
labels = [t for c, t in d.cards if c == "card-label"]
if labels != ["uptime", "down", "up", "connections", "reconnects", "handshake failures"]:
    problems.append(f"card labels {labels}")
if len(values) == 6:
    if not re.fullmatch(r"3d 01:0\d:\d\d", values[0]): problems.append(f"uptime card {values[0]}")
    for v in values[1:3]:
        if not re.fullmatch(r"\d+\.\d\d (KiB|MiB|GiB)", v): problems.append(f"byte card {v}")
    m = re.fullmatch(r"(\d+) active / (\d+) total", values[3])
    if not m or int(m.group(2)) == 0: problems.append(f"connections card {values[3]}")
    if not values[4].isdigit() or int(values[4]) == 0: problems.append(f"reconnects card {values[4]}")
    if not values[5].isdigit() or int(values[5]) == 0: problems.append(f"failures card {values[5]}")
if d.svgs != 8: problems.append(f"{d.svgs} charts")
if d.polylines < 7: problems.append(f"{d.polylines} drawn series")
if d.tables != 2: problems.append(f"{d.tables} throughput tables")
if not any(c.endswith("Mbps") or c.endswith("Kbps") for c in d.cells): problems.append(f"table cells {d.cells[:8]}")
if "no data in window yet" in page: problems.append("a chart without data")
if "HKT" not in page: problems.append("no generated time")

raw = open(sys.argv[2], encoding="utf-8").read()
m = re.search(r"<pre[^>]*>(.*?)</pre>", raw, re.S)
try:
    doc = json.loads(html.unescape(m.group(1)))
    if list(doc) != ["bucket_secs", "buckets", "counters", "uptime_secs"]: problems.append(f"json keys {list(doc)}")
    if doc["bucket_secs"] != 5 or len(doc["buckets"]) < 300: problems.append("json buckets")
    if doc["counters"]["bytes_down"] == 0: problems.append("json counters")
except Exception as e:
    problems.append(f"json document: {e}")

for p in problems: print("FAIL:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY

[ -s "$BIN/dashboard_screenshot.png" ] || fail "no screenshot"
if [ "$failures" -ne 0 ]; then
    tail -20 "$WORK/chromium.log" >&2
    exit 1
fi
echo "dashboard page and JSON rendered in Chromium; screenshot $BIN/dashboard_screenshot.png"
