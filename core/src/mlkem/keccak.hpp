// Keccak-f[1600] and the FIPS 202 sponges ML-KEM hashes with: SHA3-256, SHA3-512,
// SHAKE128 (squeezed incrementally) and SHAKE256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "simd.hpp"

namespace hyldrex::mlkem {

using KeccakState = std::array<uint64_t, 25>;

// FIPS 202, Algorithm 6 (iota): RC[i] for the 24 rounds, from the rc(t) LFSR.
inline constexpr std::array<uint64_t, 24> round_constants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// FIPS 202, Algorithm 2 (rho): offset of lane x + 5y, (t+1)(t+2)/2 mod 64 along
// the walk (x, y) <- (y, 2x + 3y) that starts at (1, 0).
inline constexpr std::array<int, 25> rho_offsets = {
    0,  1,  62, 28, 27,  //
    36, 44, 6,  55, 20,  //
    3,  10, 43, 25, 39,  //
    41, 45, 15, 21, 8,   //
    18, 2,  61, 56, 14,
};

/// FIPS 202, Algorithm 7: Keccak-p[1600, 24], lane (x, y) at index x + 5y.
void keccak_f1600(KeccakState& s);

/// Wipes a Keccak state that has seen secret input.
void wipe_state(KeccakState& s);

/// A FIPS 202 sponge with capacity 1600 - 8*Rate bits and the domain bits of
/// `Suffix` (0x06 for SHA3, 0x1f for SHAKE) placed before pad10*1. Absorb any
/// number of times, then squeeze any number of times; the first squeeze pads.
/// The state is wiped on destruction, since the input is often secret.
template <std::size_t Rate, uint8_t Suffix>
class Sponge {
public:
    static constexpr std::size_t rate = Rate;

    Sponge() { s_.fill(0); }
    Sponge(const Sponge&) = delete;
    Sponge& operator=(const Sponge&) = delete;
    ~Sponge() { wipe_state(s_); }

    /// An explicit copy of the whole sponge, for reading a running hash midway.
    Sponge clone() const { return Sponge{*this, 0}; }

    void absorb(std::span<const uint8_t> in);
    void squeeze(std::span<uint8_t> out);
    /// Squeezes whole blocks into `out` (a multiple of Rate bytes long); only
    /// valid while the output read so far is itself a whole number of blocks.
    void squeeze_blocks(std::span<uint8_t> out);

private:
    Sponge(const Sponge& other, int) : s_(other.s_), pos_(other.pos_), squeezing_(other.squeezing_) {}
    void finish();

    KeccakState s_;
    std::size_t pos_ = 0;  // bytes of the current block absorbed or squeezed
    bool squeezing_ = false;
};

using Sha3_256 = Sponge<136, 0x06>;
using Sha3_512 = Sponge<72, 0x06>;
using Shake128 = Sponge<168, 0x1f>;
using Shake256 = Sponge<136, 0x1f>;

extern template class Sponge<136, 0x06>;
extern template class Sponge<72, 0x06>;
extern template class Sponge<168, 0x1f>;
extern template class Sponge<136, 0x1f>;

/// Four Keccak-f[1600] states side by side: lane l of instance j at index
/// 4l + j, the layout of four 64-bit lanes in one 256-bit register.
struct KeccakX4 {
    alignas(32) std::array<uint64_t, 100> s;
};

/// Keccak-f[1600] on the first `lanes` states (the vector code does all four
/// for the price of one call), with the implementation active_simd() names.
void keccak_f1600_x4(KeccakX4& s, std::size_t lanes = 4);
void keccak_f1600_x4_portable(KeccakX4& s, std::size_t lanes = 4);
#ifdef HYLDREX_MLKEM_X86
/// Needs AVX2.
void keccak_f1600_x4_avx2(KeccakX4& s);
/// Needs AVX-512F and AVX-512VL.
void keccak_f1600_x4_avx512(KeccakX4& s);
#endif

/// Four SHAKE instances (Rate 168: SHAKE128, 136: SHAKE256) run in parallel,
/// each over one input shorter than a block, squeezed a block at a time. This
/// is how the matrix and the noise polynomials are sampled, four at a time.
template <std::size_t Rate>
class ShakeX4 {
public:
    static constexpr std::size_t rate = Rate;

    /// Absorbs in[j] into instance j and pads it; every in[j] is shorter than
    /// Rate. Only the first `lanes` instances need to be right.
    explicit ShakeX4(const std::array<std::span<const uint8_t>, 4>& in, std::size_t lanes = 4);
    ShakeX4(const ShakeX4&) = delete;
    ShakeX4& operator=(const ShakeX4&) = delete;
    ~ShakeX4();

    /// The next Rate bytes of every instance, into out[j].
    void squeeze_block(const std::array<uint8_t*, 4>& out);

private:
    KeccakX4 st_;
    std::size_t lanes_;
};

extern template class ShakeX4<168>;
extern template class ShakeX4<136>;

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> in);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> in);

}  // namespace hyldrex::mlkem
