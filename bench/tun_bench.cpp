// The TUN uplink against the bare cipher, side by side in one run:
//
//   full: packets read from an in-memory adapter by the uplink itself, gathered into
//         batches (16 small packets or 10 full-size ones a message), framed, padded,
//         ratchet-encrypted and queued for the WebSocket, where the benchmark takes them
//   bare: one ChaCha20-Poly1305 seal of each packet's bytes under a fixed key, nothing else
//
// Both handle the same 160 packets per iteration (a whole number of batches for both
// sizes, so no batch waits for its collection window). bench/ratios.py prints the ratio.
#include "common/boringssl.hpp"

#include "client/tun/tun_device.hpp"
#include "core/crypto/cipher.hpp"
#include "support/memory_tun.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <openssl/aead.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace {

using namespace nolt;
using namespace nolt::client;

constexpr std::size_t kPacketsPerIteration = 160;
constexpr std::uint16_t kMtu = 1420;

std::vector<std::uint8_t> random_packet(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    RAND_bytes(v.data(), v.size());
    v[0] = 0x45;  // looks like IPv4 to anyone who parses it
    return v;
}

void BM_TunUplink_Full(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto packet = random_packet(n);
    spdlog::set_level(spdlog::level::err);  // the stop line would land in a JSON report
    asio::io_context io;
    auto dev = std::make_shared<nolt::testing::MemoryPacketDevice>();
    auto out = std::make_shared<OutgoingSender::State>(io.get_executor());
    std::array<std::uint8_t, 32> secret{};
    secret.fill(0x42);
    auto ratchet = std::make_shared<SharedRatchet>(io.get_executor(), core::RatchetState(secret, true));
    TunConfig config;
    config.mtu = kMtu;
    TunDevice device(config, dev);
    Watch<bool> stop(false);
    bool ended = false;
    asio::co_spawn(io, device.run_uplink(dev, OutgoingSender(out), ratchet, stop.subscribe()),
                   [&ended](std::exception_ptr, Result<void>) { ended = true; });
    const std::size_t per_batch = n + 6 + kMtu > 14336 ? 1 : (n >= kMtu ? 10 : 16);
    const std::size_t messages = kPacketsPerIteration / per_batch;
    std::size_t bytes_out = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPacketsPerIteration; ++i) dev->push(packet);
        for (std::size_t got = 0; got < messages;) {
            io.poll();
            io.restart();
            while (auto m = out->q.try_receive()) {
                bytes_out += m->data.size();
                ++got;
            }
            if (ended) std::abort();
        }
    }
    benchmark::DoNotOptimize(bytes_out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketsPerIteration * n));
    stop.set(true);
    io.poll();
}

void BM_TunUplink_BareSeal(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto packet = random_packet(n);
    EVP_AEAD_CTX ctx;
    std::array<std::uint8_t, 32> key{};
    RAND_bytes(key.data(), key.size());
    if (EVP_AEAD_CTX_init(&ctx, EVP_aead_chacha20_poly1305(), key.data(), key.size(), core::kAeadTagLen, nullptr) != 1)
        std::abort();
    std::vector<std::uint8_t> sealed(n + core::kAeadTagLen);
    std::array<std::uint8_t, core::kAeadNonceLen> nonce{};
    for (auto _ : state) {
        for (std::size_t i = 0; i < kPacketsPerIteration; ++i) {
            std::size_t len = 0;
            const int ok = EVP_AEAD_CTX_seal(&ctx, sealed.data(), &len, sealed.size(), nonce.data(), nonce.size(),
                                             packet.data(), packet.size(), nullptr, 0);
            benchmark::DoNotOptimize(ok);
            benchmark::DoNotOptimize(sealed.data());
            benchmark::ClobberMemory();
        }
    }
    EVP_AEAD_CTX_cleanup(&ctx);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketsPerIteration * n));
}

BENCHMARK(BM_TunUplink_Full)->Arg(100)->Arg(1420);
BENCHMARK(BM_TunUplink_BareSeal)->Arg(100)->Arg(1420);

}  // namespace
