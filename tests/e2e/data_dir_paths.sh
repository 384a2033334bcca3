#!/usr/bin/env bash
# What a data_dir path can do to the log and to the disk, in proxy mode:
# - a line feed in data_dir, from the configuration or from XDG_CONFIG_HOME for the default,
#   reaches the log escaped: "Saved PID to" names the pid file on one line, no line is forged,
#   and the pid file is written where the name says;
# - a NUL in data_dir (TOML "\u0000") is an error at load naming the key, the run never
#   starts, and nothing is written at the path the NUL would have cut it to.
# Everything runs inside a fresh network namespace with only loopback up, the client's public
# nameserver lists emptied.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
need_tools openssl
netns_command || { echo "SKIP: cannot create a network namespace (unshare -n or -rn)" >&2; exit 77; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
client_fixture
start_testserver || exit 1
mkdir data
FORGED="2026-01-01T00:00:00Z ERROR forged"

# config_with NAME DATA_DIR_LINE...: NAME.toml, the fixture's configuration with data_dir's line replaced
# by the given lines (none: no data_dir, the default), written as given: TOML escapes stay.
config_with() {
    local file=$1
    shift
    write_client_toml base.toml
    { printf '%s\n' "$@"; grep -v '^data_dir = ' base.toml; } >"$file.toml"
}

# up_and_stopped NAME DATA_DIR SHOWN [VAR=VALUE...]: nolt with NAME.toml (and the VARs in its
# environment) comes up with its pid file in DATA_DIR, its log (NAME.log) names the file as
# SHOWN on one line and forges no line, and Ctrl+C ends the run with exit code 0 and the pid
# file gone.
up_and_stopped() {
    local name=$1 data=$2 shown=$3
    shift 3
    local log="$name.log"
    env "$@" SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config "$name.toml" >"$log" 2>&1 &
    local pid=$!
    pids+=("$pid")
    wait_listening -p "$pid" -l "$log" "nolt ($name)" 127.0.0.1:1080 || { failures=$((failures + 1)); return; }
    wait_until -p "$pid" -l "$log" "$name: no pid file in the data directory" test -s "$data/nolt.pid" ||
        failures=$((failures + 1))
    local saved
    saved=$(grep -F "Saved PID to " "$log")
    [ "$(grep -c . <<<"$saved")" = 1 ] && [[ "$saved" == *"Saved PID to $shown" ]] ||
        fail "$name: not one line 'Saved PID to $shown': $saved"
    grep -qF "$FORGED" <(grep -vF "Saved PID to " "$log") && fail "$name: a log line was forged"
    stop_run "$pid" INT "$name: nolt still runs 30 s after Ctrl+C"
    local rc=$?
    [ "$rc" -eq 0 ] || fail "$name: exit code $rc, expected 0"
    [ ! -e "$data/nolt.pid" ] || fail "$name: the pid file is left behind"
}

# --- 1. A line feed in data_dir, from the configuration.
FAIL_TAG="configured"
config_with lf 'data_dir = "'"$WORK"'/d\n'"$FORGED"'"'
up_and_stopped lf "$WORK/d"$'\n'"$FORGED" "$WORK/d\\x0a$FORGED/nolt.pid"

# --- 2. The same through XDG_CONFIG_HOME, for the default data_dir.
FAIL_TAG="XDG_CONFIG_HOME"
config_with default
up_and_stopped default "$WORK/x"$'\n'"$FORGED/nolt" "$WORK/x\\x0a$FORGED/nolt/nolt.pid" \
    XDG_CONFIG_HOME="$WORK/x"$'\n'"$FORGED"

# --- 3. A NUL in data_dir: refused at load, nothing written at the cut path.
FAIL_TAG="NUL"
config_with nul 'data_dir = "'"$WORK"'/cut\u0000/tail"'
: >nul.log
before=$(ls -A "$WORK")
SSL_CERT_FILE="$WORK/ca.pem" NO_COLOR=1 "$BIN/nolt" --config nul.toml >nul.log 2>&1
rc=$?
[ "$rc" -eq 1 ] || fail "exit code $rc, expected 1"
grep -qF 'Error: `data_dir` is no path the system can take: string "'"$WORK"'/cut\0/tail" holds a NUL character at line 1 column 12' nul.log ||
    fail "the error: $(grep -A3 '^Error' nul.log)"
[ ! -e "$WORK/cut" ] || fail "something was made at the cut path: $(ls -la "$WORK/cut")"
grep -qF "Saved PID" nul.log && fail "the run went on to write its pid file"
[ "$(ls -A "$WORK")" = "$before" ] || fail "the work folder changed: $(diff <(echo "$before") <(ls -A "$WORK"))"

if [ "$failures" -gt 0 ]; then
    for f in *.log; do echo "--- $f"; grep -E "WARN|ERROR|^Error" "$f" | tail -8; done
    exit 1
fi
exit 0
INNER

run_inner data_dir_paths
