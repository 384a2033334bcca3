#pragma once
// A cache of single-use TLS 1.3 sessions keyed by server name, plus the one client
// context that the connections of this cache share.
//
// Sessions arrive through `store_new_tls_session`, which `build_tls_connector`
// installs as the new-session callback of a context built for a store. The context
// refers back to the store weakly: the store (and its sessions) go with its last
// owner, even while connections made from its context are still open.
#include "common/boringssl.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::tls {

class ResumptionStore : public std::enable_shared_from_this<ResumptionStore> {
public:
    static constexpr std::size_t kDefaultCapacity = 128;

    // A new, empty store holding at most 128 sessions.
    static std::shared_ptr<ResumptionStore> create();
    // At most `capacity` sessions; 0 counts as 1.
    static std::shared_ptr<ResumptionStore> with_capacity(std::size_t capacity);

    ~ResumptionStore();
    ResumptionStore(const ResumptionStore&) = delete;
    ResumptionStore& operator=(const ResumptionStore&) = delete;

    // Removes and returns the session stored under `server_name` (byte-exact key).
    bssl::UniquePtr<SSL_SESSION> take(std::string_view server_name);
    // Stores `session` under `server_name`, replacing any session there (the name keeps
    // its place); evicts the earliest-inserted names beyond the capacity.
    void put(std::string_view server_name, bssl::UniquePtr<SSL_SESSION> session);

    std::size_t capacity() const { return capacity_; }
    // Stored names, earliest insertion first.
    std::vector<std::string> names() const;

    // The once-only context slot. `connector()` is null until filled.
    SSL_CTX* connector() const { return connector_.load(std::memory_order_acquire); }
    // Fills an empty slot with `ctx` (the store keeps it for its life) and returns null;
    // when the slot is already filled, hands `ctx` back to the caller.
    bssl::UniquePtr<SSL_CTX> offer_connector(bssl::UniquePtr<SSL_CTX> ctx);

private:
    explicit ResumptionStore(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

    const std::size_t capacity_;
    std::atomic<SSL_CTX*> connector_{nullptr};

    mutable std::mutex mutex_;
    std::deque<std::string> order_;
    std::map<std::string, bssl::UniquePtr<SSL_SESSION>, std::less<>> entries_;
};

// Binds `store` (weakly) to `ctx` and installs the new-session callback: every session
// a server issues on a connection from `ctx` is put under the SNI name that connection
// sent. Connections without SNI, and a store already gone, drop the session.
void attach_resumption_store(SSL_CTX* ctx, const std::shared_ptr<ResumptionStore>& store);

// The new-session callback itself (BoringSSL signature). Always keeps the reference.
int store_new_tls_session(SSL* ssl, SSL_SESSION* session);

}  // namespace nolt::tls
