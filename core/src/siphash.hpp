// SipHash-2-4 (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// 2012): a keyed 64-bit hash for hash tables whose keys outsiders choose, so
// that nobody who lacks the key can aim many keys at one bucket.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>

namespace hyldrex {

using SipKey = std::array<uint64_t, 2>;

inline uint64_t siphash24(const SipKey& key, std::span<const uint8_t> in) {
    uint64_t v0 = key[0] ^ 0x736f6d6570736575ULL;
    uint64_t v1 = key[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = key[0] ^ 0x6c7967656e657261ULL;
    uint64_t v3 = key[1] ^ 0x7465646279746573ULL;
    const auto sip_round = [&] {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    };
    const auto absorb = [&](uint64_t m) {
        v3 ^= m;
        sip_round();
        sip_round();
        v0 ^= m;
    };
    const std::size_t whole = in.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        for (int j = 7; j >= 0; --j) m = (m << 8) | in[i + static_cast<std::size_t>(j)];  // little-endian
        absorb(m);
    }
    // The last word: the remaining bytes, and the length's low byte on top.
    uint64_t last = static_cast<uint64_t>(in.size()) << 56;
    for (std::size_t j = whole; j < in.size(); ++j) last |= uint64_t{in[j]} << (8 * (j - whole));
    absorb(last);
    v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) sip_round();
    return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace hyldrex
