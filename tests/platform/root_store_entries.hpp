#pragma once
// What the root store tests read of a store: every entry's bytes, in order.
#include "platform/root_store.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace nolt::platform {

// Every entry of an open store, its bytes; closes the store.
inline std::vector<std::vector<std::uint8_t>> root_store_entries(const RootStoreOps& ops, CertStoreHandle store) {
    std::vector<std::vector<std::uint8_t>> out;
    const CertContext* previous = nullptr;
    while (const CertContext* cert = ops.enumerate(store, previous)) {
        out.emplace_back(cert->pbCertEncoded, cert->pbCertEncoded + cert->cbCertEncoded);
        previous = cert;
    }
    EXPECT_EQ(ops.close(store), std::nullopt);
    return out;
}

}  // namespace nolt::platform
