// ML-KEM-768 (FIPS 203): key generation from a seed, encapsulation, decapsulation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <hyldrex/bytes.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::pqkem {

constexpr std::size_t encapsulation_key_size = 1184;
constexpr std::size_t decapsulation_key_size = 2400;
constexpr std::size_t ciphertext_size = 1088;
constexpr std::size_t shared_secret_size = 32;

struct EncapsulationKey {
    std::array<uint8_t, encapsulation_key_size> bytes;
};
struct DecapsulationKey {
    Secret<decapsulation_key_size> bytes;
};
struct Ciphertext {
    std::array<uint8_t, ciphertext_size> bytes;
};
using SharedSecret = Secret<shared_secret_size>;

/// FIPS 203 ML-KEM.KeyGen_internal(d, z) from the 64-byte seed d || z.
std::pair<DecapsulationKey, EncapsulationKey> generate_from_seed(std::span<const uint8_t, 64> seed);
/// A key pair from 64 fresh random bytes.
std::pair<DecapsulationKey, EncapsulationKey> generate();

/// FIPS 203 ML-KEM.Encaps_internal(ek, m) with the 32 bytes of randomness m.
std::pair<Ciphertext, SharedSecret> encapsulate_with(const EncapsulationKey& ek,
                                                     std::span<const uint8_t, 32> m);
/// Encapsulation with 32 fresh random bytes.
std::pair<Ciphertext, SharedSecret> encapsulate(const EncapsulationKey& ek);

/// FIPS 203 ML-KEM.Decaps_internal: a ciphertext not made for this key yields
/// the implicit-rejection secret, never an error.
SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct);

std::span<const uint8_t> encapsulation_key_to_bytes(const EncapsulationKey& ek);
std::span<const uint8_t> decapsulation_key_to_bytes(const DecapsulationKey& dk);
std::span<const uint8_t> ciphertext_to_bytes(const Ciphertext& ct);

/// Nothing unless the input is 1184 bytes whose 768 12-bit values are all
/// below q (FIPS 203 modulus check).
std::optional<EncapsulationKey> encapsulation_key_from_bytes(std::span<const uint8_t> in);
/// Nothing unless the input is 2400 bytes whose embedded hash is SHA3-256 of
/// the embedded encapsulation key, and that key passes the modulus check.
std::optional<DecapsulationKey> decapsulation_key_from_bytes(std::span<const uint8_t> in);
/// Nothing unless the input is exactly 1088 bytes.
std::optional<Ciphertext> ciphertext_from_bytes(std::span<const uint8_t> in);

}  // namespace hyldrex::pqkem
