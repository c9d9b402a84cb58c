// Sealing, hashing, key derivation and X25519: the primitives every record rests on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex {

constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using KeyView = std::span<const uint8_t, key_size>;
using Nonce = std::array<uint8_t, nonce_size>;
using X25519Public = std::array<uint8_t, 32>;
using SessionKey = Secret<32>;

/// The all-zero nonce of at-rest files in their old form (see open_at_rest).
constexpr Nonce zero_nonce{};

/// Fills `out` from the OS random source; a failure is fatal ("OS CSPRNG").
void random_fill(std::span<uint8_t> out);

/// ChaCha20-Poly1305 (RFC 8439): ciphertext followed by the 16-byte tag.
Bytes seal(KeyView key, const Nonce& nonce, std::span<const uint8_t> aad,
           std::span<const uint8_t> plaintext);

/// The plaintext, or nothing when the blob is short, altered, or sealed under
/// another key, nonce or associated data.
std::optional<Bytes> open(KeyView key, const Nonce& nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> sealed);

/// 12 fresh random nonce bytes followed by seal(key, nonce, label, plaintext):
/// the form of every blob that travels or is stored with its own nonce.
Bytes seal_with_nonce(KeyView key, std::string_view label, std::span<const uint8_t> plaintext);
/// Opens the form above; nothing when shorter than a nonce or when it does not open.
std::optional<Bytes> open_with_nonce(KeyView key, std::string_view label, std::span<const uint8_t> blob);

/// An at-rest file: 12 fresh random nonce bytes followed by
/// seal(key, nonce, label, plaintext). Every call gives different bytes.
Bytes seal_at_rest(KeyView key, std::string_view label, std::span<const uint8_t> plaintext);

/// Opens an at-rest file: first as nonce || sealed blob, then in the old form
/// (the whole blob sealed under the all-zero nonce). Nothing if neither opens.
std::optional<Bytes> open_at_rest(KeyView key, std::string_view label, std::span<const uint8_t> blob);

/// SHA-256 of `data`.
std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

/// HMAC-SHA-256 (RFC 2104) of `data` under `key`.
Secret<32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

/// HKDF-SHA-256 (RFC 5869) extract-and-expand into `out`; an empty salt means
/// 32 zero bytes. Output lengths up to 8160 bytes cannot fail.
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm,
                 std::span<const uint8_t> info, std::span<uint8_t> out);

/// The X25519 public key of a 32-byte secret (clamped inside, RFC 7748).
X25519Public x25519_public(std::span<const uint8_t, 32> secret);

/// The X25519 function of `secret` and any 32-byte `peer`; an all-zero result
/// is returned as it is, not rejected.
Secret<32> x25519_shared(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer);

/// HKDF-SHA-256, no salt, info = "hyldrex/v1/hybrid-kem" || transcript, 32 bytes.
SessionKey derive_session_key(std::span<const uint8_t> ikm, std::span<const uint8_t> transcript);

/// derive_session_key(x25519_ss || ml_kem_ss, transcript).
SessionKey hybrid_session_key(std::span<const uint8_t, 32> x25519_ss,
                              std::span<const uint8_t, 32> ml_kem_ss,
                              std::span<const uint8_t> transcript);

/// Eight emoji separated by single spaces, from the session key and the two
/// identity public keys of the session; the order of `id_a` and `id_b` does
/// not matter, so both ends compute the same code.
std::string safety_emoji(std::span<const uint8_t, 32> session_key, std::span<const uint8_t, 32> id_a,
                         std::span<const uint8_t, 32> id_b);

/// The emoji row of four code bytes: high then low four bits of each byte.
std::string emoji_code(std::span<const uint8_t, 4> code);

}  // namespace hyldrex
