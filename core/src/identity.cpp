// Ed25519 identities on OpenSSL libcrypto, and their sealed at-rest form.
#include <hyldrex/identity.hpp>

#include <openssl/evp.h>

#include "ossl.hpp"

namespace hyldrex {
namespace {

ossl::Pkey private_key(const Secret<32>& seed) {
    ossl::Pkey key{EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size())};
    if (!key) fatal("Ed25519 accepts any 32-byte seed");
    return key;
}

}  // namespace

Identity::Identity(Secret<32> seed) : seed_(std::move(seed)), key_(private_key(seed_).release(), EVP_PKEY_free) {
    size_t len = public_.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), public_.data(), &len) != 1 || len != public_.size())
        fatal("Ed25519 public key of a valid seed");
}

Identity Identity::generate() {
    Secret<32> seed;
    random_fill(seed.mut());
    return Identity{std::move(seed)};
}

Identity Identity::from_seed(std::span<const uint8_t, 32> seed) { return Identity{Secret<32>{seed}}; }

std::optional<Identity> Identity::from_encrypted(KeyView storage_key, std::span<const uint8_t> blob) {
    auto plain = open_at_rest(storage_key, identity_at_rest_label, blob);
    if (!plain) return std::nullopt;
    std::optional<Identity> out;
    if (plain->size() == 32) out = Identity{Secret<32>{std::span<const uint8_t, 32>{plain->data(), 32}}};
    wipe(*plain);
    return out;
}

Signature Identity::sign(std::span<const uint8_t> msg) const {
    ossl::MdCtx ctx{EVP_MD_CTX_new()};
    Signature sig{};
    size_t len = sig.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1 || len != sig.size())
        fatal("Ed25519 signing does not fail");
    return sig;
}

Bytes Identity::to_encrypted(KeyView storage_key) const {
    return seal_at_rest(storage_key, identity_at_rest_label, seed_.view());
}

bool verify(std::span<const uint8_t, 32> public_key, std::span<const uint8_t> msg, std::span<const uint8_t, 64> sig) {
    ossl::Pkey key{EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size())};
    if (!key) return false;
    ossl::MdCtx ctx{EVP_MD_CTX_new()};
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

}  // namespace hyldrex
