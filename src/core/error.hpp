#pragma once
// The one error type of the core: a closed set of kinds, each with a fixed display
// text that reaches the log and the console unchanged.
#include "common/binary.hpp"
#include "common/codec.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <system_error>
#include <utility>

namespace nolt::core {

enum class CoreErrorKind {
    Crypto,
    Protocol,
    Serialization,
    InvalidKey,
    HandshakeFailed,
    EncryptionFailed,
    DecryptionFailed,
    InvalidMessage,
    Ratchet,
    ServerIdentityMismatch,
};

class CoreError {
public:
    CoreError() = default;  // Crypto with an empty detail; only for Result<void, CoreError>

    static CoreError crypto(std::string detail) { return {CoreErrorKind::Crypto, std::move(detail)}; }
    static CoreError protocol(std::string detail) { return {CoreErrorKind::Protocol, std::move(detail)}; }
    static CoreError serialization(BinError inner);
    static CoreError invalid_key(std::string detail) { return {CoreErrorKind::InvalidKey, std::move(detail)}; }
    static CoreError handshake_failed(std::string detail) { return {CoreErrorKind::HandshakeFailed, std::move(detail)}; }
    static CoreError encryption_failed(std::string detail) { return {CoreErrorKind::EncryptionFailed, std::move(detail)}; }
    static CoreError decryption_failed(std::string detail) { return {CoreErrorKind::DecryptionFailed, std::move(detail)}; }
    static CoreError invalid_message(std::string detail) { return {CoreErrorKind::InvalidMessage, std::move(detail)}; }
    static CoreError ratchet(std::string detail) { return {CoreErrorKind::Ratchet, std::move(detail)}; }
    static CoreError server_identity_mismatch(std::string expected, std::string actual);

    // Conversions for lower-level failures passed straight up.
    static CoreError from_io(const std::error_code& ec);  // InvalidKey with the system's message
    static CoreError from_base64(const Base64Error& e);   // InvalidKey with the decoder's message
    CoreError(const BinError& inner) : CoreError(serialization(inner)) {}  // NOLINT: implicit by design

    CoreErrorKind kind() const { return kind_; }
    // The carried text of a one-text kind; `expected` for ServerIdentityMismatch.
    const std::string& detail() const { return text_; }
    const std::string& expected() const { return text_; }
    const std::string& actual() const { return actual_; }
    // The inner encoding error: the source of Serialization, null for every other kind.
    const BinError* source() const { return kind_ == CoreErrorKind::Serialization ? &bin_ : nullptr; }

    std::string display() const;  // e.g. "invalid key format: bad length"
    std::string debug() const;    // e.g. InvalidKey("bad length")

    // For Serialization the encoding error becomes the cause below the display text.
    operator nolt::Error() const;  // NOLINT: implicit so that NOLT_TRY crosses into Error results

    friend bool operator==(const CoreError&, const CoreError&) = default;
    friend std::ostream& operator<<(std::ostream& os, const CoreError& e);  // display text

private:
    CoreError(CoreErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    CoreErrorKind kind_ = CoreErrorKind::Crypto;
    std::string text_;
    std::string actual_;
    BinError bin_{};
};

template <typename T>
using CoreResult = Result<T, CoreError>;

// The name of a kind as Debug prints it ("InvalidKey").
const char* core_error_kind_name(CoreErrorKind kind);

}  // namespace nolt::core

template <>
struct fmt::formatter<nolt::core::CoreError> : fmt::formatter<std::string> {
    template <typename Ctx>
    auto format(const nolt::core::CoreError& e, Ctx& ctx) const {
        return fmt::formatter<std::string>::format(e.display(), ctx);
    }
};
