/*
 * Encrypts and decrypts a message stream in which each message number has its own key, stepped
 * from a hash chain. Sending runs next_send, which derives the key without changing the state,
 * then the cipher, then commit_send. Receiving goes through decrypt_with, which uses a stored key,
 * the next key of the chain, or a copy of the state on which advance_and_open skips keys and takes
 * a Diffie-Hellman step. Either way the state moves only after the cipher succeeds, so a refused
 * message leaves keys and counters as they were. SkippedKeyStore holds the keys of messages passed
 * over, up to its capacity.
 */
#include "common/boringssl.hpp"

#include "core/crypto/ratchet.hpp"

#include "core/crypto/cipher.hpp"
#include "core/crypto/primitives.hpp"

#include <fmt/format.h>
#include <openssl/mem.h>
#include <openssl/sha.h>

#include <cstring>
#include <string_view>

namespace nolt::core {

namespace {

constexpr std::string_view kInitInfo = "N-OLT-v1 DoubleRatchet Init";
constexpr std::string_view kRatchetInfo = "N-OLT-v1 Ratchet";
// The two inputs differ so that a message key tells nothing of the next chain key, though both
// come from one chain key.
constexpr std::uint8_t kMessageKeyInput = 0x01;
constexpr std::uint8_t kChainKeyInput = 0x02;

// recv_count would become N + 1, which the last 32-bit number cannot give. Only a
// message that passed the skip limit gets this far, so every other N = 2^32 - 1 is
// refused as too many skipped messages first.
CoreError exhausted_receive_count() { return CoreError::decryption_failed("Message number exhausted"); }

}  // namespace

namespace ratchet_kdf {

// Bytes 0 to 31 become the first chain and 32 to 63 the second. The constructor sends on the first
// and receives on the second, so the peer has to take them the other way round.
std::pair<ChainKey, ChainKey> init(std::span<const std::uint8_t, 32> shared_secret) {
    SecretArray<64> k;
    hkdf_sha256_into(k.span(), {}, shared_secret, label_bytes(kInitInfo));
    return {ChainKey(k.span().first<32>()), ChainKey(k.span().last<32>())};
}

// The old root key is the salt and the Diffie-Hellman output the input material, so the result
// depends on both. The first half is the next root key, the second a new chain.
std::pair<ChainKey, ChainKey> root_step(const ChainKey& root_key, std::span<const std::uint8_t, 32> dh_output) {
    SecretArray<64> k;
    hkdf_sha256_into(k.span(), root_key.span(), dh_output, label_bytes(kRatchetInfo));
    return {ChainKey(k.span().first<32>()), ChainKey(k.span().last<32>())};
}

std::pair<MessageKey, ChainKey> chain_step(const ChainKey& chain_key) {
    // Runs once per message sent and received. Both outputs are HMAC-SHA256 under the
    // one chain key, so the key's inner and outer blocks are hashed once and their
    // states reused: six compressions instead of eight, and none of the per-call
    // context allocations of HMAC(). Every intermediate is key material and is wiped.
    struct Scratch {
        std::uint8_t block[SHA256_CBLOCK];
        std::uint8_t inner[SHA256_DIGEST_LENGTH];
        SHA256_CTX ipad, opad, work;
        ~Scratch() { OPENSSL_cleanse(this, sizeof *this); }
    } s;
    // HMAC uses a key directly only up to one block of 64 bytes; a longer one would have to be
    // hashed first, which the loops below do not do.
    static_assert(ChainKey::size() <= SHA256_CBLOCK);
    for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
        s.block[i] = static_cast<std::uint8_t>((i < ChainKey::size() ? chain_key[i] : 0) ^ 0x36);
    }
    SHA256_Init(&s.ipad);
    SHA256_Update(&s.ipad, s.block, sizeof s.block);
    for (std::size_t i = 0; i < SHA256_CBLOCK; ++i) {
        s.block[i] = static_cast<std::uint8_t>((i < ChainKey::size() ? chain_key[i] : 0) ^ 0x5c);
    }
    SHA256_Init(&s.opad);
    SHA256_Update(&s.opad, s.block, sizeof s.block);
    // Each call starts from a copy of the two pad states, so the first call leaves them intact for
    // the second.
    auto hmac = [&s](std::uint8_t input, std::uint8_t* out) {
        s.work = s.ipad;
        SHA256_Update(&s.work, &input, 1);
        SHA256_Final(s.inner, &s.work);
        s.work = s.opad;
        SHA256_Update(&s.work, s.inner, sizeof s.inner);
        SHA256_Final(out, &s.work);
    };
    std::pair<MessageKey, ChainKey> out;
    hmac(kMessageKeyInput, out.first.data());
    hmac(kChainKeyInput, out.second.data());
    return out;
}

}  // namespace ratchet_kdf

