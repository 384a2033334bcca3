// The data path of one tunnel message against ChaCha20-Poly1305 alone, side by side.
//
//   send:    as a flow sends a chunk: frame it on flow 1 in a pooled buffer with room
//            for the ratchet header, pad it there, and seal it in place into the wire
//            message
//   receive: as the tunnel takes a message: view the wire bytes, open them in place,
//            unpad, and hand on the frame's payload as a shared view of the buffer
//   bare:    one EVP_AEAD seal / open of the payload bytes with a key set up once and
//            an output buffer allocated once: the floor the data path is held against
//
// The argument is the payload length. 16376 is the largest payload that one frame in
// one 16 KiB padded plaintext can carry (16384 - 2 trailer - 6 frame header); 1016 is
// the 1 KiB bucket filled exactly, beside 1024, which needs the 2 KiB bucket.
//
// The receiving end decrypts real messages of a matching sender, in order. They are
// made before timing starts, in batches of kBatch; each batch is opened by a fresh
// receiver, from fresh copies of the messages (both made while the clock is stopped, as
// opening in place consumes them), so every timed decrypt is the ordinary in-order case
// of a live connection. The bare open works through ciphertexts laid out the same way,
// with the same pauses.
//
// bench/ratios.py turns one run's JSON output into the full/bare ratios.
#include "common/boringssl.hpp"

#include "common/buffer_pool.hpp"
#include "common/bytes.hpp"
#include "core/crypto/cipher.hpp"
#include "core/crypto/ratchet.hpp"
#include "core/protocol/message.hpp"
#include "core/protocol/multiplex.hpp"
#include "core/protocol/padding.hpp"

#include <benchmark/benchmark.h>
#include <openssl/aead.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace nolt;
using namespace nolt::core;

constexpr std::size_t kBatch = 64;
constexpr std::uint32_t kDataFlow = 1;

std::array<std::uint8_t, 32> fixed_secret() {
    std::array<std::uint8_t, 32> s{};
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0x40 + i);
    return s;
}

std::vector<std::uint8_t> random_vec(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    RAND_bytes(v.data(), v.size());
    return v;
}

void die_unless(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "bench setup failed: %s\n", what);
        std::abort();
    }
}

// A bare ChaCha20-Poly1305 context under a fixed random key.
struct BareAead {
    EVP_AEAD_CTX ctx;
    BareAead() {
        auto key = random_vec(kAeadKeyLen);
        die_unless(EVP_AEAD_CTX_init(&ctx, EVP_aead_chacha20_poly1305(), key.data(), key.size(), kAeadTagLen,
                                     nullptr) == 1,
                   "aead init");
    }
    ~BareAead() { EVP_AEAD_CTX_cleanup(&ctx); }
    BareAead(const BareAead&) = delete;
    BareAead& operator=(const BareAead&) = delete;
};

// ---- send ---------------------------------------------------------------------------

