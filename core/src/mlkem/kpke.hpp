// K-PKE, the public-key encryption scheme under ML-KEM (FIPS 203, section 5).
#pragma once

#include <cstdint>
#include <span>

#include "params.hpp"

namespace hyldrex::mlkem {

/// FIPS 203, Algorithm 13 (K-PKE.KeyGen) from the 32-byte seed d.
void kpke_keygen(std::span<const uint8_t, 32> d, std::span<uint8_t, ek_size> ek,
                 std::span<uint8_t, dk_pke_size> dk_pke);

/// FIPS 203, Algorithm 14 (K-PKE.Encrypt) of the 32-byte message m with randomness r.
void kpke_encrypt(std::span<const uint8_t, ek_size> ek, std::span<const uint8_t, 32> m,
                  std::span<const uint8_t, 32> r, std::span<uint8_t, ct_size> c);

/// FIPS 203, Algorithm 15 (K-PKE.Decrypt).
void kpke_decrypt(std::span<const uint8_t, dk_pke_size> dk_pke, std::span<const uint8_t, ct_size> c,
                  std::span<uint8_t, 32> m);

}  // namespace hyldrex::mlkem
