#!/usr/bin/env bash
# nolt.exe, the Windows build, under Wine with data_dir in the forms Windows gives beside a
# drive path: a UNC path (\\server\share\...), \\?\C:\... and \\?\UNC\server\share\..., in
# proxy mode (the pid file while it runs, the statistics at its end) and in the full tunnel
# (which writes its pid file before Wine stops it at the library check). Each folder is made
# where its path names it, and nothing on the current drive. A device path ends the start
# with an error that names it. Wine finds \\nolt-srv\share in the prefix's
# dosdevices/unc/nolt-srv/share folder: the test has a prefix of its own. Everything runs
# inside a fresh network namespace with only loopback up.
# Skipped (77) when there is no Windows build, no Wine, a tool is missing or no namespace
# may be made.
set -uo pipefail

BIN="${NOLT_BIN_DIR:?NOLT_BIN_DIR must name the build folder}"
E2E_DIR=$(cd "$(dirname "$0")" && pwd)
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
wine_fixed_layout "$0" "$@"
wine_test_ready nolt.exe -- openssl timeout "$PYTHON"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

cat >"$WORK/inner.sh" <<'INNER'
source "$E2E_DIR/lib/namespace.bash"
source "$E2E_DIR/lib/wine.bash"
inner_prelude

# A prefix of this test's own: its dosdevices folder gains the share.
wine_own_server "$WIN_BIN/wine-e2e-data-dir"
wine_stop_at_exit
DRIVE_C="$WINEPREFIX/drive_c"

make_test_pki || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }
"$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "FAIL: keygen" >&2; exit 1; }
start_testserver || exit 1
wine_trust_ca ca.pem || { echo "FAIL: the test CA could not be trusted" >&2; exit 1; }

# configure NAME EXAMPLE DATA_DIR: a folder NAME with examples/EXAMPLE for this fixture's
# server and keys, no public nameservers, and data_dir DATA_DIR (a TOML literal string:
# backslashes as they are).
configure() {
    mkdir -p "$1"
    "$PYTHON" "$E2E_DIR/lib/example_config.py" "$2" "$1/client.toml" --server "127.0.0.1:$(cat port)" \
        'identity_key_file="../identity.key"' 'prekey_bundle="../srv/bundle.json"' "network.dns_servers=[]" \
        "dns_proxy.nameservers=[]" --variant "data_dir='$3'" ||
        { echo "FAIL: $1: no configuration from examples/$2" >&2; exit 1; }
}
# run_to_end NAME EXAMPLE DATA_DIR: nolt.exe in NAME to its end (at most 120 s); sets RC, and
# LOG to what it wrote (carriage returns dropped).
run_to_end() {
    configure "$@"
    (cd "$1" && NO_COLOR=1 timeout -k 5 120 "$SRC_DIR/scripts/wine-run" "$WINEPREFIX" "$WIN_BIN/nolt.exe" -v \
        --config client.toml >nolt.log 2>&1)
    RC=$?
    LOG=$(tr -d '\r' <"$1/nolt.log")
}

# Where a walk that knew no UNC or \\?\ root put its folders: on the current drive, Z: (the
# Linux root), or in C:. What stood there before the runs is left out of the check.
STRAYS=(/nolt-srv /pipe /UNC '/?' /nolt-data "$DRIVE_C/nolt-srv" "$DRIVE_C/UNC" "$DRIVE_C/?")
before=()
for stray in "${STRAYS[@]}"; do [ -e "$stray" ] && before+=("$stray"); done

# The first start makes the prefix; the share is then a folder in it.
run_to_end device socks5-multiplex.toml '\\.\pipe\nolt-data'
SHARE="$WINEPREFIX/dosdevices/unc/nolt-srv/share"
# What an earlier run made goes: each folder must be made by this one.
rm -rf "$SHARE" "$DRIVE_C"/nolt-*-drive
mkdir -p "$SHARE"

# --- a device path: refused at once, naming it ------------------------------------------
[ "$RC" -eq 1 ] || fail "device: exit code $RC, not 1"
[[ "$LOG" == *'Error: Failed to create the data directory \\.\pipe\nolt-data'* ]] ||
    fail "device: no error for the data directory: $LOG"
[[ "$LOG" == *'a device path (\\.\...) is a form of path not supported'* ]] ||
    fail "device: the error does not name the form: $LOG"

