// A profile's long-term Ed25519 identity and its sealed at-rest form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex {

constexpr std::size_t id_pub_size = 32;
constexpr std::size_t sig_size = 64;
/// The identity file: nonce, sealed seed, tag.
constexpr std::size_t identity_at_rest_size = nonce_size + 32 + tag_size;

using IdentityPublic = std::array<uint8_t, id_pub_size>;
using Signature = std::array<uint8_t, sig_size>;

constexpr std::string_view identity_at_rest_label = "hyldrex/identity-at-rest/v1";

class Identity {
public:
    /// A new identity from 32 fresh random bytes.
    static Identity generate();
    /// The identity whose RFC 8032 seed is `seed`.
    static Identity from_seed(std::span<const uint8_t, 32> seed);
    /// Opens the at-rest form (60 bytes, or the old 48-byte form); nothing
    /// unless it opens to exactly 32 bytes.
    static std::optional<Identity> from_encrypted(KeyView storage_key, std::span<const uint8_t> blob);

    const IdentityPublic& public_key() const { return public_; }
    /// Deterministic Ed25519 signature (RFC 8032, pure) of `msg`.
    Signature sign(std::span<const uint8_t> msg) const;
    /// The 60-byte at-rest form: a fresh nonce and the sealed seed.
    Bytes to_encrypted(KeyView storage_key) const;

private:
    explicit Identity(std::span<const uint8_t, 32> seed);
    Secret<64> secret_;  // the expanded signing key: seed, then public key
    IdentityPublic public_{};
};

/// Strict Ed25519 verification: false for a key that is not a curve point,
/// for a small-order key or R, for a non-canonical encoding and for S not
/// below the group order, as well as for every signature that does not hold.
bool verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
            std::span<const uint8_t, 64> sig);

}  // namespace hyldrex