// ---- SkippedKeyStore --------------------------------------------------------------------

std::size_t SkippedKeyStore::IdHash::operator()(const Id& id) const noexcept {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    auto mix = [&](std::uint8_t b) {
        h ^= b;
        h *= 1099511628211ull;
    };
    for (auto b : id.dh) mix(b);
    mix(id.has_dh ? 1 : 0);
    for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(id.number >> (8 * i)));
    return static_cast<std::size_t>(h);
}

SkippedKeyStore::SkippedKeyStore(const SkippedKeyStore& other) : capacity_(other.capacity_), order_(other.order_) {
    // The index holds iterators into order_. Copied as they are, they would point into the other
    // store's list, so they are made anew.
    rebuild_index();
}

SkippedKeyStore& SkippedKeyStore::operator=(const SkippedKeyStore& other) {
    if (this != &other) {
        capacity_ = other.capacity_;
        order_ = other.order_;
        rebuild_index();
    }
    return *this;
}

void SkippedKeyStore::rebuild_index() {
    index_.clear();
    index_.reserve(order_.size());
    for (auto it = order_.begin(); it != order_.end(); ++it) index_.emplace(it->id, it);
}

// Keeps order_ sorted from oldest to newest and index_ in step with it. With a capacity of 2,
// inserting A, B and then A again leaves B, A; C then evicts B, whose message can no longer be
// opened from the store.
void SkippedKeyStore::insert(const Id& id, const MessageKey& key) {
    if (auto it = index_.find(id); it != index_.end()) {
        // The same id again replaces the key and counts as the newest entry.
        it->second->key = key;
        // splice moves the node without invalidating its iterator, so the index entry stays right.
        order_.splice(order_.end(), order_, it->second);
        return;
    }
    if (capacity_ == 0) return;
    if (order_.size() >= capacity_) {
        // The index entry goes first, because its id is read from the node that pop_front
        // destroys.
        index_.erase(order_.front().id);
        order_.pop_front();  // the key wipes itself
    }
    order_.push_back(Entry{id, key});
    index_.emplace(id, std::prev(order_.end()));
}

const MessageKey* SkippedKeyStore::find(const Id& id) const {
    auto it = index_.find(id);
    return it == index_.end() ? nullptr : &it->second->key;
}

void SkippedKeyStore::erase(const Id& id) {
    auto it = index_.find(id);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
}

std::vector<SkippedKeyStore::Id> SkippedKeyStore::ids() const {
    std::vector<Id> out;
    out.reserve(order_.size());
    for (const auto& e : order_) out.push_back(e.id);
    return out;
}

// ---- RatchetState -----------------------------------------------------------------------

RatchetState::RatchetState(std::span<const std::uint8_t, 32> shared_secret, bool ratchet_v2)
    : root_key_(shared_secret), dh_self_(X25519KeyPair::generate()), ratchet_v2_(ratchet_v2) {
    auto [send, recv] = ratchet_kdf::init(shared_secret);
    send_chain_ = std::move(send);
    recv_chain_ = std::move(recv);
}

RatchetState::~RatchetState() {
    // Keys wipe themselves; the counters and remote keys are wiped here.
    secure_wipe(&send_count_, sizeof send_count_);
    secure_wipe(&recv_count_, sizeof recv_count_);
    secure_wipe(&prev_send_count_, sizeof prev_send_count_);
    if (dh_remote_) secure_wipe(dh_remote_->data(), dh_remote_->size());
    if (prev_dh_remote_) secure_wipe(prev_dh_remote_->data(), prev_dh_remote_->size());
}

