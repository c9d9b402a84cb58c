// Wiping, constant-time comparison and the fatal stop.
#include <hyldrex/secret.hpp>

#include <cstdio>
#include <cstdlib>
#include <string.h>

#include <openssl/crypto.h>

namespace hyldrex {

void fatal(std::string_view what) {
    std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

// explicit_bzero is a plain memset the compiler may not remove; it is much
// cheaper than OPENSSL_cleanse on the many small keys a chat message passes through.
void wipe(std::span<uint8_t> bytes) {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hyldrex
