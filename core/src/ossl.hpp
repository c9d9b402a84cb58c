// RAII handles for the OpenSSL objects the core uses.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace hyldrex::ossl {

struct CipherCtxFree { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

}  // namespace hyldrex::ossl
