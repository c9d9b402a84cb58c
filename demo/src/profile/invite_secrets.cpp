// The pending invite-secret file. Every buffer that held a secret is wiped
// before it is freed.
#include "profile/invite_secrets.hpp"

namespace hyldrex::demo {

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
