// Invite text. A buffer that held a secret is wiped before it is freed.
#include "clients/invite_codec.hpp"

#include <hyldrex/secret.hpp>

namespace hyldrex::demo {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Bytes> from_hex(std::string_view text) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(ws);
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(ws) - first + 1);
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Bytes outside ASCII (any part of a multi-byte character) are no digit.
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            wipe(out);
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace hyldrex::demo
