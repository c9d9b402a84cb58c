// Ed25519 identities on libsodium, and their sealed at-rest form.
#include <hyldrex/identity.hpp>

#include "sodium.hpp"

namespace hyldrex {

static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == id_pub_size &&
              crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == sig_size);

// The key pair is built once: signing then needs no public-key derivation.
Identity::Identity(std::span<const uint8_t, 32> seed) {
    detail::sodium_ready();
    if (crypto_sign_seed_keypair(public_.data(), secret_.data(), seed.data()) != 0)
        fatal("Ed25519 accepts any 32-byte seed");
}

Identity Identity::generate() {
    Secret<32> seed;
    random_fill(seed.mut());
    return Identity{seed.view()};
}

Identity Identity::from_seed(std::span<const uint8_t, 32> seed) { return Identity{seed}; }

std::optional<Identity> Identity::from_encrypted(KeyView storage_key, std::span<const uint8_t> blob) {
    auto plain = open_at_rest(storage_key, identity_at_rest_label, blob);
    if (!plain) return std::nullopt;
    std::optional<Identity> out;
    if (plain->size() == 32) out = Identity{std::span<const uint8_t, 32>{plain->data(), 32}};
    wipe(*plain);
    return out;
}

Signature Identity::sign(std::span<const uint8_t> msg) const {
    Signature sig{};
    unsigned long long len = 0;
    if (crypto_sign_detached(sig.data(), &len, msg.data(), msg.size(), secret_.data()) != 0 || len != sig.size())
        fatal("Ed25519 signing does not fail");
    return sig;
}

// libsodium's expanded secret key is the seed followed by the public key:
// the seed is its first 32 bytes.
Bytes Identity::to_encrypted(KeyView storage_key) const {
    return seal_at_rest(storage_key, identity_at_rest_label, secret_.view().first<32>());
}

// Strict verification: S must be below the group order, and a public key or R
// of small order, or a non-canonical encoding of either, is refused.
bool verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg, std::span<const uint8_t, 64> sig) {
    detail::sodium_ready();
    return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), public_key.data()) == 0;
}

}  // namespace hyldrex
