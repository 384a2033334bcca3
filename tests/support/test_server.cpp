#include "support/test_server.hpp"
#include "support/spawn.hpp"

#include "common/codec.hpp"
#include "core/crypto/identity.hpp"
#include "support/test_pki.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace nolt::testing {

namespace fs = std::filesystem;

TestServerFiles::TestServerFiles() {
    char tmpl[] = "/tmp/nolt-testserver-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    auto ca = tls::testing::make_ca("nolt-test-ca");
    auto leaf = tls::testing::make_leaf(ca);
    std::ofstream(dir_ / "ca.pem") << ca.cert_pem();
    std::ofstream(dir_ / "server.pem") << leaf.cert_pem();
    std::ofstream(dir_ / "server.key") << leaf.key_pem();
    auto id = std::make_shared<const core::IdentityKeyPair>(core::IdentityKeyPair::generate());
    std::ofstream(dir_ / "identity.key") << "N-OLT-IDENTITY-v1\n"
                                         << base64_encode(id->verifying_key()) << "\n"
                                         << base64_encode(std::span<const std::uint8_t>(id->secret_bytes().data(), 32))
                                         << "\n";
    client_x25519_ = base64_encode(core::identity_x25519_public(*id));
    identity_ = std::move(id);
}

const TestServerFiles& TestServerFiles::shared() {
    static const TestServerFiles files;
    static const bool trusted = (files.trust_ca(), true);
    (void)trusted;
    return files;
}

TestServerFiles::~TestServerFiles() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TestServerFiles::trust_ca() const { ::setenv("SSL_CERT_FILE", ca().c_str(), 1); }

TestServer::TestServer(const fs::path& program, const TestServerFiles& files, fs::path state_dir,
                       std::vector<std::string> extra_args, bool record)
    : dir_(std::move(state_dir)) {
    fs::create_directories(dir_);
    fs::remove(dir_ / "port");  // a folder used before: wait for this server's port, not the last one's
    std::vector<std::string> args{program.string(),
                                  "--cert", (files.dir() / "server.pem").string(),
                                  "--key", (files.dir() / "server.key").string(),
                                  "--state-dir", dir_.string(),
                                  "--port-file", (dir_ / "port").string()};
    if (record) {
        args.push_back("--record");
        args.push_back((dir_ / "record.jsonl").string());
    }
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = nolt::testing::spawn_quiet(args);
    // The server writes the port file once it listens; give up after 10 s.
    for (int i = 0; i < 500 && !fs::exists(dir_ / "port"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream(dir_ / "port") >> port_;
}

TestServer::~TestServer() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<nlohmann::json> TestServer::records(const std::string& event) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded() && j["event"] == event) out.push_back(j);
    }
    return out;
}

}  // namespace nolt::testing
