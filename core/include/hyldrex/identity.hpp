// A profile's long-term Ed25519 identity and its sealed at-rest form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/secret.hpp>

struct evp_pkey_st;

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
    explicit Identity(Secret<32> seed);
    Secret<32> seed_;
    IdentityPublic public_{};
    // The signing key, built once: building it derives the public key, which
    // would otherwise cost a scalar multiplication on every signature.
    std::shared_ptr<evp_pkey_st> key_;
};

/// Ordinary Ed25519 verification; false for a key that is not a curve point.
bool verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg,
            std::span<const uint8_t, 64> sig);

}  // namespace hyldrex
