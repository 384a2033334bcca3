#include "common/boringssl.hpp"

#include "tls/resumption.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolt::tls {
namespace {

bssl::UniquePtr<SSL_SESSION> new_session(SSL_CTX* ctx) {
    return bssl::UniquePtr<SSL_SESSION>(SSL_SESSION_new(ctx));
}

struct Step {
    enum Kind { Put, Take } kind;
    std::string name;
};

struct EvictionCase {
    const char* title;
    std::size_t capacity;
    std::vector<Step> steps;
    std::vector<std::string> want;  // remaining names, oldest insertion first
};

TEST(ResumptionStore, EvictsTheEarliestInsertedName) {
    const auto P = Step::Put;
    const auto T = Step::Take;
    const std::vector<EvictionCase> cases = {
        {"capacity 0 keeps one", 0, {{P, "a"}, {P, "b"}}, {"b"}},
        {"re-storing keeps the place",
         3,
         {{P, "A"}, {P, "B"}, {P, "C"}, {P, "A"}, {P, "D"}},
         {"B", "C", "D"}},
        {"taken and stored again goes last",
         3,
         {{P, "A"}, {P, "B"}, {P, "C"}, {T, "A"}, {P, "A"}, {P, "D"}},
         {"C", "A", "D"}},
        {"take of an absent name changes nothing", 3, {{P, "A"}, {T, "B"}, {P, "B"}}, {"A", "B"}},
        {"keys are byte-exact", 3, {{P, "Host"}, {P, "host"}, {T, "HOST"}}, {"Host", "host"}},
    };
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto store = ResumptionStore::with_capacity(c.capacity);
        for (const auto& s : c.steps) {
            if (s.kind == Step::Put)
                store->put(s.name, new_session(ctx.get()));
            else
                (void)store->take(s.name);
        }
        EXPECT_EQ(store->names(), c.want);
    }
}

TEST(ResumptionStore, TakeIsSingleUseAndDefaultCapacityIs128) {
    bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
    auto store = ResumptionStore::create();
    EXPECT_EQ(store->capacity(), 128u);
    for (int i = 0; i < 129; ++i) store->put("host" + std::to_string(i), new_session(ctx.get()));
    auto names = store->names();
    ASSERT_EQ(names.size(), 128u);
    EXPECT_EQ(names.front(), "host1");
    EXPECT_EQ(store->take("host0"), nullptr);

    auto session = new_session(ctx.get());
    SSL_SESSION* raw = session.get();
    store->put("host5", std::move(session));
    auto taken = store->take("host5");
    EXPECT_EQ(taken.get(), raw);
    EXPECT_EQ(store->take("host5"), nullptr);
}

TEST(ResumptionStore, NewSessionsAreKeptUnderTheTextSniName) {
    struct Case {
        const char* title;
        const char* sni;  // null: the connection sent none
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"host name", "host.test", {"host.test"}},
        {"no SNI", nullptr, {}},
        {"not UTF-8", "h\xff.test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        auto store = ResumptionStore::create();
        bssl::UniquePtr<SSL_CTX> ctx(SSL_CTX_new(TLS_method()));
        attach_resumption_store(ctx.get(), store);
        bssl::UniquePtr<SSL> ssl(SSL_new(ctx.get()));
        if (c.sni != nullptr) {
            ASSERT_EQ(SSL_set_tlsext_host_name(ssl.get(), c.sni), 1);
        }
        // The callback always keeps the reference: ASan reports a leak or a double free.
        EXPECT_EQ(store_new_tls_session(ssl.get(), SSL_SESSION_new(ctx.get())), 1);
        EXPECT_EQ(store->names(), c.want);
    }
}

TEST(ResumptionStore, ConnectorSlotIsFilledOnce) {
    auto store = ResumptionStore::create();
    EXPECT_EQ(store->connector(), nullptr);
    bssl::UniquePtr<SSL_CTX> first(SSL_CTX_new(TLS_method()));
    SSL_CTX* first_raw = first.get();
    EXPECT_EQ(store->offer_connector(std::move(first)), nullptr);
    bssl::UniquePtr<SSL_CTX> second(SSL_CTX_new(TLS_method()));
    SSL_CTX* second_raw = second.get();
    auto refused = store->offer_connector(std::move(second));
    EXPECT_EQ(refused.get(), second_raw);
    EXPECT_EQ(store->connector(), first_raw);
}

}  // namespace
}  // namespace nolt::tls
