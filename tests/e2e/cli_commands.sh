#!/usr/bin/env bash
# The `nolt` command line as a user meets it: exit codes, help and version, option
# placement, --disconnect, keygen/pubkey files and the status report.
# Every run of the client happens inside a fresh network namespace with only a
# loopback device, so nothing it does can reach a public resolver.
set -uo pipefail

NOLT="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}/nolt"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
failures=0

# A user who isn't root gets the namespace inside a user namespace of their own.
source "$E2E_DIR/lib/namespace.bash"
if ! netns_command; then
    echo "FAIL: cannot create a network namespace (unshare -n or -rn) to run the client in" >&2
    exit 1
fi

# run ARGS...: runs nolt in the namespace; sets RC, OUT, ERR.
run() {
    NO_COLOR=1 "${NS[@]}" "$NOLT" "$@" >"$WORK/.out" 2>"$WORK/.err"
    RC=$?
    OUT=$(cat "$WORK/.out")
    ERR=$(cat "$WORK/.err")
}
fail() {
    echo "FAIL: $*" >&2
    echo "  stdout: $OUT" >&2
    echo "  stderr: $ERR" >&2
    failures=$((failures + 1))
}
expect_rc() { [ "$RC" -eq "$1" ] || fail "nolt $2: exit code $RC, expected $1"; }
contains() { [[ "$1" == *"$2"* ]]; }
# The error lines of standard error, without the log lines that come before them.
errors() { grep -v '^[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]T' <<<"$ERR"; }

# --- help and version: standard output, exit code 0 --------------------------------------
for args in "--version" "-V"; do
    run $args
    expect_rc 0 "$args"
    [ "$OUT" = "nolt 1.4.0" ] || fail "$args printed '$OUT'"
    [ -z "$ERR" ] || fail "$args wrote to standard error"
done
for args in "--help" "-h" "help"; do
    run $args
    expect_rc 0 "$args"
    for text in "N-OLT Client - A stealth VPN with Double Ratchet encryption" "Configuration file" \
        "keygen" "Generate new identity key" "pubkey" "status" "Show VPN status" "--disconnect"; do
        contains "$OUT" "$text" || fail "$args: help lacks '$text'"
    done
    [ -z "$ERR" ] || fail "$args wrote to standard error"
done
run help pubkey
expect_rc 0 "help pubkey"
contains "$OUT" "Input identity key file" || fail "help pubkey lacks the --key text"

# --- usage errors: standard error, exit code 2, nothing else happens ----------------------
while IFS= read -r line; do
    # shellcheck disable=SC2086
    run $line
    expect_rc 2 "$line"
    [ -z "$OUT" ] || fail "$line: usage error wrote to standard output"
    contains "$ERR" "Usage: nolt" || fail "$line: no usage line"
done <<'CASES'
status -v
--server a --server b
-c a.toml -c b.toml
pubkey
pubkey -k a -k b
status -e -1
status -e x
frobnicate
--no-such-option
keygen --output
CASES
[ ! -e identity.key ] || fail "a usage error wrote a key"

# --- --disconnect with keygen: only the disconnect (no service here) runs -----------------
printf 'this is [ not toml' >client.toml
export NOLT_PIPE_DIR="$WORK/no-service"
run --disconnect keygen -o never.key
expect_rc 1 "--disconnect keygen"
contains "$ERR" "cannot reach nolt-service" || fail "--disconnect without a service: $ERR"
[ ! -e never.key ] || fail "--disconnect keygen wrote a key"
contains "$ERR" "Error: " || fail "--disconnect: no error chain"
contains "$OUT$ERR" "Loading configuration" && fail "--disconnect read the configuration"

# --- a configuration that does not load stops every subcommand ----------------------------
run status
expect_rc 1 "status with a broken client.toml"
contains "$OUT" "Client Status" && fail "status printed a report despite a broken configuration"
contains "$ERR" "Error: " || fail "broken configuration: no error chain"
run keygen -o k.key
expect_rc 1 "keygen with a broken client.toml"
[ ! -e k.key ] || fail "keygen ran despite a broken configuration"
rm client.toml && mkdir client.toml
run keygen
expect_rc 1 "keygen with a folder named client.toml"
[ "$(errors | tr -s '\n ' ' ')" = "Error: Failed to read the configuration file client.toml Caused by: it is a folder, not a regular file " ] ||
    fail "folder client.toml: '$ERR'"
rmdir client.toml

