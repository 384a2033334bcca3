# Helpers sourced by the end-to-end scripts.

# netns_command: sets NS to the command that runs a program in a fresh network namespace
# (unshare -n, or -rn for a user who isn't root); false when neither is allowed.
netns_command() {
    if unshare -n true 2>/dev/null; then NS=(unshare -n)
    elif unshare -rn true 2>/dev/null; then NS=(unshare -rn)
    else return 1; fi
}

source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/test_pki.bash"
source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/servers.bash"

# big_blob_mb: the size in MB of the large blobs the proxy tests fetch and compare by hash:
# 20 in an optimised build; 4 under the sanitizers, whose programs move data several times
# slower (20 MB fetches ran past a minute on two busy cores). Either spans many flow windows.
big_blob_mb() {
    if grep -q '^NOLT_SANITIZE:BOOL=ON' "${NOLT_BIN_DIR:-$BIN}/CMakeCache.txt" 2>/dev/null; then echo 4; else echo 20; fi
}
# fetch_limit BYTES: seconds curl may take for a fetch of that size through a proxy and the
# tunnel, at 20 s plus 10 s a MB (100 KB/s): a fetch that slow has stalled, not been slowed
# by a busy machine.
fetch_limit() { echo $((20 + 10 * ($1 + 1048575) / 1048576)); }

# need_tools TOOL...: skips the test (77) naming the first tool that is not installed.
need_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed" >&2; exit 77; }
    done
}

# raise_open_files N: lets this shell and its children open N descriptors; skips the test
# (77) where the hard limit is lower or cannot be raised to it.
raise_open_files() {
    local hard
    hard=$(ulimit -Hn)
    [ "$hard" = unlimited ] || [ "$hard" -ge "$1" ] || { echo "SKIP: ulimit -Hn $hard is below $1" >&2; exit 77; }
    ulimit -n "$1" || { echo "SKIP: cannot raise ulimit -n to $1" >&2; exit 77; }
}

# enter_own_netns: runs the calling script again inside a network namespace of its own with
# loopback up, once; skips the test (77) where no namespace may be made.
enter_own_netns() {
    [ -n "${NOLT_IN_NETNS:-}" ] && return 0
    netns_command || { echo "SKIP: cannot create a network namespace" >&2; exit 77; }
    export NOLT_IN_NETNS=1
    exec "${NS[@]}" bash -c 'ip link set lo up && exec bash "$0"' "$0"
}

# own_workspace: a scratch folder WORK, made the current one and removed at exit, after
# the programs on `pids` are stopped.
own_workspace() {
    WORK=$(mktemp -d)
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; rm -rf "$WORK"' EXIT
    cd "$WORK" || exit 1
}

# inner_prelude: first thing inside the namespace: the shell's options, the scratch folder
# WORK as the current one, loopback up, a `pids` list of started programs killed on exit,
# a `failures` count that `fail` adds to.
inner_prelude() {
    set -uo pipefail
    cd "$WORK" || exit 1
    ip link set lo up
    failures=0
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
}
fail() { echo "FAIL${FAIL_TAG:+ [$FAIL_TAG]}: $*" >&2; failures=$((failures + 1)); }
# show_failure_lines LOG: after a failed check, what the client's log says went wrong: its
# warnings and errors, and the INFO lines that give a proxied request's end (a 502's reason,
# a SOCKS5 connection's error), the first 30 of them, on standard error.
show_failure_lines() {
    echo "--- $1 (warnings, errors and failed requests, first 30)" >&2
    grep -E "^[^ ]+ +(WARN|ERROR) |HTTP 502 Bad Gateway for |SOCKS5 connection error from " "$1" | head -30 >&2
}

# client_fixture: inner_prelude, then client_keys.
client_fixture() {
    inner_prelude
    client_keys
}

# run_inner NAME [VAR=VALUE...]: $WORK/inner.sh in the network namespace (NS), with BIN, WORK,
# E2E_DIR and the VARs in its environment; says NAME's checks passed when it succeeds, and
# returns its status.
run_inner() {
    local name=$1 rc
    shift
    env BIN="$BIN" WORK="$WORK" E2E_DIR="$E2E_DIR" "$@" "${NS[@]}" bash "$WORK/inner.sh"
    rc=$?
    [ "$rc" -eq 0 ] && echo "$name: all checks passed"
    return "$rc"
}

# start_testserver [OPTION...]: nolt-testserver with the fixture's certificate and key, its state
# in srv/ and the OPTIONs, on pids, waited for until it takes connections (its port in ./port,
# its log in server.log); false when it never does.
start_testserver() {
    "$BIN/nolt-testserver" --cert server.pem --key server.key --state-dir srv --port-file port "$@" >server.log 2>&1 &
    pids+=($!)
    wait_port_file -p $! -l server.log nolt-testserver port 127.0.0.1
}

# client_keys [NAME...]: the test certificates (make_test_pki, for NAMEs when given) and a
# client identity key, identity.key, in the current folder; a failure ends the script.
client_keys() {
    make_test_pki "$@" || { echo "FAIL: openssl could not make the test certificates" >&2; exit 1; }
    "$BIN/nolt" keygen --output identity.key >/dev/null 2>&1 || { echo "FAIL: keygen" >&2; exit 1; }
}

# write_client_toml FILE [LINE...]: a client configuration for this fixture: the test server
# whose port is in ./port, identity.key and the server's bundle in srv/, data and known hosts
# in data/ (all under WORK), SOCKS5 on 127.0.0.1:1080 and no public nameservers; the LINEs
# (further sections) follow as given.
write_client_toml() {
    local file=$1
    shift
    cat >"$file" <<TOML
server_address = "wss://127.0.0.1:$(cat port)/relay"
identity_key_file = "$WORK/identity.key"
prekey_bundle = "$WORK/srv/bundle.json"
data_dir = "$WORK/data"
[server_identity]
known_hosts_file = "$WORK/data/known_hosts.json"
[socks5]
listen_address = "127.0.0.1:1080"
[network]
dns_servers = []
[dns_proxy]
nameservers = []
TOML
    [ $# -eq 0 ] || printf '%s\n' "$@" >>"$file"
}

# stop_run PID SIGNAL MESSAGE [TARGET]: sends SIGNAL to TARGET (PID unless given: a process
# PID runs, such as a tracer's) and waits for PID, a child of this shell, to end; one still
# running 30 s later fails with MESSAGE and TARGET is killed. Returns PID's exit code.
stop_run() {
    local pid=$1 target=${4:-$1}
    kill -s "$2" "$target"
    for _ in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        fail "$3"
        kill -9 "$target"
    fi
    wait "$pid"
}
