#pragma once
// A server's public key material (its prekey bundle), as read from the bundle file and
// as handed to the X3DH agreement.
#include "common/record.hpp"
#include "common/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nolt::core {

struct X3DHPublicBundle {
    std::array<std::uint8_t, 32> identity_key{};         // Ed25519
    std::array<std::uint8_t, 32> identity_x25519_key{};  // X25519
    std::optional<std::array<std::uint8_t, 64>> identity_x25519_signature;
    std::array<std::uint8_t, 32> signed_prekey{};
    std::array<std::uint8_t, 64> prekey_signature{};
    std::optional<std::array<std::uint8_t, 32>> one_time_prekey;
    std::uint32_t identity_key_version = 1;
    std::optional<std::array<std::uint8_t, 64>> rotation_signature;
    std::uint32_t capabilities = 0;  // bit 0: the server speaks ratchet version 2

    bool operator==(const X3DHPublicBundle&) const = default;
};

// Reads one JSON document holding the bundle (object or positional array); only white
// space may follow it. The error is the JSON reader's, with its position.
Result<X3DHPublicBundle> read_prekey_bundle(std::string_view text);

// The field codec of a key or signature: a standard Base64 string of exactly N bytes.
// Errors: the Base64 decoder's message, or "Invalid byte array length".
template <std::size_t N>
struct Base64KeyCodec {
    static std::string expected() { return "a string"; }
    static record::ReadStatus read(const record::Value& v, std::array<std::uint8_t, N>& out);
    static void write(record::JsonWriter& w, const std::array<std::uint8_t, N>& key);
};

inline auto describe_record(record::type_tag<X3DHPublicBundle>) {
    using T = X3DHPublicBundle;
    using namespace record;
    using K32 = Base64KeyCodec<32>;
    using K64 = Base64KeyCodec<64>;
    return define_record<T>("X3DHPublicBundle",
                            field<K32>("identity_key", &T::identity_key, required),
                            field<K32>("identity_x25519_key", &T::identity_x25519_key, required),
                            field<Optional<K64>>("identity_x25519_signature", &T::identity_x25519_signature),
                            field<K32>("signed_prekey", &T::signed_prekey, required),
                            field<K64>("prekey_signature", &T::prekey_signature, required),
                            field<Optional<K32>>("one_time_prekey", &T::one_time_prekey, required),
                            field("identity_key_version", &T::identity_key_version),
                            field<Optional<K64>>("rotation_signature", &T::rotation_signature),
                            field("capabilities", &T::capabilities));
}

}  // namespace nolt::core