// Const, so a step that is never committed leaves the state alone: the next call gives the same
// message number and key with a fresh nonce. The last number ever sent is 4294967294.
CoreResult<RatchetState::SendStep> RatchetState::next_send(std::uint8_t payload_type) const {
    if (!send_chain_) return fail(CoreError::encryption_failed("No sending chain"));
    // A 32-bit message number cannot go past its last value.
    if (send_count_ == UINT32_MAX) return fail(CoreError::encryption_failed("Sending chain exhausted"));
    auto [mk, next_chain] = ratchet_kdf::chain_step(*send_chain_);
    SendStep step{std::move(mk), std::move(next_chain), {}, random_nonce()};
    step.header.dh_public = dh_self_.public_key;
    step.header.message_number = send_count_;
    // Tells the receiver how many messages the previous chain held, so it can store the keys it
    // has not yet used before moving to the new chain.
    step.header.previous_chain_length = prev_send_count_;
    step.header.payload_type = payload_type;
    return step;
}

// Call once for each sealed message: without it, the following message would reuse the same key
// and number.
void RatchetState::commit_send(SendStep& step) {
    send_chain_ = std::move(step.next_chain);
    ++send_count_;
}

CoreResult<RatchetMessage> RatchetState::encrypt(std::span<const std::uint8_t> plaintext,
                                                 std::uint8_t payload_type) {
    auto step = next_send(payload_type);
    if (!step) return fail(std::move(step).error());
    RatchetMessage m;
    m.header = step->header;
    m.nonce = step->nonce;
    ChaChaCipher cipher(step->key.span());
    const RatchetAad aad = ratchet_aad_inline(ratchet_v2_, m.header);
    auto sealed = cipher.seal(m.nonce, aad.span(), plaintext);
    if (!sealed) return fail(CoreError::encryption_failed(sealed.error().display()));
    m.ciphertext = std::move(sealed).value();
    commit_send(*step);
    return m;
}

// `buffer` comes in as kSealedHeaderSize bytes of room followed by the plaintext, and leaves as
// header and ciphertext. For 100 bytes of plaintext the part after the header grows to 116, and
// 116 is passed on as the ciphertext length.
CoreResult<void> RatchetState::seal_in_place(std::vector<std::uint8_t>& buffer, std::uint8_t payload_type) {
    if (buffer.size() < kSealedHeaderSize) return fail(CoreError::encryption_failed("aead::Error"));
    auto step = next_send(payload_type);
    if (!step) return fail(std::move(step).error());
    const std::size_t plain = buffer.size() - kSealedHeaderSize;
    // May move the vector's storage, so the spans are taken afterwards.
    buffer.resize(buffer.size() + kAeadTagLen);
    ChaChaCipher cipher(step->key.span());
    const RatchetAad aad = ratchet_aad_inline(ratchet_v2_, step->header);
    auto sealed = cipher.seal_in_place(step->nonce, aad.span(), std::span(buffer).subspan(kSealedHeaderSize));
    if (!sealed) {
        buffer.resize(buffer.size() - kAeadTagLen);
        return fail(CoreError::encryption_failed(sealed.error().display()));
    }
    write_sealed_header(std::span(buffer).first<kSealedHeaderSize>(), step->header, step->nonce,
                        plain + kAeadTagLen);
    commit_send(*step);
    return {};
}

bool RatchetState::same_state(const RatchetState& o) const {
    if (ratchet_v2_ != o.ratchet_v2_ || send_count_ != o.send_count_ || recv_count_ != o.recv_count_ ||
        prev_send_count_ != o.prev_send_count_ || dh_remote_ != o.dh_remote_ || prev_dh_remote_ != o.prev_dh_remote_ ||
        dh_self_.public_key != o.dh_self_.public_key)
        return false;
    if (!(root_key_ == o.root_key_) || !(dh_self_.secret == o.dh_self_.secret) || send_chain_ != o.send_chain_ ||
        recv_chain_ != o.recv_chain_)
        return false;
    const auto ids = skipped_.ids();
    if (ids != o.skipped_.ids()) return false;
    // The id lists are equal, so both lookups succeed and can be dereferenced.
    for (const auto& id : ids)
        if (!(*skipped_.find(id) == *o.skipped_.find(id))) return false;
    return true;
}

// Files a key under the remote key current at the time of the call, so skipped keys must be stored
// before dh_ratchet replaces dh_remote_.
SkippedKeyStore::Id RatchetState::current_chain_id(std::uint32_t number) const {
    SkippedKeyStore::Id id;
    if (dh_remote_) {
        id.dh = *dh_remote_;
        id.has_dh = true;
    }
    id.number = number;
    return id;
}

