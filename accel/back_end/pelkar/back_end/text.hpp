// Text that the runtime core and the back ends write into messages and paths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace pelkar::detail {

// Outside input, shown in a message: printable ASCII as it is, every other
// byte escaped, so that the message stays one readable line; beyond `shown`
// bytes, cut with "...".
inline std::string quoted(std::string_view text, std::size_t shown = std::string_view::npos) {
    std::string out = "\"";
    for (const char c : text.substr(0, shown)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    out += text.size() > shown ? "\"..." : "\"";
    return out;
}

// Bytes as lower-case hex digits, two a byte (a device's UUID in its path).
inline std::string hex(const std::uint8_t* bytes, std::size_t count) {
    std::string text;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        text += digits;
    }
    return text;
}

}  // namespace pelkar::detail
