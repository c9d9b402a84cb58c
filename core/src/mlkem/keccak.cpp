// Keccak-f[1600] and the SHA-3 / SHAKE sponges (FIPS 202).
#include "keccak.hpp"

#include <bit>
#include <cstring>

#include <hyldrex/secret.hpp>

#include "simd.hpp"

namespace hyldrex::mlkem {
namespace {

// One round a -> e. Every loop has constant bounds and is fully unrolled, so
// the compiler keeps the 25 lanes in registers and every index is a constant.
inline void keccak_round(const uint64_t* a, uint64_t* e, uint64_t rc) {
    uint64_t c[5], d[5], b[25];
    // theta
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
    // rho and pi: B[y, 2x + 3y] = ROT(A[x, y] ^ D[x], r[x, y])
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            b[y + 5 * ((2 * x + 3 * y) % 5)] = std::rotl(a[x + 5 * y] ^ d[x], rho_offsets[x + 5 * y]);
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            e[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
    // iota
    e[0] ^= rc;
}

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
    // The working lanes are scalarised into registers; only the caller's state
    // holds them in memory, and the sponges wipe that.
    uint64_t a[25], e[25];
    for (int i = 0; i < 25; ++i) a[i] = s[i];
    for (int r = 0; r < 24; r += 2) {
        keccak_round(a, e, round_constants[r]);
        keccak_round(e, a, round_constants[r + 1]);
    }
    for (int i = 0; i < 25; ++i) s[i] = a[i];
}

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
    if (active_simd() == Simd::Avx2) return keccak_f1600_x4_avx2(s);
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