template <class Open>
auto RatchetState::decrypt_with(const MessageHeader& h, std::size_t ciphertext_size, const Open& open)
    -> decltype(open(std::declval<const MessageKey&>(), std::span<const std::uint8_t>{})) {
    if (ciphertext_size > kMaxRatchetCiphertext) {
        return fail(CoreError::decryption_failed(
            fmt::format("Message too large: {} bytes (max {})", ciphertext_size, kMaxRatchetCiphertext)));
    }
    const auto aad_bytes = ratchet_aad_inline(ratchet_v2_, h);
    const auto aad = aad_bytes.span();

    // The store is searched before the check against recv_count_, because a message passed over on
    // the current chain has a number below it. After 0, 1 and 4 arrive, recv_count_ is 5 and the
    // keys of 2 and 3 are stored: 2 opens from the store, while a repeated 1 is refused as too
    // old.
    SkippedKeyStore::Id stored_id;
    if (h.dh_public) {
        stored_id.dh = *h.dh_public;
        stored_id.has_dh = true;
    }
    stored_id.number = h.message_number;
    if (const MessageKey* key = skipped_.find(stored_id)) {
        // Returned as the AEAD gives it; a failure leaves the key stored.
        auto plain = open(*key, aad);
        if (plain) skipped_.erase(stored_id);
        return plain;
    }

    if (h.message_number < recv_count_) {
        return fail(CoreError::decryption_failed(
            fmt::format("Message too old: target={}, current={}", h.message_number, recv_count_)));
    }
    const bool new_remote_key = h.dh_public && dh_remote_ && *h.dh_public != *dh_remote_;
    if (!new_remote_key && h.message_number == recv_count_) {
        // Nothing to skip and no ratchet step: open first, then commit, without a copy.
        if (!recv_chain_) return fail(CoreError::decryption_failed("No receiving chain"));
        if (h.message_number == UINT32_MAX) return fail(exhausted_receive_count());
        auto [mk, next_chain] = ratchet_kdf::chain_step(*recv_chain_);
        // The members are set only after this succeeds, so a forged message can neither advance
        // the chain nor set dh_remote_.
        auto plain = open(mk, aad);
        if (!plain) return fail(CoreError::decryption_failed(plain.error().display()));
        if (h.dh_public && !dh_remote_) dh_remote_ = *h.dh_public;
        recv_chain_ = std::move(next_chain);
        recv_count_ = h.message_number + 1;
        return plain;
    }

    // Skipping or a ratchet step changes much of the state: work on a copy and keep it
    // only when the message opens.
    RatchetState staged(*this);
    auto plain = staged.advance_and_open(h, aad, open);
    if (plain) *this = std::move(staged);
    return plain;
}

CoreResult<std::vector<std::uint8_t>> RatchetState::decrypt(const RatchetMessage& message) {
    auto open = [&message](const MessageKey& key, std::span<const std::uint8_t> aad) {
        return ChaChaCipher(key.span()).open(message.nonce, aad, message.ciphertext);
    };
    return decrypt_with(message.header, message.ciphertext.size(), open);
}

CoreResult<std::span<std::uint8_t>> RatchetState::open_in_place(const RatchetMessageView& message) {
    // decrypt_with calls `open` at most once per message, which matters here: a failed attempt
    // leaves the bytes undefined, so no second key could be tried on them. The returned span lies
    // inside the caller's buffer.
    auto open = [&message](const MessageKey& key,
                           std::span<const std::uint8_t> aad) -> CoreResult<std::span<std::uint8_t>> {
        auto n = ChaChaCipher(key.span()).open_in_place(message.nonce, aad, message.ciphertext);
        if (!n) return fail(std::move(n).error());
        return message.ciphertext.first(*n);
    };
    return decrypt_with(message.header, message.ciphertext.size(), open);
}

