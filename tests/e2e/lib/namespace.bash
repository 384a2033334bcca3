# Helpers sourced by the end-to-end scripts.

# netns_command: sets NS to the command that runs a program in a fresh network namespace
# (unshare -n, or -rn for a user who isn't root); false when neither is allowed.
netns_command() {
    if unshare -n true 2>/dev/null; then NS=(unshare -n)
    elif unshare -rn true 2>/dev/null; then NS=(unshare -rn)
    else return 1; fi
}

source "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/lib/test_pki.bash"

# inner_prelude: first thing inside the namespace: loopback up, a `pids` list of started
# programs killed on exit, a `failures` count that `fail` adds to.
inner_prelude() {
    ip link set lo up
    failures=0
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
}
fail() { echo "FAIL${FAIL_TAG:+ [$FAIL_TAG]}: $*" >&2; failures=$((failures + 1)); }
