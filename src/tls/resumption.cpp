#include "common/boringssl.hpp"

#include "tls/resumption.hpp"

#include "common/binary.hpp"

#include <algorithm>

namespace nolt::tls {

std::shared_ptr<ResumptionStore> ResumptionStore::create() {
    return with_capacity(kDefaultCapacity);
}

std::shared_ptr<ResumptionStore> ResumptionStore::with_capacity(std::size_t capacity) {
    return std::shared_ptr<ResumptionStore>(new ResumptionStore(capacity));
}

ResumptionStore::~ResumptionStore() {
    if (SSL_CTX* ctx = connector_.load()) SSL_CTX_free(ctx);
}

bssl::UniquePtr<SSL_SESSION> ResumptionStore::take(std::string_view server_name) {
    bssl::UniquePtr<SSL_SESSION> out;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(server_name);
        if (it == entries_.end()) return nullptr;
        out = std::move(it->second);
        entries_.erase(it);
        order_.erase(std::remove(order_.begin(), order_.end(), server_name), order_.end());
    }
    return out;
}

void ResumptionStore::put(std::string_view server_name, bssl::UniquePtr<SSL_SESSION> session) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(server_name);
    if (it == entries_.end()) {
        order_.emplace_back(server_name);
        entries_.emplace(std::string(server_name), std::move(session));
    } else {
        it->second = std::move(session);
    }
    while (entries_.size() > capacity_) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

std::vector<std::string> ResumptionStore::names() const {
    std::lock_guard lock(mutex_);
    return {order_.begin(), order_.end()};
}

bssl::UniquePtr<SSL_CTX> ResumptionStore::offer_connector(bssl::UniquePtr<SSL_CTX> ctx) {
    SSL_CTX* expected = nullptr;
    if (connector_.compare_exchange_strong(expected, ctx.get(), std::memory_order_acq_rel)) {
        ctx.release();
        return nullptr;
    }
    return ctx;
}

namespace {

using WeakStore = std::weak_ptr<ResumptionStore>;

void free_weak_store(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*index*/, long /*argl*/,
                     void* /*argp*/) {
    delete static_cast<WeakStore*>(ptr);
}

int store_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_weak_store);
    return index;
}

}  // namespace

void attach_resumption_store(SSL_CTX* ctx, const std::shared_ptr<ResumptionStore>& store) {
    auto* old = static_cast<WeakStore*>(SSL_CTX_get_ex_data(ctx, store_index()));
    SSL_CTX_set_ex_data(ctx, store_index(), new WeakStore(store));
    delete old;
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT);
    SSL_CTX_sess_set_new_cb(ctx, store_new_tls_session);
}

int store_new_tls_session(SSL* ssl, SSL_SESSION* session) {
    bssl::UniquePtr<SSL_SESSION> owned(session);
    auto* weak = static_cast<WeakStore*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), store_index()));
    if (weak == nullptr) return 1;
    std::shared_ptr<ResumptionStore> store = weak->lock();
    if (!store) return 1;
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr || *name == '\0') return 1;
    // Keys are text; a name that is not UTF-8 cannot be one.
    const std::string_view key(name);
    if (bin::utf8_error({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()})) return 1;
    store->put(key, std::move(owned));
    return 1;
}

}  // namespace nolt::tls