// May fail after changing counters, chains or stored keys, so decrypt_with runs it on the staged
// copy and not on the live state.
template <class Open>
auto RatchetState::advance_and_open(const MessageHeader& h, std::span<const std::uint8_t> aad, const Open& open)
    -> decltype(open(std::declval<const MessageKey&>(), aad)) {
    if (h.dh_public && dh_remote_ && *h.dh_public != *dh_remote_) {
        // Must come before dh_ratchet, which replaces the chain these keys come from and resets
        // recv_count_. With recv_count_ at 3 and a previous length of 5, the keys of 3 and 4 are
        // stored; a length of 3 or less stores none.
        auto skipped = skip_message_keys(h.previous_chain_length);
        if (!skipped) return fail(std::move(skipped).error());
        auto stepped = dh_ratchet(*h.dh_public);
        if (!stepped) return fail(std::move(stepped).error());
    } else if (h.dh_public && !dh_remote_) {
        // Set before keys are skipped, so they are stored under the remote key that the late
        // messages will carry in their headers.
        dh_remote_ = *h.dh_public;
    }
    if (h.message_number > recv_count_) {
        // Stops short of the message itself: from recv_count_ 2 to number 5, the keys of 2, 3 and
        // 4 are stored and the chain step below derives that of 5.
        auto skipped = skip_message_keys(h.message_number);
        if (!skipped) return fail(std::move(skipped).error());
    }
    if (!recv_chain_) return fail(CoreError::decryption_failed("No receiving chain"));
    if (h.message_number == UINT32_MAX) return fail(exhausted_receive_count());
    auto [mk, next_chain] = ratchet_kdf::chain_step(*recv_chain_);
    auto plain = open(mk, aad);
    if (!plain) return fail(CoreError::decryption_failed(plain.error().display()));
    recv_chain_ = std::move(next_chain);
    recv_count_ = h.message_number + 1;
    return plain;
}

CoreResult<void> RatchetState::skip_message_keys(std::uint32_t until) {
    // Bounds the work one call can be made to do by a header. The sum is 64-bit because a 32-bit
    // one would wrap near the end: 4294967295 plus kMaxSkip would come out as kMaxSkip - 1.
    if (std::uint64_t{recv_count_} + kMaxSkip < until) {
        return fail(CoreError::decryption_failed("Too many skipped messages"));
    }
    if (!recv_chain_) return fail(CoreError::decryption_failed("No receiving chain"));
    ChainKey chain = *recv_chain_;
    while (recv_count_ < until) {
        auto [mk, next_chain] = ratchet_kdf::chain_step(chain);
        skipped_.insert(current_chain_id(recv_count_), mk);
        chain = std::move(next_chain);
        ++recv_count_;
    }
    recv_chain_ = std::move(chain);
    return {};
}

CoreResult<void> RatchetState::dh_ratchet(const X25519Public& remote) {
    // Kept for the headers of the new chain, and read before send_count_ is reset.
    prev_send_count_ = send_count_;
    send_count_ = 0;
    recv_count_ = 0;
    const X25519Public& first_peer = prev_dh_remote_ ? *prev_dh_remote_ : dh_remote_ ? *dh_remote_ : remote;

    // A low-order remote key makes the output all zero and the new chains predictable to
    // anyone, so it is refused as the key agreement refuses it; the step runs on a copy
    // of the state, which the caller drops.
    static const X25519Public zero{};
    auto agree = [&](X25519Secret& out, const X25519Secret& secret, const X25519Public& peer) -> CoreResult<void> {
        (void)x25519_raw(out, secret, peer);
        if (constant_time_equal(out.span(), zero)) return fail(CoreError::decryption_failed("non-contributory X25519 output"));
        return {};
    };
    X25519Secret dh_out;
    if (auto ok = agree(dh_out, dh_self_.secret, first_peer); !ok) return ok;
    // The two root steps are chained: this one gives the receiving chain from the existing private
    // key, the later one starts from root1 and gives the sending chain from a fresh key. Swapping
    // them would change both chains.
    auto [root1, recv_chain] = ratchet_kdf::root_step(root_key_, dh_out.span());

    X25519KeyPair fresh = X25519KeyPair::generate();
    if (auto ok = agree(dh_out, fresh.secret, remote); !ok) return ok;
    auto [root2, send_chain] = ratchet_kdf::root_step(root1, dh_out.span());

    root_key_ = std::move(root2);
    recv_chain_ = std::move(recv_chain);
    send_chain_ = std::move(send_chain);
    if (dh_remote_) prev_dh_remote_ = dh_remote_;
    dh_remote_ = remote;
    dh_self_ = std::move(fresh);  // the old private key is wiped by the assignment
    return {};
}

}  // namespace nolt::core
