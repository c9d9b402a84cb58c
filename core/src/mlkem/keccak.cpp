// Keccak-f[1600] and the SHA-3 / SHAKE sponges (FIPS 202).
#include "keccak.hpp"

#include <bit>
#include <cstring>

#include <hyldrex/secret.hpp>

#include "simd.hpp"

namespace hyldrex::mlkem {
namespace {

#define KECCAK_ROTL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

// One round from lanes A##xy to lanes E##xy (x + 5y = index), FIPS 202 section 3.2:
// theta, then rho and pi together (B[y, 2x + 3y] = ROT(A[x, y] ^ D[x], r[x, y])),
// then chi and iota. Written out from rho_offsets and the pi step (keccak.hpp).
#define KECCAK_ROUND(A, E, rc) \
    do { \
        const uint64_t c0 = A##00 ^ A##01 ^ A##02 ^ A##03 ^ A##04; \
        const uint64_t c1 = A##10 ^ A##11 ^ A##12 ^ A##13 ^ A##14; \
        const uint64_t c2 = A##20 ^ A##21 ^ A##22 ^ A##23 ^ A##24; \
        const uint64_t c3 = A##30 ^ A##31 ^ A##32 ^ A##33 ^ A##34; \
        const uint64_t c4 = A##40 ^ A##41 ^ A##42 ^ A##43 ^ A##44; \
        const uint64_t d0 = c4 ^ KECCAK_ROTL(c1, 1); \
        const uint64_t d1 = c0 ^ KECCAK_ROTL(c2, 1); \
        const uint64_t d2 = c1 ^ KECCAK_ROTL(c3, 1); \
        const uint64_t d3 = c2 ^ KECCAK_ROTL(c4, 1); \
        const uint64_t d4 = c3 ^ KECCAK_ROTL(c0, 1); \
        { \
            const uint64_t b0 = (A##00 ^ d0); \
            const uint64_t b1 = KECCAK_ROTL(A##11 ^ d1, 44); \
            const uint64_t b2 = KECCAK_ROTL(A##22 ^ d2, 43); \
            const uint64_t b3 = KECCAK_ROTL(A##33 ^ d3, 21); \
            const uint64_t b4 = KECCAK_ROTL(A##44 ^ d4, 14); \
            E##00 = b0 ^ (~b1 & b2); \
            E##10 = b1 ^ (~b2 & b3); \
            E##20 = b2 ^ (~b3 & b4); \
            E##30 = b3 ^ (~b4 & b0); \
            E##40 = b4 ^ (~b0 & b1); \
        } \
        { \
            const uint64_t b0 = KECCAK_ROTL(A##30 ^ d3, 28); \
            const uint64_t b1 = KECCAK_ROTL(A##41 ^ d4, 20); \
            const uint64_t b2 = KECCAK_ROTL(A##02 ^ d0, 3); \
            const uint64_t b3 = KECCAK_ROTL(A##13 ^ d1, 45); \
            const uint64_t b4 = KECCAK_ROTL(A##24 ^ d2, 61); \
            E##01 = b0 ^ (~b1 & b2); \
            E##11 = b1 ^ (~b2 & b3); \
            E##21 = b2 ^ (~b3 & b4); \
            E##31 = b3 ^ (~b4 & b0); \
            E##41 = b4 ^ (~b0 & b1); \
        } \
        { \
            const uint64_t b0 = KECCAK_ROTL(A##10 ^ d1, 1); \
            const uint64_t b1 = KECCAK_ROTL(A##21 ^ d2, 6); \
            const uint64_t b2 = KECCAK_ROTL(A##32 ^ d3, 25); \
            const uint64_t b3 = KECCAK_ROTL(A##43 ^ d4, 8); \
            const uint64_t b4 = KECCAK_ROTL(A##04 ^ d0, 18); \
            E##02 = b0 ^ (~b1 & b2); \
            E##12 = b1 ^ (~b2 & b3); \
            E##22 = b2 ^ (~b3 & b4); \
            E##32 = b3 ^ (~b4 & b0); \
            E##42 = b4 ^ (~b0 & b1); \
        } \
        { \
            const uint64_t b0 = KECCAK_ROTL(A##40 ^ d4, 27); \
            const uint64_t b1 = KECCAK_ROTL(A##01 ^ d0, 36); \
            const uint64_t b2 = KECCAK_ROTL(A##12 ^ d1, 10); \
            const uint64_t b3 = KECCAK_ROTL(A##23 ^ d2, 15); \
            const uint64_t b4 = KECCAK_ROTL(A##34 ^ d3, 56); \
            E##03 = b0 ^ (~b1 & b2); \
            E##13 = b1 ^ (~b2 & b3); \
            E##23 = b2 ^ (~b3 & b4); \
            E##33 = b3 ^ (~b4 & b0); \
            E##43 = b4 ^ (~b0 & b1); \
        } \
        { \
            const uint64_t b0 = KECCAK_ROTL(A##20 ^ d2, 62); \
            const uint64_t b1 = KECCAK_ROTL(A##31 ^ d3, 55); \
            const uint64_t b2 = KECCAK_ROTL(A##42 ^ d4, 39); \
            const uint64_t b3 = KECCAK_ROTL(A##03 ^ d0, 41); \
            const uint64_t b4 = KECCAK_ROTL(A##14 ^ d1, 2); \
            E##04 = b0 ^ (~b1 & b2); \
            E##14 = b1 ^ (~b2 & b3); \
            E##24 = b2 ^ (~b3 & b4); \
            E##34 = b3 ^ (~b4 & b0); \
            E##44 = b4 ^ (~b0 & b1); \
        } \
        E##00 ^= (rc); \
    } while (0)


inline uint64_t load64_le(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void store64_le(uint8_t* p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

inline void xor_byte(KeccakState& s, std::size_t i, uint8_t v) {
    s[i / 8] ^= static_cast<uint64_t>(v) << (8 * (i % 8));
}

inline uint8_t get_byte(const KeccakState& s, std::size_t i) {
    return static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8)));
}

}  // namespace

void keccak_f1600(KeccakState& s) {
    // Lane (x, y) lives in the local a<x><y>: plain scalars the compiler keeps
    // in registers, and cheap even in an unoptimised sanitizer build. The
    // working lanes are not wiped; only the caller's state holds them in
    // memory, and the sponges wipe that.
    uint64_t a00 = s[0], a10 = s[1], a20 = s[2], a30 = s[3], a40 = s[4];
    uint64_t a01 = s[5], a11 = s[6], a21 = s[7], a31 = s[8], a41 = s[9];
    uint64_t a02 = s[10], a12 = s[11], a22 = s[12], a32 = s[13], a42 = s[14];
    uint64_t a03 = s[15], a13 = s[16], a23 = s[17], a33 = s[18], a43 = s[19];
    uint64_t a04 = s[20], a14 = s[21], a24 = s[22], a34 = s[23], a44 = s[24];
    uint64_t e00, e10, e20, e30, e40;
    uint64_t e01, e11, e21, e31, e41;
    uint64_t e02, e12, e22, e32, e42;
    uint64_t e03, e13, e23, e33, e43;
    uint64_t e04, e14, e24, e34, e44;
    for (int r = 0; r < 24; r += 2) {
        KECCAK_ROUND(a, e, round_constants[r]);
        KECCAK_ROUND(e, a, round_constants[r + 1]);
    }
    s[0] = a00; s[1] = a10; s[2] = a20; s[3] = a30; s[4] = a40;
    s[5] = a01; s[6] = a11; s[7] = a21; s[8] = a31; s[9] = a41;
    s[10] = a02; s[11] = a12; s[12] = a22; s[13] = a32; s[14] = a42;
    s[15] = a03; s[16] = a13; s[17] = a23; s[18] = a33; s[19] = a43;
    s[20] = a04; s[21] = a14; s[22] = a24; s[23] = a34; s[24] = a44;
}

#undef KECCAK_ROUND
#undef KECCAK_ROTL

void wipe_state(KeccakState& s) { wipe({reinterpret_cast<uint8_t*>(s.data()), sizeof s}); }

template <std::size_t Rate, uint8_t Suffix>
void Sponge<Rate, Suffix>::absorb(std::span<const uint8_t> in) {
    const uint8_t* p = in.data();
    std::size_t n = in.size();
    while (n > 0) {
        if (pos_ == 0 && n >= Rate) {
            for (std::size_t i = 0; i < Rate / 8; ++i) s_[i] ^= load64_le(p + 8 * i);
            keccak_f1600(s_);
            p += Rate;
            n -= Rate;
            continue;
        }
        std::size_t take = Rate - pos_ < n ? Rate - pos_ : n;
        for (std::size_t i = 0; i < take; ++i) xor_byte(s_, pos_ + i, p[i]);
        pos_ += take;
        p += take;
        n -= take;
        if (pos_ == Rate) {
            keccak_f1600(s_);
            pos_ = 0;
        }
    }
}

template <std::size_t Rate, uint8_t Suffix>
void Sponge<Rate, Suffix>::finish() {
    // FIPS 202, 5.1 (pad10*1) with the domain bits in front of it.
    xor_byte(s_, pos_, Suffix);
    xor_byte(s_, Rate - 1, 0x80);
    keccak_f1600(s_);
    pos_ = 0;
    squeezing_ = true;
}

template <std::size_t Rate, uint8_t Suffix>
void Sponge<Rate, Suffix>::squeeze(std::span<uint8_t> out) {
    if (!squeezing_) finish();
    uint8_t* p = out.data();
    std::size_t n = out.size();
    while (n > 0) {
        if (pos_ == Rate) {
            keccak_f1600(s_);
            pos_ = 0;
        }
        if (pos_ % 8 == 0 && n >= 8) {
            std::size_t lanes = (Rate - pos_) / 8 < n / 8 ? (Rate - pos_) / 8 : n / 8;
            for (std::size_t i = 0; i < lanes; ++i) store64_le(p + 8 * i, s_[pos_ / 8 + i]);
            pos_ += 8 * lanes;
            p += 8 * lanes;
            n -= 8 * lanes;
            continue;
        }
        *p++ = get_byte(s_, pos_++);
        --n;
    }
}

template <std::size_t Rate, uint8_t Suffix>
void Sponge<Rate, Suffix>::squeeze_blocks(std::span<uint8_t> out) {
    if (!squeezing_) finish();
    for (std::size_t off = 0; off + Rate <= out.size(); off += Rate) {
        if (pos_ == Rate) keccak_f1600(s_);
        for (std::size_t i = 0; i < Rate / 8; ++i) store64_le(out.data() + off + 8 * i, s_[i]);
        pos_ = Rate;
    }
}

template class Sponge<136, 0x06>;
template class Sponge<72, 0x06>;
template class Sponge<168, 0x1f>;
template class Sponge<136, 0x1f>;

void keccak_f1600_x4_portable(KeccakX4& x4, std::size_t lanes) {
    KeccakState one;
    for (std::size_t j = 0; j < lanes; ++j) {
        for (std::size_t l = 0; l < 25; ++l) one[l] = x4.s[4 * l + j];
        keccak_f1600(one);
        for (std::size_t l = 0; l < 25; ++l) x4.s[4 * l + j] = one[l];
    }
    wipe_state(one);
}

void keccak_f1600_x4(KeccakX4& s, std::size_t lanes) {
#ifdef HYLDREX_MLKEM_X86
    switch (active_simd()) {
    case Simd::Avx512: return keccak_f1600_x4_avx512(s);
    case Simd::Avx2: return keccak_f1600_x4_avx2(s);
    case Simd::Portable: break;
    }
#endif
    keccak_f1600_x4_portable(s, lanes);
}

template <std::size_t Rate>
ShakeX4<Rate>::ShakeX4(const std::array<std::span<const uint8_t>, 4>& in, std::size_t lanes) : lanes_(lanes) {
    st_.s.fill(0);
    std::array<uint8_t, Rate> block;
    for (std::size_t j = 0; j < 4; ++j) {
        // FIPS 202: the SHAKE domain bits 1111 and pad10*1 after the message.
        block.fill(0);
        std::copy(in[j].begin(), in[j].end(), block.begin());
        block[in[j].size()] ^= 0x1f;
        block[Rate - 1] ^= 0x80;
        for (std::size_t l = 0; l < Rate / 8; ++l) st_.s[4 * l + j] = load64_le(block.data() + 8 * l);
    }
    wipe(block);
}

template <std::size_t Rate>
ShakeX4<Rate>::~ShakeX4() {
    wipe({reinterpret_cast<uint8_t*>(st_.s.data()), sizeof st_.s});
}

template <std::size_t Rate>
void ShakeX4<Rate>::squeeze_block(const std::array<uint8_t*, 4>& out) {
    keccak_f1600_x4(st_, lanes_);
    for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t l = 0; l < Rate / 8; ++l) store64_le(out[j] + 8 * l, st_.s[4 * l + j]);
}

template class ShakeX4<168>;
template class ShakeX4<136>;

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> in) {
    Sha3_256 h;
    h.absorb(in);
    std::array<uint8_t, 32> out;
    h.squeeze(out);
    return out;
}

std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> in) {
    Sha3_512 h;
    h.absorb(in);
    std::array<uint8_t, 64> out;
    h.squeeze(out);
    return out;
}

}  // namespace hyldrex::mlkem
