// X25519 for a secret whose public key is already known.
//
// OpenSSL derives the public half whenever a key is loaded from a bare private
// key, which costs a full scalar multiplication. The handshake and the ratchet
// always hold the public key beside the secret, so they load both halves and
// pay for the one multiplication of the exchange itself.
#pragma once

#include <span>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <hyldrex/crypto.hpp>

#include "ossl.hpp"

namespace hyldrex::detail {

/// X25519(secret, peer) (RFC 7748); `own_public` must be the public key of
/// `secret`. An all-zero result is returned as it is, like x25519_shared.
inline Secret<32> x25519_shared_known(std::span<const uint8_t, 32> secret, const X25519Public& own_public,
                                      std::span<const uint8_t, 32> peer) {
    thread_local ossl::PkeyCtx import{EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr)};
    // OSSL_PARAM wants mutable pointers; the import only reads them.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(secret.data()), 32),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(own_public.data()), 32),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
        fatal("X25519 accepts any 32-byte key");
    ossl::Pkey mine{raw};
    ossl::Pkey theirs{EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), 32)};
    if (!theirs) fatal("X25519 accepts any 32-byte key");
    ossl::PkeyCtx ctx{EVP_PKEY_CTX_new(mine.get(), nullptr)};
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 0) != 1)
        fatal("X25519 accepts any 32-byte key");
    Secret<32> out;
    size_t len = out.size();
    // OpenSSL refuses the all-zero output of a small-order peer key; X25519
    // defines that output, so it is returned as zeros.
    if (EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) wipe(out.mut());
    return out;
}

}  // namespace hyldrex::detail
