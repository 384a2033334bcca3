#pragma once
// Throwaway certificate authorities and server certificates for the TLS tests, and the
// peers (an in-process BoringSSL server, `openssl s_server`) they run against.
#include "common/boringssl.hpp"

#include "support/tls_server.hpp"
#include "tls/tls_boring.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace nolt::tls::testing {

struct KeyCert {
    bssl::UniquePtr<EVP_PKEY> key;
    bssl::UniquePtr<X509> cert;

    std::string cert_pem() const;
    std::string key_pem() const;
    std::vector<std::uint8_t> cert_der() const;
};

struct LeafOptions {
    std::vector<std::string> dns_names{"localhost"};
    std::vector<std::string> ip_addresses{"127.0.0.1"};
    long not_before_secs = -3600;  // relative to now
    long not_after_secs = 86400;
};

KeyCert make_ca(const std::string& common_name);
KeyCert make_leaf(const KeyCert& ca, const LeafOptions& options = {});

// A scratch folder removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& contents) const;

private:
    std::filesystem::path path_;
};

// Free loopback TCP port (bound and released).
std::uint16_t free_port();

// `openssl s_server` on 127.0.0.1 with the given extra arguments; stdout+stderr go to
// a log file. Killed at destruction.
class OpenSslServer {
public:
    OpenSslServer(const TempDir& dir, const KeyCert& leaf, const std::vector<std::string>& extra_args);
    ~OpenSslServer();
    std::uint16_t port() const { return port_; }
    bool ready() const { return ready_; }
    // Everything the server printed so far.
    std::string output() const;

private:
    std::filesystem::path log_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    int stdin_fd_ = -1;
    bool ready_ = false;
};

// An in-process BoringSSL TLS 1.3 server on 127.0.0.1 that echoes what it reads and
// records every ClientHello. Runs on `ioc`.
class LocalTlsServer {
public:
    LocalTlsServer(boost::asio::io_context& ioc, const KeyCert& leaf);
    ~LocalTlsServer();
    std::uint16_t port() const { return port_; }
    std::vector<ClientHelloInfo> hellos() const;
    SSL_CTX* context() const { return ctx_.get(); }

    struct Shared;

private:
    bssl::UniquePtr<SSL_CTX> ctx_;
    std::shared_ptr<Shared> shared_;
    std::uint16_t port_ = 0;
};

// Runs `task` on `ioc` to completion and returns its value.
template <typename T>
T run_task(boost::asio::io_context& ioc, boost::asio::awaitable<T> task);

}  // namespace nolt::tls::testing

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace nolt::tls::testing {

template <typename T>
T run_task(boost::asio::io_context& ioc, boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    // co_spawn's handler wants a default-constructible value; Result is not.
    auto wrap = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(t);
    };
    boost::asio::co_spawn(ioc, wrap(std::move(task)), [&](std::exception_ptr e, std::optional<T> value) {
        error = e;
        if (value) out.emplace(std::move(*value));
    });
    ioc.restart();
    // A hung peer fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!out && !error && std::chrono::steady_clock::now() < deadline) {
        ioc.run_one_for(std::chrono::milliseconds(50));
        if (ioc.stopped()) ioc.restart();
    }
    if (error) std::rethrow_exception(error);
    if (!out) throw std::runtime_error("test task did not finish within 20 s");
    return std::move(*out);
}

}  // namespace nolt::tls::testing
