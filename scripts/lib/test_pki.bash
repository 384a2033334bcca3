# Sourced by the end-to-end scripts, the benchmarks and the demo.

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
