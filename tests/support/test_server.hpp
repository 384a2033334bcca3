#pragma once
// The real nolt-testserver as a child process on loopback, for the tests and the
// benchmarks: a throwaway CA and server certificate (127.0.0.1, localhost), a client
// identity key file, and the server started with them; it writes its port, its prekey
// bundle and (when asked) a record of what it saw into its state folder.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nolt::core {
class IdentityKeyPair;
}

namespace nolt::testing {

// A fresh folder under /tmp holding ca.pem, server.pem, server.key and identity.key;
// removed with the object.
class TestServerFiles {
public:
    TestServerFiles();
    ~TestServerFiles();
    TestServerFiles(const TestServerFiles&) = delete;
    TestServerFiles& operator=(const TestServerFiles&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path ca() const { return dir_ / "ca.pem"; }
    std::filesystem::path identity_key() const { return dir_ / "identity.key"; }
    // The client's X25519 identity key (base64), as the server lists allowed clients.
    const std::string& client_x25519() const { return client_x25519_; }
    // The client's identity key pair (the one identity.key holds).
    const std::shared_ptr<const core::IdentityKeyPair>& identity() const { return identity_; }
    // Makes this process's machine trust store the throwaway CA (SSL_CERT_FILE).
    void trust_ca() const;

    // One set for the whole test program, trusted (trust_ca) when first asked for. The
    // client loads the machine's trust anchors once per process, so every test of one
    // program that connects over TLS to a test server must use this one CA.
    static const TestServerFiles& shared();

private:
    std::filesystem::path dir_;
    std::string client_x25519_;
    std::shared_ptr<const core::IdentityKeyPair> identity_;
};

class TestServer {
public:
    // `program`: the nolt-testserver binary; `state_dir` is created. With `record`, every
    // event goes to record.jsonl there. Waits until the server has written its port.
    TestServer(const std::filesystem::path& program, const TestServerFiles& files, std::filesystem::path state_dir,
               std::vector<std::string> extra_args = {}, bool record = true);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path bundle() const { return dir_ / "bundle.json"; }
    // Recorded events of one kind, in order (a line the server is still writing is left out).
    std::vector<nlohmann::json> records(const std::string& event) const;

private:
    std::filesystem::path dir_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace nolt::testing
