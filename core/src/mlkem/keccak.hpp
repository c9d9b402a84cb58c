// Keccak-f[1600] and the FIPS 202 sponges ML-KEM hashes with: SHA3-256, SHA3-512,
// SHAKE128 (squeezed incrementally) and SHAKE256.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hyldrex::mlkem {

using KeccakState = std::array<uint64_t, 25>;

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

std::array<uint8_t, 32> sha3_256(std::span<const uint8_t> in);
std::array<uint8_t, 64> sha3_512(std::span<const uint8_t> in);

}  // namespace hyldrex::mlkem
