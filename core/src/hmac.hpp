// HMAC-SHA-256 (RFC 2104) with the key's two padded blocks absorbed once
// (RFC 2104, section 4), so every MAC under one key costs two compressions
// less. The ratchet runs several MACs per message under each chain key.
#pragma once

#include <initializer_list>
#include <span>

// The SHA-256 block interface is deprecated in OpenSSL 3 but is what lets the
// padded key blocks be absorbed once and reused.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <hyldrex/crypto.hpp>

namespace hyldrex {

class HmacKey {
public:
    explicit HmacKey(std::span<const uint8_t> key) {
        constexpr std::size_t block = 64;
        Secret<block> k0;
        if (key.size() > block) {
            auto digest = sha256(key);
            std::copy(digest.begin(), digest.end(), k0.data());
            wipe(digest);
        } else {
            std::copy(key.begin(), key.end(), k0.data());
        }
        Secret<block> pad;
        absorb(k0, 0x36, pad, inner_);
        absorb(k0, 0x5c, pad, outer_);
    }
    ~HmacKey() {
        wipe({reinterpret_cast<uint8_t*>(&inner_), sizeof inner_});
        wipe({reinterpret_cast<uint8_t*>(&outer_), sizeof outer_});
    }
    HmacKey(const HmacKey&) = delete;
    HmacKey& operator=(const HmacKey&) = delete;

    /// HMAC of the concatenation of `parts` into `out`.
    void mac(std::initializer_list<std::span<const uint8_t>> parts, Secret<32>& out) const {
        SHA256_CTX ctx = inner_;
        for (auto p : parts) SHA256_Update(&ctx, p.data(), p.size());
        Secret<32> inner_hash;
        SHA256_Final(inner_hash.data(), &ctx);
        ctx = outer_;
        SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
        SHA256_Final(out.data(), &ctx);
        wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
    }

private:
    static void absorb(const Secret<64>& k0, uint8_t fill, Secret<64>& pad, SHA256_CTX& ctx) {
        for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = static_cast<uint8_t>(k0[i] ^ fill);
        SHA256_Init(&ctx);
        SHA256_Update(&ctx, pad.data(), pad.size());
    }
    SHA256_CTX inner_;
    SHA256_CTX outer_;
};

}  // namespace hyldrex