void BM_Send_Full(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto payload = random_vec(n);  // as it arrives from a socket or the adapter
    const auto secret = fixed_secret();
    RatchetState sender(secret, true);

    // One message through the whole path; the timed loop runs exactly this.
    auto send = [&payload](RatchetState& from) {
        auto message = BufferPool::take();
        message.resize(kSealedHeaderSize);
        if (!MuxFrame::encode_into(message, kDataFlow, payload)) std::abort();
        if (!pad_tail(message, kSealedHeaderSize)) std::abort();
        if (!from.seal_in_place(message, kPayloadData)) std::abort();
        return message;
    };
    {  // What it sends must open at the server's end and give the payload back.
        RatchetState probe(sender);
        const auto wire = send(probe);
        auto m = RatchetMessage::from_bytes(wire);
        die_unless(m.ok(), "parse");
        auto [client_send, client_recv] = ratchet_kdf::init(secret);
        auto [mk, next] = ratchet_kdf::chain_step(client_send);
        auto plain = ChaChaCipher(mk.span()).open(m->nonce, ratchet_aad(true, m->header), m->ciphertext);
        die_unless(plain.ok(), "open");
        auto data = unpad(*plain);
        die_unless(data.ok(), "unpad");
        auto frames = decode_frames(*data);
        die_unless(frames.frames.size() == 1 && frames.frames[0].payload == Bytes::copy_from(payload), "frames");
        state.counters["wire_bytes"] = static_cast<double>(wire.size());
    }

    for (auto _ : state) {
        auto wire = send(sender);
        benchmark::DoNotOptimize(wire.data());
        BufferPool::give(std::move(wire));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_Send_BareSeal(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto payload = random_vec(n);
    BareAead aead;
    std::vector<std::uint8_t> out(n + kAeadTagLen);
    std::array<std::uint8_t, kAeadNonceLen> nonce{};
    for (auto _ : state) {
        std::size_t out_len = 0;
        const int ok = EVP_AEAD_CTX_seal(&aead.ctx, out.data(), &out_len, out.size(), nonce.data(), nonce.size(),
                                         payload.data(), payload.size(), nullptr, 0);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

// ---- receive --------------------------------------------------------------------------

// The server's end of the session as far as sending goes: it sends on the client's
// receiving chain under one ratchet key, so the client takes no ratchet step.
std::vector<std::vector<std::uint8_t>> server_messages(std::span<const std::uint8_t, 32> secret, const Bytes& payload,
                                                       std::size_t count) {
    auto [client_send, client_recv] = ratchet_kdf::init(secret);
    ChainKey chain = client_recv;
    DhPublicKey server_key{};
    server_key.fill(0x5a);

    std::vector<std::vector<std::uint8_t>> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::vector<std::uint8_t> framed;
        die_unless(MuxFrame::from_bytes(kDataFlow, payload).encode_into(framed).ok(), "frame");
        auto padded = pad(framed);
        die_unless(padded.ok(), "pad");
        auto [mk, next] = ratchet_kdf::chain_step(chain);
        chain = next;
        RatchetMessage m;
        m.header.dh_public = server_key;
        m.header.message_number = i;
        m.header.previous_chain_length = 0;
        m.header.payload_type = kPayloadData;
        m.nonce = random_nonce();
        auto sealed = ChaChaCipher(mk.span()).seal(m.nonce, ratchet_aad(true, m.header), *padded);
        die_unless(sealed.ok(), "seal");
        m.ciphertext = std::move(*sealed);
        auto wire = m.to_bytes();
        die_unless(wire.ok(), "serialise");
        out.push_back(std::move(*wire));
    }
    return out;
}

void BM_Recv_Full(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto secret = fixed_secret();
    const Bytes payload(random_vec(n));
    const auto wire = server_messages(secret, payload, kBatch);
    const RatchetState pristine(secret, true);

    // One message through the whole path; the timed loop runs exactly this.
    auto receive = [](RatchetState& receiver, std::vector<std::uint8_t>&& w) {
        auto m = RatchetMessage::view(w);
        if (!m) std::abort();
        auto plain = receiver.open_in_place(*m);
        if (!plain) std::abort();
        auto data = unpadded(*plain);
        if (!data || data->size() < kFrameHeaderSize) std::abort();
        const auto h = MuxFrame::read_header(data->first<kFrameHeaderSize>());
        if (h.len > data->size() - kFrameHeaderSize) std::abort();
        const std::span<const std::uint8_t> part = *data;
        return Bytes(BufferPool::share(std::move(w)), part).slice(kFrameHeaderSize, h.len);
    };
    auto fresh_copies = [&wire] {
        std::vector<std::vector<std::uint8_t>> copies;
        copies.reserve(wire.size());
        for (const auto& w : wire) {
            auto c = BufferPool::take_sized(w.size());
            std::copy(w.begin(), w.end(), c.begin());
            copies.push_back(std::move(c));
        }
        return copies;
    };
    {  // It must really deliver the payload.
        RatchetState receiver(pristine);
        for (auto& w : fresh_copies())
            die_unless(receive(receiver, std::move(w)) == payload, "frames");
    }

    for (auto _ : state) {
        state.PauseTiming();
        RatchetState receiver(pristine);
        auto batch = fresh_copies();
        state.ResumeTiming();
        for (auto& w : batch) {
            auto data = receive(receiver, std::move(w));
            benchmark::DoNotOptimize(data.data());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * n));
    state.counters["batch"] = kBatch;
}

void BM_Recv_BareOpen(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    BareAead aead;
    std::array<std::uint8_t, kAeadNonceLen> nonce{};
    std::vector<std::vector<std::uint8_t>> sealed;
    for (std::size_t i = 0; i < kBatch; ++i) {
        auto payload = random_vec(n);
        std::vector<std::uint8_t> c(n + kAeadTagLen);
        std::size_t len = 0;
        die_unless(EVP_AEAD_CTX_seal(&aead.ctx, c.data(), &len, c.size(), nonce.data(), nonce.size(), payload.data(),
                                     payload.size(), nullptr, 0) == 1,
                   "bare seal");
        sealed.push_back(std::move(c));
    }
    std::vector<std::uint8_t> out(n);
    for (auto _ : state) {
        state.PauseTiming();
        state.ResumeTiming();
        for (const auto& c : sealed) {
            std::size_t out_len = 0;
            const int ok = EVP_AEAD_CTX_open(&aead.ctx, out.data(), &out_len, out.size(), nonce.data(), nonce.size(),
                                             c.data(), c.size(), nullptr, 0);
            if (ok != 1) std::abort();
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * n));
    state.counters["batch"] = kBatch;
}

// ---- where the time goes ----------------------------------------------------------------
// What each message pays besides the bare AEAD pass over its payload: the chain step
// (two HMACs), the nonce, the random fill (Pad/1030: a framed 1024-byte payload gets
// 1018 fill bytes in the 2 KiB bucket; Pad/1022 fills nothing), and the ratchet's
// cipher call, whose output vector is allocated and zeroed before it is sealed into
// (compare Part_Seal/N with Send_BareSeal/N; 2048 is that 2 KiB bucket).

void BM_Part_ChainStep(benchmark::State& state) {
    ChainKey ck(fixed_secret());
    for (auto _ : state) {
        auto [mk, next] = ratchet_kdf::chain_step(ck);
        ck = next;
        benchmark::DoNotOptimize(mk.data());
    }
}
BENCHMARK(BM_Part_ChainStep);

void BM_Part_Nonce(benchmark::State& state) {
    for (auto _ : state) {
        auto n = random_nonce();
        benchmark::DoNotOptimize(n.data());
    }
}
BENCHMARK(BM_Part_Nonce);

void BM_Part_Pad(benchmark::State& state) {
    const auto input = random_vec(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto padded = pad(input);
        benchmark::DoNotOptimize(padded->data());
    }
}
BENCHMARK(BM_Part_Pad)->Arg(1022)->Arg(1030);

void BM_Part_Seal(benchmark::State& state) {
    const auto input = random_vec(static_cast<std::size_t>(state.range(0)));
    const auto key = fixed_secret();
    const ChaChaCipher cipher(key);
    const std::array<std::uint8_t, kAeadNonceLen> nonce{};
    const std::array<std::uint8_t, 42> aad{};
    for (auto _ : state) {
        auto sealed = cipher.seal(nonce, aad, input);
        benchmark::DoNotOptimize(sealed->data());
    }
}
BENCHMARK(BM_Part_Seal)->Arg(1016)->Arg(2048)->Arg(16376);

void payload_sizes(benchmark::internal::Benchmark* b) {
    for (std::int64_t n : {1016, 1024, 8192, 16376}) b->Arg(n);
}

BENCHMARK(BM_Send_Full)->Apply(payload_sizes);
BENCHMARK(BM_Send_BareSeal)->Apply(payload_sizes);
BENCHMARK(BM_Recv_Full)->Apply(payload_sizes);
BENCHMARK(BM_Recv_BareOpen)->Apply(payload_sizes);

}  // namespace
