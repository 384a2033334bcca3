/*
 * Converts fixed-size keys to and from Base64 strings and parses a whole bundle through the record
 * description, which calls these codecs field by field.
 */
#include "core/crypto/bundle.hpp"

#include "common/codec.hpp"

namespace nolt::core {

template <std::size_t N>
record::ReadStatus Base64KeyCodec<N>::read(const record::Value& v, std::array<std::uint8_t, N>& out) {
    if (!v.is_string()) return fail(record::errors::invalid_type(v, expected()));
    auto decoded = base64_decode(v.text);
    if (!decoded) return fail(record::errors::custom(decoded.error().message(), v.pos));
    // Checked before the copy, which would run past `out` on longer input.
    if (decoded->size() != N) return fail(record::errors::custom("Invalid byte array length", v.pos));
    std::copy(decoded->begin(), decoded->end(), out.begin());
    return {};
}

template <std::size_t N>
void Base64KeyCodec<N>::write(record::JsonWriter& w, const std::array<std::uint8_t, N>& key) {
    w.string(base64_encode(key));
}

// Another N needs its own instantiation here, or it fails to link.
template struct Base64KeyCodec<32>;
template struct Base64KeyCodec<64>;

Result<X3DHPublicBundle> read_prekey_bundle(std::string_view text) {
    return record::from_json<X3DHPublicBundle>(text);
}

}  // namespace nolt::core