# --- proxy mode: the pid file while it runs, the statistics at its end --------------------
# proxy NAME DATA_DIR FOLDER: nolt.exe's SOCKS5 proxy with DATA_DIR, whose files must show
# in FOLDER (a Linux path).
proxy() {
    local name=$1 data_dir=$2 folder=$3 rc
    configure "$name" socks5-multiplex.toml "$data_dir"
    (cd "$name" && NO_COLOR=1 exec "$WINELOADER" "$WIN_BIN/nolt.exe" -v --config client.toml >nolt.log 2>&1) &
    local pid=$!
    pids+=("$pid")
    if ! wait_until -p "$pid" -l "$name/nolt.log" "$name: no pid file in $folder" test -s "$folder/nolt.pid"; then
        stop_run "$pid" KILL "$name: nolt.exe outlived SIGKILL"
        return
    fi
    [ "$(cat "$folder/nolt.pid")" -gt 0 ] 2>/dev/null || fail "$name: the pid file holds '$(cat "$folder/nolt.pid")'"
    grep -qF "Saved PID to $data_dir\\nolt.pid" "$name/nolt.log" || fail "$name: no 'Saved PID to $data_dir\\nolt.pid'"
    stop_run "$pid" INT "$name: nolt.exe still runs 30 s after Ctrl+C"
    rc=$?
    [ "$rc" -eq 0 ] || fail "$name: exit code $rc after Ctrl+C"
    [ ! -e "$folder/nolt.pid" ] || fail "$name: the pid file is left behind"
    [ -s "$folder/nolt_stats.json" ] || fail "$name: no statistics in $folder"
}
proxy proxy-unc '\\nolt-srv\share\proxy-unc' "$SHARE/proxy-unc"
proxy proxy-drive '\\?\C:\nolt-proxy-drive' "$DRIVE_C/nolt-proxy-drive"
proxy proxy-verbatim-unc '\\?\UNC\nolt-srv\share\proxy-verbatim-unc' "$SHARE/proxy-verbatim-unc"

# --- the full tunnel: the pid file is written, then Wine stops it at the library check ---
# tunnel NAME DATA_DIR FOLDER: as proxy, in the full tunnel; the folder (two levels: the walk
# makes what is missing) must be made in FOLDER, and the pid file gone at the end.
tunnel() {
    local name=$1 data_dir=$2 folder=$3
    run_to_end "$name" full-tunnel.toml "$data_dir"
    [ "$RC" -eq 1 ] || fail "$name: exit code $RC, not 1"
    [[ "$LOG" == *"Saved PID to $data_dir\\nolt.pid"* ]] || fail "$name: no 'Saved PID to $data_dir\\nolt.pid'"
    [[ "$LOG" == *"Error: Z:"*" is owned by untrusted principal S-1-5-21-"* ]] ||
        fail "$name: it did not go on to the library check: $(tail -n 5 <<<"$LOG")"
    [ -d "$folder" ] || fail "$name: $folder was not made"
    [ ! -e "$folder/nolt.pid" ] || fail "$name: the pid file is left behind"
}
tunnel tunnel-unc '\\nolt-srv\share\tunnel-unc\data' "$SHARE/tunnel-unc/data"
tunnel tunnel-drive '\\?\C:\nolt-tunnel-drive\data' "$DRIVE_C/nolt-tunnel-drive/data"
tunnel tunnel-verbatim-unc '\\?\UNC\nolt-srv\share\tunnel-verbatim-unc\data' "$SHARE/tunnel-verbatim-unc/data"

# --- nothing anywhere else: not on the current drive (Z:, the Linux root), not in C: -----
[ "$(ls "$SHARE" | LC_ALL=C sort | tr '\n' ' ')" = \
    "proxy-unc proxy-verbatim-unc tunnel-unc tunnel-verbatim-unc " ] || fail "the share holds: $(ls "$SHARE")"
for stray in "${STRAYS[@]}"; do
    [ ! -e "$stray" ] || [[ " ${before[*]} " == *" $stray "* ]] || fail "a folder was made at $stray"
done
found=$(find "$WORK" \( -name nolt-srv -o -name share -o -name UNC -o -name '?' -o -name pipe -o -name nolt-data \
    -o -name 'nolt-*-drive' \) -print)
[ -z "$found" ] || fail "made beside the runs: $found"

if [ "$failures" -ne 0 ]; then
    for f in */nolt.log; do echo "--- $f" >&2; tail -n 20 "$f" >&2; done
fi
exit "$failures"
INNER
wine_run_inner wine_data_dir
