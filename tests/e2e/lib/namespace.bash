# Helpers sourced by the end-to-end scripts.

# netns_command: sets NS to the command that runs a program in a fresh network namespace
# (unshare -n, or -rn for a user who isn't root); false when neither is allowed.
netns_command() {
    if unshare -n true 2>/dev/null; then NS=(unshare -n)
    elif unshare -rn true 2>/dev/null; then NS=(unshare -rn)
    else return 1; fi
}

# make_test_pki [SAN] [CN]: in the current folder, a certificate authority (ca.pem) and a
# server certificate (server.pem, server.key) signed by it, for 127.0.0.1 and localhost
# unless a subjectAltName and common name are given.
make_test_pki() {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
        -subj /CN=nolt-test-ca -addext basicConstraints=critical,CA:TRUE 2>/dev/null || return 1
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr \
        -subj "/CN=${2:-localhost}" 2>/dev/null || return 1
    printf 'subjectAltName=%s\n' "${1:-IP:127.0.0.1,DNS:localhost}" >ext.cnf
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
        -extfile ext.cnf 2>/dev/null
}

# inner_prelude: first thing inside the namespace: loopback up, a `pids` list of started
# programs killed on exit, a `failures` count that `fail` adds to.
inner_prelude() {
    ip link set lo up
    failures=0
    pids=()
    trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done' EXIT
}
fail() { echo "FAIL${FAIL_TAG:+ [$FAIL_TAG]}: $*" >&2; failures=$((failures + 1)); }
