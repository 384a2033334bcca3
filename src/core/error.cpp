/*
 * Builds the core's errors and turns them into text. The factories store what a kind carries: one
 * text for most kinds, an encoding error for Serialization, and an expected and an actual text for
 * ServerIdentityMismatch. The text functions and the conversion to nolt::Error then choose by kind
 * which of these to read, so a kind and its stored values must agree.
 */
#include "core/error.hpp"

#include "common/debug_text.hpp"

#include <ostream>

namespace nolt::core {

const char* core_error_kind_name(CoreErrorKind kind) {
    switch (kind) {
        case CoreErrorKind::Crypto: return "Crypto";
        case CoreErrorKind::Protocol: return "Protocol";
        case CoreErrorKind::Serialization: return "Serialization";
        case CoreErrorKind::InvalidKey: return "InvalidKey";
        case CoreErrorKind::HandshakeFailed: return "HandshakeFailed";
        case CoreErrorKind::EncryptionFailed: return "EncryptionFailed";
        case CoreErrorKind::DecryptionFailed: return "DecryptionFailed";
        case CoreErrorKind::InvalidMessage: return "InvalidMessage";
        case CoreErrorKind::Ratchet: return "Ratchet";
        case CoreErrorKind::ServerIdentityMismatch: return "ServerIdentityMismatch";
    }
    // Reached only by a value outside the enumerators. Without a default case the compiler can
    // warn when a new kind is not handled here.
    return "";
}

// The text stays empty, so detail() is empty for this kind; display() and debug() take their words
// from bin_.
CoreError CoreError::serialization(BinError inner) {
    CoreError e(CoreErrorKind::Serialization, {});
    e.bin_ = std::move(inner);
    return e;
}

CoreError CoreError::server_identity_mismatch(std::string expected, std::string actual) {
    CoreError e(CoreErrorKind::ServerIdentityMismatch, std::move(expected));
    e.actual_ = std::move(actual);
    return e;
}

// Only the message survives: the numeric code and its category are dropped, so callers cannot
// branch on them later.
CoreError CoreError::from_io(const std::error_code& ec) { return invalid_key(ec.message()); }

CoreError CoreError::from_base64(const Base64Error& e) { return invalid_key(e.message()); }

std::string CoreError::display() const {
    switch (kind_) {
        case CoreErrorKind::Crypto: return "crypto error: " + text_;
        case CoreErrorKind::Protocol: return "protocol error: " + text_;
        case CoreErrorKind::Serialization: return "serialization error: " + bin_.to_string();
        case CoreErrorKind::InvalidKey: return "invalid key format: " + text_;
        case CoreErrorKind::HandshakeFailed: return "handshake failed: " + text_;
        case CoreErrorKind::EncryptionFailed: return "encryption failed: " + text_;
        case CoreErrorKind::DecryptionFailed: return "decryption failed: " + text_;
        case CoreErrorKind::InvalidMessage: return "invalid message: " + text_;
        case CoreErrorKind::Ratchet: return "ratchet error: " + text_;
        case CoreErrorKind::ServerIdentityMismatch:
            return "server identity mismatch: expected " + text_ + ", got " + actual_;
    }
    return {};
}

std::string CoreError::debug() const {
    switch (kind_) {
        case CoreErrorKind::Serialization: return "Serialization(" + bin_.debug() + ")";
        case CoreErrorKind::ServerIdentityMismatch:
            return "ServerIdentityMismatch { expected: " + debug_quoted(text_) + ", actual: " + debug_quoted(actual_) + " }";
        // Covers the eight kinds that carry a single text.
        default: return std::string(core_error_kind_name(kind_)) + "(" + debug_quoted(text_) + ")";
    }
}

CoreError::operator nolt::Error() const {
    // The encoding text shows at both levels, since display() already includes it after its
    // prefix.
    if (kind_ == CoreErrorKind::Serialization) return nolt::Error(bin_.to_string()).context(display());
    return nolt::Error(display());
}

std::ostream& operator<<(std::ostream& os, const CoreError& e) { return os << e.display(); }

}  // namespace nolt::core
