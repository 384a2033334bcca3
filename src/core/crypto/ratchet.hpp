#pragma once
// The Double Ratchet of one server connection, initiator side. Every plaintext sent
// becomes one RatchetMessage; every one received is opened here. A failed decrypt
// leaves the state exactly as it was.
#include "common/secret.hpp"
#include "core/crypto/x25519.hpp"
#include "core/error.hpp"
#include "core/protocol/message.hpp"

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nolt::core {

inline constexpr std::size_t kMaxRatchetCiphertext = 1048576;
inline constexpr std::uint32_t kMaxSkip = 1000;
inline constexpr std::size_t kSkippedKeyCapacity = 1000;

using ChainKey = SecretArray<32>;
using MessageKey = SecretArray<32>;

// Message keys of messages not yet received, by (remote ratchet key or none, number).
// Full, it drops the entry stored longest ago; a lookup does not refresh an entry. Every
// key is wiped when it leaves the store (evicted, taken, or released with the store).
class SkippedKeyStore {
public:
    struct Id {
        std::array<std::uint8_t, 32> dh{};  // all zero when has_dh is false
        bool has_dh = false;
        std::uint32_t number = 0;
        bool operator==(const Id&) const = default;
    };

    explicit SkippedKeyStore(std::size_t capacity = kSkippedKeyCapacity) : capacity_(capacity) {}
    SkippedKeyStore(const SkippedKeyStore& other);
    SkippedKeyStore& operator=(const SkippedKeyStore& other);
    SkippedKeyStore(SkippedKeyStore&&) = default;
    SkippedKeyStore& operator=(SkippedKeyStore&&) = default;

    void insert(const Id& id, const MessageKey& key);
    const MessageKey* find(const Id& id) const;
    void erase(const Id& id);
    std::size_t size() const { return order_.size(); }
    bool contains(const Id& id) const { return index_.count(id) != 0; }
    // Ids oldest first.
    std::vector<Id> ids() const;

private:
    struct IdHash {
        std::size_t operator()(const Id& id) const noexcept;
    };
    struct Entry {
        Id id;
        MessageKey key;
    };
    void rebuild_index();

    std::size_t capacity_;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<Id, std::list<Entry>::iterator, IdHash> index_;
};

class RatchetState {
public:
    // The client always initiates: it sends with the first half of the initial key
    // material and receives with the second.
    RatchetState(std::span<const std::uint8_t, 32> shared_secret, bool ratchet_v2);
    RatchetState(const RatchetState&) = default;
    RatchetState& operator=(const RatchetState&) = default;
    RatchetState(RatchetState&&) = default;
    RatchetState& operator=(RatchetState&&) = default;
    ~RatchetState();

    // Errors: EncryptionFailed ("No sending chain", "encryption failed: aead::Error").
    CoreResult<RatchetMessage> encrypt(std::span<const std::uint8_t> plaintext, std::uint8_t payload_type);
    // Errors: DecryptionFailed (too large, too old, too many skipped, no receiving chain,
    // the AEAD's failures).
    CoreResult<std::vector<std::uint8_t>> decrypt(const RatchetMessage& message);

    // The same two in the caller's buffer, for the data path. seal_in_place: `buffer`
    // holds kSealedHeaderSize bytes of room, then the plaintext; afterwards it holds the
    // whole wire message, byte for byte what encrypt(...)->to_bytes() would give. The
    // tag is appended: room reserved for it spares an allocation. open_in_place: the
    // plaintext is opened over the ciphertext and returned as its first bytes; after a
    // failure the state is as it was and the bytes are undefined.
    CoreResult<void> seal_in_place(std::vector<std::uint8_t>& buffer, std::uint8_t payload_type);
    CoreResult<std::span<std::uint8_t>> open_in_place(const RatchetMessageView& message);

    // Observers.
    bool ratchet_v2() const { return ratchet_v2_; }
    std::uint32_t send_count() const { return send_count_; }
    std::uint32_t recv_count() const { return recv_count_; }
    std::uint32_t prev_send_count() const { return prev_send_count_; }
    const X25519Public& dh_public() const { return dh_self_.public_key; }
    const std::optional<X25519Public>& dh_remote() const { return dh_remote_; }
    const std::optional<X25519Public>& prev_dh_remote() const { return prev_dh_remote_; }
    const SkippedKeyStore& skipped_keys() const { return skipped_; }
    // Every field equal, keys included (each compared in constant time): how a check shows
    // that a refused message left the state as it was.
    bool same_state(const RatchetState& other) const;

private:
    // What sending one message takes from the chain; committed once the seal succeeded.
    struct SendStep {
        MessageKey key;
        ChainKey next_chain;
        MessageHeader header;
        Nonce nonce{};
    };
    CoreResult<SendStep> next_send(std::uint8_t payload_type) const;
    void commit_send(SendStep& step);
    // Decryption with the AEAD step given: `open(key, aad)` opens the message's
    // ciphertext, as a copy or in place.
    template <class Open>
    auto decrypt_with(const MessageHeader& h, std::size_t ciphertext_size, const Open& open)
        -> decltype(open(std::declval<const MessageKey&>(), std::span<const std::uint8_t>{}));
    template <class Open>
    auto advance_and_open(const MessageHeader& h, std::span<const std::uint8_t> aad, const Open& open)
        -> decltype(open(std::declval<const MessageKey&>(), aad));
    CoreResult<void> skip_message_keys(std::uint32_t until);
    CoreResult<void> dh_ratchet(const X25519Public& remote);
    SkippedKeyStore::Id current_chain_id(std::uint32_t number) const;

    SkippedKeyStore skipped_;
    ChainKey root_key_;
    std::uint32_t send_count_ = 0;
    std::uint32_t recv_count_ = 0;
    std::uint32_t prev_send_count_ = 0;
    X25519KeyPair dh_self_;
    std::optional<X25519Public> dh_remote_;
    std::optional<X25519Public> prev_dh_remote_;
    std::optional<ChainKey> send_chain_;
    std::optional<ChainKey> recv_chain_;
    bool ratchet_v2_ = true;
};

// The key derivations of the ratchet.
namespace ratchet_kdf {
// HKDF(no salt, secret, "N-OLT-v1 DoubleRatchet Init", 64): sending chain, receiving chain.
std::pair<ChainKey, ChainKey> init(std::span<const std::uint8_t, 32> shared_secret);
// HKDF(salt = root key, DH output, "N-OLT-v1 Ratchet", 64): new root key, chain key.
std::pair<ChainKey, ChainKey> root_step(const ChainKey& root_key, std::span<const std::uint8_t, 32> dh_output);
// HMAC(chain key, 0x01), HMAC(chain key, 0x02): message key, next chain key.
std::pair<MessageKey, ChainKey> chain_step(const ChainKey& chain_key);
}  // namespace ratchet_kdf

}  // namespace nolt::core
