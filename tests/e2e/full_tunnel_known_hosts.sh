#!/usr/bin/env bash
# The known-hosts file of a full-tunnel run, which is elevated, where a stranger (uid 65534) can
# write: nolt starts in a folder open to everybody, where the file is by default, end to end
# between two network namespaces joined by a veth pair.
# - a FIFO at the file's name never holds the start: each attempt ends at once naming it, the
#   run gives up with that error, and Ctrl+C during an attempt's back-off ends it cleanly;
# - a link to /dev/zero at the name ends the start at once, naming the link, before anything
#   is read through it;
# - a file beyond the stranger's link to a root-only folder ends the start naming the link,
#   and nothing is made in that folder;
# - with the folder plain, the session comes up and the file is root's, a regular file there.
# Nothing leaves the machine.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib/netns.sh"
enter_tunnel_netns ip openssl "$PYTHON" nsenter unshare setpriv pgrep stat sha256sum -- "$@"

source "$HERE/lib/stranger.bash"

full_tunnel_workspace
export NOLT_TUN_RETRY_SCALE=0.01
full_tunnel_stack

# Where users may write, as their profiles are on Windows; nolt starts here.
SHARED="$WORK/shared"
mkdir -m 1777 "$SHARED"
# The data folder is root's: only the known-hosts file is the stranger's business here.
sed -i "s|^data_dir = .*|data_dir = \"$WORK/nolt-data\"|" client.toml
grep -qxF "data_dir = \"$WORK/nolt-data\"" client.toml || { echo "FAIL: no data_dir line in client.toml" >&2; exit 1; }
grep -qxF 'known_hosts_file = "known_hosts.json"' client.toml ||
    { echo "FAIL: client.toml does not keep the known hosts in the folder nolt starts in" >&2; exit 1; }

# start_in LOG [CONFIG]: nolt started in SHARED, in the background; its pid in NOLT_PID.
start_in() {
    env -C "$SHARED" "$NOLT" --config "$WORK/${2:-client.toml}" >>"$1" 2>&1 &
    NOLT_PID=$!
    pids+=("$NOLT_PID")
}
ended() { ! kill -0 "$NOLT_PID" 2>/dev/null; }
# ends_by_itself LOG: the start ends without help; its exit code.
ends_by_itself() {
    wait_until -l "$1" "the start with $1 never ended" ended || { kill -9 "$NOLT_PID"; wait "$NOLT_PID"; return 99; }
    wait "$NOLT_PID"
}
no_filters() { [ "$("$PROBE" count 2>&1)" = 0 ] || fail "filters left ($1): $("$PROBE" count 2>&1)"; }
fingerprint() { (cd "$1" && find . -printf '%P %y %u %m %s %T@ %l\n' | sort && find . -type f -exec sha256sum {} + | sort); }
REFUSED="is a symbolic link or junction, which a full-tunnel run never follows: it runs elevated, and a link there could lead its files anywhere"
PIPE_ERROR='Failed to read known hosts file: "known_hosts.json": it is a pipe, not a regular file'

# --- 1. A FIFO: every attempt ends at once naming it, and the run gives up with that error.
FAIL_TAG=fifo
stranger mkfifo -m 666 "$SHARED/known_hosts.json"
start_in fifo.log
ends_by_itself fifo.log
rc=$?
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
[[ "$(error_of fifo.log)" == "Error: Failed to connect after 10 attempts: "*"$PIPE_ERROR"* ]] ||
    fail "the error: $(error_of fifo.log)"
[ "$(grep -cF "$PIPE_ERROR" fifo.log)" -ge 10 ] || fail "not every attempt named the FIFO: $(grep -F ERROR fifo.log | head -3)"
[ -p "$SHARED/known_hosts.json" ] || fail "the FIFO was replaced: $(ls -l "$SHARED/known_hosts.json")"
no_filters fifo

# The same, stopped with Ctrl+C once the first attempt has met the FIFO: the run ends at once.
FAIL_TAG="fifo, Ctrl+C"
export NOLT_TUN_RETRY_SCALE=1
start_in fifo-stop.log
met_fifo() { grep -qF "$PIPE_ERROR" fifo-stop.log; }
wait_until -p "$NOLT_PID" -l fifo-stop.log "no attempt met the FIFO" met_fifo || exit 1
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C after meeting the FIFO"
rc=$?
[ "$rc" = 0 ] || fail "exit code $rc after Ctrl+C, expected 0"
grep -qF "TUN mode shutdown complete" fifo-stop.log || fail "no clean shutdown: $(tail -3 fifo-stop.log)"
no_filters "fifo, Ctrl+C"
export NOLT_TUN_RETRY_SCALE=0.01
rm -f "$SHARED/known_hosts.json"

# --- 2. A link to /dev/zero: the start ends at once, naming it, before its pid file.
FAIL_TAG="link to /dev/zero"
stranger ln -s /dev/zero "$SHARED/known_hosts.json"
start_in zero.log
ends_by_itself zero.log
rc=$?
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
[ "$(error_of zero.log)" = "Error: Failed to read known hosts file: \"known_hosts.json\" Caused by: known_hosts.json $REFUSED " ] ||
    fail "the error: $(error_of zero.log)"
for text in "Saved PID" "Connecting VPN tunnel"; do
    grep -qF "$text" zero.log && fail "the start went on to '$text'"
done
rm -f "$SHARED/known_hosts.json"

# --- 3. The file beyond the stranger's link to a root-only folder: the start ends naming the
# link, and nothing is made there.
FAIL_TAG="beyond a link"
mkdir -m 700 "$WORK/rootonly"
printf 'root only' >"$WORK/rootonly/keep"
rootonly_then=$(fingerprint "$WORK/rootonly")
stranger ln -s "$WORK/rootonly" "$SHARED/kh"
sed "s|^known_hosts_file = .*|known_hosts_file = \"$SHARED/kh/known_hosts.json\"|" client.toml >beyond.toml
start_in beyond.log beyond.toml
ends_by_itself beyond.log
rc=$?
[ "$rc" = 1 ] || fail "exit code $rc, expected 1"
[ "$(error_of beyond.log)" = "Error: Failed to read known hosts file: \"$SHARED/kh/known_hosts.json\" Caused by: $SHARED/kh $REFUSED " ] ||
    fail "the error: $(error_of beyond.log)"
[ "$(fingerprint "$WORK/rootonly")" = "$rootonly_then" ] ||
    fail "the root-only folder changed: $(diff <(echo "$rootonly_then") <(fingerprint "$WORK/rootonly"))"

# --- 4. The folder as it should be: the session comes up, and the file is root's own.
FAIL_TAG=plain
start_in plain.log
wait_until -p "$NOLT_PID" -l plain.log "the session never came up" session_up plain.log || exit 1
[ -f "$SHARED/known_hosts.json" ] && [ ! -L "$SHARED/known_hosts.json" ] &&
    [ "$(stat -c %u "$SHARED/known_hosts.json")" = 0 ] || fail "the known hosts file: $(ls -l "$SHARED/known_hosts.json" 2>&1)"
grep -qF '"servers"' "$SHARED/known_hosts.json" || fail "no pin saved: $(cat "$SHARED/known_hosts.json")"
stop_run "$NOLT_PID" INT "nolt did not stop at Ctrl+C"
rc=$?
[ "$rc" = 0 ] || fail "exit code $rc after Ctrl+C"
no_filters plain
FAIL_TAG=

finish full_tunnel_known_hosts
