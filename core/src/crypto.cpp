// ChaCha20-Poly1305, SHA-256, HMAC and HKDF on OpenSSL libcrypto, X25519 on
// libsodium, plus the session-key derivation and the emoji safety code.
#include <hyldrex/crypto.hpp>

// First: it switches off OpenSSL's deprecation marks for the SHA-256 block interface.
#include "hmac.hpp"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "ossl.hpp"
#include "sodium.hpp"

namespace hyldrex {
namespace {

constexpr std::string_view hybrid_kem_label = "hyldrex/v1/hybrid-kem";
constexpr std::string_view sas_label = "sas";

constexpr std::string_view seal_failure = "ChaCha20-Poly1305 encryption does not fail for valid inputs";

int as_int(std::size_t n) {
    if (n > static_cast<std::size_t>(INT_MAX)) fatal("input too large for one OpenSSL call");
    return static_cast<int>(n);
}

// The cipher is fetched once: an implicit fetch on every call costs more than
// sealing a short message.
const EVP_CIPHER* chacha20_poly1305() {
    static EVP_CIPHER* cipher = [] {
        EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
        if (c == nullptr) fatal("OpenSSL has no ChaCha20-Poly1305");
        return c;
    }();
    return cipher;
}

// One AEAD pass; `encrypt` selects the direction. Returns false when the tag
// does not verify (decryption) or OpenSSL refuses.
bool chacha_poly(bool encrypt, KeyView key, const Nonce& nonce, std::span<const uint8_t> aad,
                 std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
    thread_local ossl::CipherCtx ctx{EVP_CIPHER_CTX_new()};
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx.get(), chacha20_poly1305(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1)
        return false;
    // The 96-bit nonce is the cipher's default IV length; no need to set it.
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), -1) != 1) return false;
    int len = 0;
    if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), as_int(aad.size())) != 1)
        return false;
    if (!in.empty() && EVP_CipherUpdate(ctx.get(), out, &len, in.data(), as_int(in.size())) != 1) return false;
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, tag_size, tag) != 1) return false;
    uint8_t final_block[16];
    if (EVP_CipherFinal_ex(ctx.get(), final_block, &len) != 1) return false;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, tag_size, tag) != 1) return false;
    return true;
}

}  // namespace

void random_fill(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), as_int(out.size())) != 1) fatal("OS CSPRNG");
}

Bytes seal(KeyView key, const Nonce& nonce, std::span<const uint8_t> aad, std::span<const uint8_t> plaintext) {
    Bytes out(plaintext.size() + tag_size);
    if (!chacha_poly(true, key, nonce, aad, plaintext, out.data(), out.data() + plaintext.size()))
        fatal(seal_failure);
    return out;
}

std::optional<Bytes> open(KeyView key, const Nonce& nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> sealed) {
    if (sealed.size() < tag_size) return std::nullopt;
    const std::size_t n = sealed.size() - tag_size;
    Bytes out(n);
    uint8_t tag[tag_size];
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
    if (!chacha_poly(false, key, nonce, aad, sealed.first(n), out.data(), tag)) {
        wipe(out);
        return std::nullopt;
    }
    return out;
}

// Profile files used to be sealed under the all-zero nonce, so every rewrite
// under the storage key reused one ChaCha20 keystream. A fresh nonce per write
// ends that; the old form still opens so that the next write replaces it.
Bytes seal_with_nonce(KeyView key, std::string_view label, std::span<const uint8_t> plaintext) {
    Nonce nonce;
    random_fill(nonce);
    Bytes sealed = seal(key, nonce, as_bytes(label), plaintext);
    return concat({nonce, sealed});
}

std::optional<Bytes> open_with_nonce(KeyView key, std::string_view label, std::span<const uint8_t> blob) {
    if (blob.size() < nonce_size) return std::nullopt;
    Nonce nonce;
    std::copy_n(blob.begin(), nonce_size, nonce.begin());
    return open(key, nonce, as_bytes(label), blob.subspan(nonce_size));
}

Bytes seal_at_rest(KeyView key, std::string_view label, std::span<const uint8_t> plaintext) {
    return seal_with_nonce(key, label, plaintext);
}

std::optional<Bytes> open_at_rest(KeyView key, std::string_view label, std::span<const uint8_t> blob) {
    if (auto plain = open_with_nonce(key, label, blob)) return plain;
    return open(key, zero_nonce, as_bytes(label), blob);
}

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    SHA256(data.data(), data.size(), out.data());
    return out;
}