# --- keygen: the identity file, byte for byte, owner-only ---------------------------------
run keygen
expect_rc 0 "keygen"
# Log lines go to standard error; standard output stays for what a command prints.
[ -z "$OUT" ] || fail "keygen wrote to standard output"
contains "$ERR" "No config file found, using defaults" || fail "keygen without client.toml: no defaults line"
contains "$ERR" "Generated identity key: identity.key" || fail "keygen: no INFO line"
[ "$(stat -c %s identity.key)" = 108 ] || fail "identity.key is $(stat -c %s identity.key) bytes"
[ "$(stat -c %a identity.key)" = 600 ] || fail "identity.key has mode $(stat -c %a identity.key)"
"$PYTHON" - identity.key <<'PY' || fail "identity.key does not hold a matching Ed25519 pair"
import base64, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization
data = open(sys.argv[1], "rb").read()
assert data.count(b"\n") == 3 and data.endswith(b"\n") and b"\r" not in data, data
header, public, seed = data.decode("ascii").split("\n")[:3]
assert header == "N-OLT-IDENTITY-v1", header
assert len(public) == 44 and len(seed) == 44 and public.endswith("=") and seed.endswith("=")
derived = Ed25519PrivateKey.from_private_bytes(base64.b64decode(seed, validate=True)).public_key()
raw = derived.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
assert base64.b64encode(raw).decode() == public, (public, raw)
PY
cp identity.key first.key
ln -s first.key link.key
run keygen -o link.key
expect_rc 0 "keygen over a link"
[ -L link.key ] && fail "keygen followed a link at its output path"
cmp -s first.key identity.key || fail "keygen over a link changed the link's target"
cmp -s link.key first.key && fail "two keygen runs gave the same key"
run keygen -o missing/dir/id.key
expect_rc 1 "keygen into a missing folder"
[ "$(errors)" = 'Error: Failed to write identity key file: "missing/dir/id.key"

Caused by:
    No such file or directory (os error 2)' ] || fail "keygen into a missing folder: '$ERR'"

# --- pubkey ---------------------------------------------------------------------------------
run pubkey -k identity.key
expect_rc 0 "pubkey"
expected="N-OLT-PUBLICKEY-v1
$(sed -n 2p identity.key)"
[ "$(cat public.key)" = "$expected" ] || fail "public.key holds '$(cat public.key)'"
[ "$(stat -c %s public.key)" = 64 ] || fail "public.key is $(stat -c %s public.key) bytes"
contains "$ERR" "Extracted public key to: public.key" || fail "pubkey: no INFO line"
[ -z "$OUT" ] || fail "pubkey wrote to standard output"
sed 's/$/\r/' identity.key >crlf.key
run pubkey --key crlf.key --output crlf.pub
expect_rc 0 "pubkey of a CRLF file"
cmp -s crlf.pub public.key || fail "pubkey kept a carriage return"
printf 'n-olt-identity-v1\na\nb\n' >lower.key
printf 'N-OLT-IDENTITY-v1\nonly-one-key-line\n' >short.key
for bad in lower.key short.key; do
    run pubkey -k "$bad" -o bad.pub
    expect_rc 1 "pubkey -k $bad"
    [ "$(errors)" = "Error: Invalid key file format: \"$bad\"" ] || fail "pubkey -k $bad: '$ERR'"
    [ ! -e bad.pub ] || fail "pubkey -k $bad wrote a file"
done

# --- status: the frame for a stopped and a running client ----------------------------------
mkdir data
cat >client.toml <<TOML
data_dir = "$WORK/data"
[dns_proxy]
nameservers = []
TOML
frame_stopped=$'╔══════════════════════════════════════════════════════════════╗
║                    N-OLT Client Status                      ║
╠══════════════════════════════════════════════════════════════╣
║  Status: Stopped                                             ║
╠══════════════════════════════════════════════════════════════╣
║  Historical Stats (0 entries)                               ║
╠══════════════════════════════════════════════════════════════╣
║  No historical data available                              ║
╚══════════════════════════════════════════════════════════════╝'
run status
expect_rc 0 "status"
# Standard output is the report alone; the log lines are on standard error.
[ "$OUT" = "$frame_stopped" ] || fail "status frame without a pid file"
contains "$ERR" "Loading configuration from client.toml" || fail "status: no log line on standard error"
run -v status
expect_rc 0 "-v status"

sleep 60 &
live=$!
printf '%s\r\n' "$live" >data/nolt.pid
run status
expect_rc 0 "status with a live pid"
kill "$live"
wait "$live" 2>/dev/null
pid_line="║  PID: $live$(printf '%49s' '')║"
contains "$OUT" 'Status: Running                                              ║' ||
    fail "live pid: not Running"
contains "$OUT" "$pid_line" || fail "live pid: no PID line '$pid_line'"
run status
expect_rc 0 "status with a dead pid"
[ "$OUT" = "$frame_stopped" ] || fail "status frame for a dead pid"
[ -e data/nolt.pid ] || fail "status removed the pid file"
# A history file makes the loader log a line; it goes to standard error, never into the frame.
rm data/nolt.pid
printf '{"entries":[],"max_size":10,"collection_interval_secs":60}' >data/nolt_stats.json
run status
expect_rc 0 "status with an empty history file"
[ "$OUT" = "$frame_stopped" ] || fail "status frame with an empty history file"
contains "$ERR" "Loaded 0 stats entries from $WORK/data/nolt_stats.json" || fail "status: no history log line"
rm data/nolt_stats.json

# --- colour: only on a terminal, and there only without NO_COLOR ---------------------------
# A file or a pipe gets none, whatever NO_COLOR says: neither the report nor the log lines.
env -u NO_COLOR "${NS[@]}" "$NOLT" status >"$WORK/.out" 2>"$WORK/.err"
[ "$(cat "$WORK/.out")" = "$frame_stopped" ] || fail "status without NO_COLOR into a file: not the plain frame"
grep -q $'\e' "$WORK/.err" && fail "status without NO_COLOR wrote colour into a file: $(cat -v "$WORK/.err")"
piped=$(env -u NO_COLOR "${NS[@]}" "$NOLT" status 2>&1)
contains "$piped" $'\e' && fail "status without NO_COLOR wrote colour into a pipe: $(cat -v <<<"$piped")"
# On a terminal (script gives the program one for both streams) the status word and the
# log's levels are coloured, unless NO_COLOR is set. Each stream is asked for itself: with
# the report sent to a file, only the log lines on the terminal are coloured.
on_terminal() { script -qec "$(printf '%q ' "${NS[@]}" "$NOLT" status) $*" /dev/null </dev/null; }
shown=$(unset NO_COLOR; on_terminal)
contains "$shown" $'Status: \e[31mStopped\e[0m' || fail "status on a terminal: no coloured status: $(cat -v <<<"$shown")"
contains "$shown" $'\e[32m INFO\e[0m' || fail "log on a terminal: no coloured level: $(cat -v <<<"$shown")"
shown=$(unset NO_COLOR; on_terminal ">$WORK/.out")
contains "$shown" $'\e[32m INFO\e[0m' || fail "log on a terminal, report in a file: no coloured level"
[ "$(cat "$WORK/.out")" = "$frame_stopped" ] || fail "report in a file from a terminal: $(cat -v "$WORK/.out")"
shown=$(NO_COLOR=1 on_terminal)
contains "$shown" "Status: Stopped" || fail "status on a terminal with NO_COLOR: no report: $(cat -v <<<"$shown")"
contains "$shown" $'\e' && fail "NO_COLOR=1 on a terminal still coloured: $(cat -v <<<"$shown")"

echo abc >data/nolt.pid
run status
expect_rc 1 "status with pid file 'abc'"
contains "$OUT" "Client Status" && fail "status printed a report for an unreadable pid"

# --- a start that cannot run: named at once, nothing written -------------------------------
rm data/nolt.pid
# (listen address, bundle line, the error expected)
while IFS='|' read -r listen bundle expected; do
    cat >client.toml <<TOML
data_dir = "$WORK/data"
$bundle
[socks5]
listen_address = "$listen"
[network]
dns_servers = []
[dns_proxy]
nameservers = []
TOML
    run
    expect_rc 1 "start with listen_address '$listen' and '$bundle'"
    [ "$(errors | head -1)" = "Error: $expected" ] || fail "start with listen_address '$listen': '$(errors)'"
    [ -z "$(ls -A data)" ] || fail "a start that never ran left $(ls -A data) in the data folder"
    run status
    [ "$OUT" = "$frame_stopped" ] || fail "status after a start that never ran"
done <<'CASES'
127.0.0.1||Invalid [socks5] listen_address "127.0.0.1"
127.0.0.1:1080||Prekey bundle file is required for the default server (set `prekey_bundle` in config)
127.0.0.1:1080|prekey_bundle = "absent.json"|Failed to read prekey bundle: "absent.json"
CASES

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "cli_commands: all checks passed"
