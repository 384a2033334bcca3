/*
 * Pins the exact texts a CoreError gives to users and logs, and how it turns into the wider
 * nolt::Error. Each error has a display text, a quoted debug text and an optional source.
 * Conversion keeps the display text as the message and turns a source, when there is one, into a
 * cause. The last test sends an error through NOLT_TRY, where that conversion happens on early
 * return.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace nolt::core {
namespace {

// The strings are spelled out in full because a change of wording must fail here. The decryption
// row shows how the two forms differ: display keeps the real quotes and newline, while debug
// writes them as backslash escapes inside quotes. An empty detail still leaves the prefix with its
// trailing space.
TEST(CoreError, DisplayAndDebugTextsOfEveryKind) {
    const struct {
        CoreError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {CoreError::crypto("bad"), "crypto error: bad", R"(Crypto("bad"))"},
        {CoreError::protocol("p"), "protocol error: p", R"(Protocol("p"))"},
        {CoreError::invalid_key(""), "invalid key format: ", R"(InvalidKey(""))"},
        {CoreError::handshake_failed("h"), "handshake failed: h", R"(HandshakeFailed("h"))"},
        {CoreError::encryption_failed("e"), "encryption failed: e", R"(EncryptionFailed("e"))"},
        {CoreError::decryption_failed("d \"q\"\n"), "decryption failed: d \"q\"\n",
         R"(DecryptionFailed("d \"q\"\n"))"},
        {CoreError::invalid_message("m"), "invalid message: m", R"(InvalidMessage("m"))"},
        {CoreError::ratchet("r"), "ratchet error: r", R"(Ratchet("r"))"},
        {CoreError::server_identity_mismatch("ik:1:aa", "ik:1:bb"),
         "server identity mismatch: expected ik:1:aa, got ik:1:bb",
         R"(ServerIdentityMismatch { expected: "ik:1:aa", actual: "ik:1:bb" })"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
        EXPECT_EQ(c.error.source(), nullptr) << c.display;
        // Outside the core the display text is the whole message, with no cause.
        nolt::Error general = c.error;
        EXPECT_EQ(general.message(), c.display);
        EXPECT_TRUE(general.causes().empty());
    }
}

TEST(CoreError, SerializationCarriesTheEncodingErrorAsSource) {
    const BinError inner = BinError::unexpected_eof();
    CoreError e = inner;  // the conversion a core operation uses to pass it up
    EXPECT_EQ(e.kind(), CoreErrorKind::Serialization);
    EXPECT_EQ(e.display(), "serialization error: " + inner.to_string());
    EXPECT_EQ(e.display(), "serialization error: io error: unexpected end of file");
    EXPECT_EQ(e.debug(), "Serialization(" + inner.debug() + ")");
    ASSERT_NE(e.source(), nullptr);
    // The comparison is by value, so the source must hold an equal BinError and need not be the
    // same object.
    EXPECT_EQ(*e.source(), inner);
    nolt::Error general = e;
    EXPECT_EQ(general.message(), e.display());
    EXPECT_EQ(general.causes(), std::vector<std::string>{inner.to_string()});
}

TEST(CoreError, LowerLevelFailuresBecomeInvalidKey) {
    auto io = CoreError::from_io(std::error_code(ENOENT, std::generic_category()));
    EXPECT_EQ(io.kind(), CoreErrorKind::InvalidKey);
    EXPECT_EQ(io.display(), "invalid key format: No such file or directory");

    // Two base64 characters carry one byte, here with zero spare bits, so the absence of the
    // closing == is the only thing wrong with this input.
    auto decoded = base64_decode("Zg");
    ASSERT_FALSE(decoded.ok());
    auto b64 = CoreError::from_base64(decoded.error());
    EXPECT_EQ(b64.kind(), CoreErrorKind::InvalidKey);
    EXPECT_EQ(b64.display(), "invalid key format: Invalid padding");
}

TEST(CoreError, CrossesIntoGeneralResultsThroughTry) {
    auto inner = []() -> CoreResult<int> { return fail(CoreError::ratchet("x")); };
    auto outer = [&]() -> Result<int> {
        // inner fails, so NOLT_TRY leaves outer before v is used and the CoreError becomes the
        // error type of Result on the way out.
        NOLT_TRY(int v, inner());
        return v;
    };
    auto r = outer();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ratchet error: x");
    EXPECT_EQ(fmt::format("{}", CoreError::ratchet("y")), "ratchet error: y");
}

}  // namespace
}  // namespace nolt::core