Secret<32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    Secret<32> out;
    HmacKey{key}.mac({data}, out);
    return out;
}

// RFC 5869 extract-then-expand; the expand steps share one absorbed key.
void hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                 std::span<uint8_t> out) {
    static const std::array<uint8_t, 32> zero_salt{};
    if (out.size() > 255 * 32) fatal("HKDF-SHA256 output too long");
    Secret<32> prk = hmac_sha256(salt.empty() ? std::span<const uint8_t>{zero_salt} : salt, ikm);
    const HmacKey expand{prk.view()};
    Secret<32> t;
    std::size_t done = 0;
    for (uint8_t counter = 1; done < out.size(); ++counter) {
        const uint8_t c[1] = {counter};
        // T(i) = HMAC(PRK, T(i-1) || info || i), with T(0) empty.
        const std::span<const uint8_t> previous = counter == 1 ? std::span<const uint8_t>{} : t.view();
        Secret<32> next;
        expand.mac({previous, info, c}, next);
        t = std::move(next);
        const std::size_t take = std::min<std::size_t>(32, out.size() - done);
        std::copy_n(t.data(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
}

X25519Public x25519_public(std::span<const uint8_t, 32> secret) {
    detail::sodium_ready();
    X25519Public pub{};
    if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) fatal("X25519 accepts any 32-byte secret");
    return pub;
}

Secret<32> x25519_shared(std::span<const uint8_t, 32> secret, std::span<const uint8_t, 32> peer) {
    detail::sodium_ready();
    Secret<32> out;
    // libsodium answers -1 for a small-order peer key (it has computed the
    // all-zero result; some versions return before writing anything). X25519
    // defines that result: the clamped scalar is a multiple of the cofactor,
    // so every small-order point goes to the neutral element, encoded as
    // zero. The zeros are written here whatever the library left behind.
    if (crypto_scalarmult(out.data(), secret.data(), peer.data()) != 0) wipe(out.mut());
    return out;
}

SessionKey derive_session_key(std::span<const uint8_t> ikm, std::span<const uint8_t> transcript) {
    Bytes info = concat({as_bytes(hybrid_kem_label), transcript});
    SessionKey key;
    hkdf_sha256({}, ikm, info, key.mut());
    return key;
}

SessionKey hybrid_session_key(std::span<const uint8_t, 32> x25519_ss, std::span<const uint8_t, 32> ml_kem_ss,
                              std::span<const uint8_t> transcript) {
    Secret<64> ikm;
    std::copy(x25519_ss.begin(), x25519_ss.end(), ikm.data());
    std::copy(ml_kem_ss.begin(), ml_kem_ss.end(), ikm.data() + 32);
    return derive_session_key(ikm.view(), transcript);
}

std::string emoji_code(std::span<const uint8_t, 4> code) {
    static constexpr std::string_view table[16] = {
        "\U0001F98A", "\U0001F422", "\U0001F30A", "\U0001F525", "\U0001F332", "\u2693",
        "\U0001F340", "\U0001F319", "\u2B50",     "\U0001F3B2", "\U0001F511", "\U0001F3B8",
        "\U0001F34E", "\U0001F9ED", "\U0001F989", "\U0001F433",
    };
    std::string out;
    for (uint8_t byte : code) {
        for (int idx : {byte >> 4, byte & 15}) {
            if (!out.empty()) out += ' ';
            out += table[idx];
        }
    }
    return out;
}

// The code covers both identities as well as the session key: neither handshake
// signature covers an identity key, so an interposed party can re-sign one
// side's reply with his own identity and still share one session key with
// both. The keys go in sorted, smaller first, so both ends build the same
// 67-byte transcript whichever of them is "own".
std::string safety_emoji(std::span<const uint8_t, 32> session_key, std::span<const uint8_t, 32> id_a,
                         std::span<const uint8_t, 32> id_b) {
    const bool a_first = !std::lexicographical_compare(id_b.begin(), id_b.end(), id_a.begin(), id_a.end());
    const std::span<const uint8_t> smaller = a_first ? id_a : id_b;
    const std::span<const uint8_t> larger = a_first ? id_b : id_a;
    const Bytes transcript = concat({as_bytes(sas_label), smaller, larger});
    SessionKey d = derive_session_key(session_key, transcript);
    return emoji_code(std::span<const uint8_t, 4>{d.data(), 4});
}

}  // namespace hyldrex
