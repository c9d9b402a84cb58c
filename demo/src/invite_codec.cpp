// Invite text and the pending invite-secret file. Every buffer that held a
// secret is wiped before it is freed.
#include "invite_codec.hpp"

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

Bytes invite_secrets_bytes(std::span<const Bytes> secrets) {
    // Sized up front, so that no copy of a secret is left in a freed buffer.
    std::size_t size = 0;
    for (const auto& s : secrets) size += 4 + s.size();
    ByteWriter w{size};
    for (const auto& s : secrets) {
        w.put_u32_be(static_cast<uint32_t>(s.size()));
        w.put(s);
    }
    return std::move(w).finish();
}

std::vector<Bytes> parse_invite_secrets(std::span<const uint8_t> plain) {
    std::vector<Bytes> out;
    ByteReader r{plain};
    while (r.remaining() >= 4) {
        const uint32_t n = r.u32_be();
        if (r.remaining() < n) break;  // a truncated last record is dropped
        auto s = r.take(n);
        out.emplace_back(s.begin(), s.end());
    }
    return out;
}

Bytes seal_invite_secrets(KeyView storage_key, std::span<const Bytes> secrets) {
    Bytes plain = invite_secrets_bytes(secrets);
    Bytes sealed = seal_at_rest(storage_key, invite_secrets_at_rest_label, plain);
    wipe(plain);
    return sealed;
}

std::optional<std::vector<Bytes>> open_invite_secrets(KeyView storage_key, std::span<const uint8_t> blob) {
    auto plain = open_at_rest(storage_key, invite_secrets_at_rest_label, blob);
    if (!plain) return std::nullopt;
    std::vector<Bytes> secrets = parse_invite_secrets(*plain);
    wipe(*plain);
    return secrets;
}

}  // namespace hyldrex::demo
