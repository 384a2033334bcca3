#include "platform/platform.hpp"

#include <fmt/format.h>

namespace nolt::platform {

namespace {

const char* win32_message(std::uint32_t code) {
    switch (code) {
        case kErrorFileNotFound: return "The system cannot find the file specified.";
        case kErrorPathNotFound: return "The system cannot find the path specified.";
        case kErrorAccessDenied: return "Access is denied.";
        case kErrorInvalidHandle: return "The handle is invalid.";
        case kErrorInvalidData: return "The data is invalid.";
        case kErrorInvalidParameter: return "The parameter is incorrect.";
        default: return nullptr;
    }
}

}  // namespace

std::string SystemError::text() const {
    if (code & 0x80000000u) {
        const char* message = nullptr;
        if ((code & 0xFFFF0000u) == 0x80070000u) message = win32_message(code & 0xFFFFu);
        else if (code == kHresultFail) message = "Unspecified error";
        return fmt::format("{} (0x{:08X})", message ? message : "Unknown error", code);
    }
    const char* message = win32_message(code);
    return fmt::format("{} (os error {})", message ? message : "Unknown error", code);
}

std::u16string widen_path(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        std::size_t len = 0;
        char32_t cp = 0;
        if (b < 0x80) {
            len = 1;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            len = 2;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            cp = b & 0x07;
        }
        bool ok = len != 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < min_for_len[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)) ok = false;
        if (!ok) {
            out.push_back(static_cast<char16_t>(0xDC00 + b));  // one lone surrogate per stray byte
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Walks UTF-16; on_lone(unit) decides what an unpaired surrogate becomes (false: stop).
template <typename OnLone>
bool decode_utf16(std::u16string_view text, std::string& out, OnLone on_lone) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            if (!on_lone(u)) return false;
        } else {
            append_utf8(out, u);
        }
    }
    return true;
}

}  // namespace

std::string narrow_path(std::u16string_view text) {
    std::string out;
    decode_utf16(text, out, [&](char16_t u) {
        if (u >= 0xDC80 && u <= 0xDCFF) out.push_back(static_cast<char>(u - 0xDC00));  // a stray byte
        else out += "\xEF\xBF\xBD";  // a surrogate no byte came from: U+FFFD
        return true;
    });
    return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view text) {
    std::string out;
    if (!decode_utf16(text, out, [](char16_t) { return false; })) return std::nullopt;
    return out;
}

}  // namespace nolt::platform
