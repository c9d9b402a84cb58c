// ML-KEM-768 (FIPS 203): the key-encapsulation layer over K-PKE, with implicit
// rejection done by masks, and the exact-length byte conversions.
#include <hyldrex/pqkem.hpp>

#include <algorithm>

#include <hyldrex/crypto.hpp>

#include "ct.hpp"
#include "mlkem/keccak.hpp"
#include "mlkem/kpke.hpp"
#include "mlkem/params.hpp"
#include "mlkem/poly.hpp"

namespace hyldrex::pqkem {

namespace m = hyldrex::mlkem;

static_assert(encapsulation_key_size == m::ek_size);
static_assert(decapsulation_key_size == m::dk_size);
static_assert(ciphertext_size == m::ct_size);

// Layout of the decapsulation key: dk_PKE || ek || H(ek) || z.
constexpr std::size_t dk_ek_offset = m::dk_pke_size;                    // 1152
constexpr std::size_t dk_h_offset = dk_ek_offset + m::ek_size;          // 2336
constexpr std::size_t dk_z_offset = dk_h_offset + 32;                   // 2368
static_assert(dk_z_offset + 32 == decapsulation_key_size);

std::pair<DecapsulationKey, EncapsulationKey> generate_from_seed(std::span<const uint8_t, 64> seed) {
    // FIPS 203, Algorithm 16 (ML-KEM.KeyGen_internal)
    const auto d = seed.first<32>();
    const auto z = seed.last<32>();
    DecapsulationKey dk;
    EncapsulationKey ek;
    const std::span<uint8_t, decapsulation_key_size> out = dk.bytes.mut();

    // 1: (ek_PKE, dk_PKE) <- K-PKE.KeyGen(d);  2: ek <- ek_PKE
    m::kpke_keygen(d, ek.bytes, out.first<m::dk_pke_size>());
    // 3: dk <- dk_PKE || ek || H(ek) || z
    std::copy(ek.bytes.begin(), ek.bytes.end(), out.begin() + dk_ek_offset);
    const auto h = m::sha3_256(ek.bytes);
    std::copy(h.begin(), h.end(), out.begin() + dk_h_offset);
    std::copy(z.begin(), z.end(), out.begin() + dk_z_offset);
    return {std::move(dk), ek};
}

std::pair<DecapsulationKey, EncapsulationKey> generate() {
    Secret<64> seed;
    random_fill(seed.mut());
    return generate_from_seed(seed.view());
}

std::pair<Ciphertext, SharedSecret> encapsulate_with(const EncapsulationKey& ek, std::span<const uint8_t, 32> msg) {
    // FIPS 203, Algorithm 17 (ML-KEM.Encaps_internal)
    // 1: (K, r) <- G(m || H(ek))
    const auto h = m::sha3_256(ek.bytes);
    Secret<64> kr;
    {
        m::Sha3_512 g;
        g.absorb(msg);
        g.absorb(h);
        g.squeeze(kr.mut());
    }
    // 2: c <- K-PKE.Encrypt(ek, m, r)
    Ciphertext ct;
    m::kpke_encrypt(ek.bytes, msg, kr.view().last<32>(), ct.bytes);
    return {ct, SharedSecret{kr.view().first<32>()}};
}

std::pair<Ciphertext, SharedSecret> encapsulate(const EncapsulationKey& ek) {
    Secret<32> msg;
    random_fill(msg.mut());
    return encapsulate_with(ek, msg.view());
}

SharedSecret decapsulate(const DecapsulationKey& dk, const Ciphertext& ct) {
    // FIPS 203, Algorithm 18 (ML-KEM.Decaps_internal)
    // 1-4: dk_PKE, ek_PKE, h and z are slices of dk
    const std::span<const uint8_t, decapsulation_key_size> key = dk.bytes.view();
    const auto dk_pke = key.subspan<0, m::dk_pke_size>();
    const auto ek_pke = key.subspan<dk_ek_offset, m::ek_size>();
    const auto h = key.subspan<dk_h_offset, 32>();
    const auto z = key.subspan<dk_z_offset, 32>();

    // 5: m' <- K-PKE.Decrypt(dk_PKE, c)
    Secret<32> msg;
    m::kpke_decrypt(dk_pke, ct.bytes, msg.mut());

    // 6: (K', r') <- G(m' || h)
    Secret<64> kr;
    {
        m::Sha3_512 g;
        g.absorb(msg.view());
        g.absorb(h);
        g.squeeze(kr.mut());
    }

    // 7: K_bar <- J(z || c) = SHAKE256(z || c, 32 bytes)
    Secret<32> rejected;
    {
        m::Shake256 j;
        j.absorb(z);
        j.absorb(ct.bytes);
        j.squeeze(rejected.mut());
    }

    // 8: c' <- K-PKE.Encrypt(ek_PKE, m', r')
    std::array<uint8_t, ciphertext_size> again;
    m::kpke_encrypt(ek_pke, msg.view(), kr.view().last<32>(), again);

    // 9-11: if c != c' then K' <- K_bar. Both keys exist; a mask picks one.
    const uint8_t differ = ct::differ_mask(ct.bytes, again);
    SharedSecret out;
    ct::select(out.mut(), rejected.view(), kr.view().first<32>(), differ);
    wipe(again);
    return out;
}

std::span<const uint8_t> encapsulation_key_to_bytes(const EncapsulationKey& ek) { return ek.bytes; }

std::span<const uint8_t> decapsulation_key_to_bytes(const DecapsulationKey& dk) { return dk.bytes.view(); }

std::span<const uint8_t> ciphertext_to_bytes(const Ciphertext& ct) { return ct.bytes; }

namespace {

// FIPS 203, section 7.2, modulus check: "test <- ByteEncode12(ByteDecode12(ek[0:384k]))
// ... if test != ek[0:384k], then input checking has failed." ByteDecode12 reduces
// each 12-bit value mod q, so this refuses exactly the keys holding a value of q
// or more. The key is public: plain comparisons serve.
bool modulus_check(std::span<const uint8_t, m::ek_size> ek) {
    for (std::size_t i = 0; i < m::k; ++i) {
        const std::span<const uint8_t, m::poly_bytes> encoded{ek.data() + i * m::poly_bytes, m::poly_bytes};
        m::Poly f;
        m::byte_decode12(f, encoded);
        std::array<uint8_t, m::poly_bytes> again;
        m::byte_encode12(again, f);
        if (!std::equal(again.begin(), again.end(), encoded.begin())) return false;
    }
    return true;
}

}  // namespace

std::optional<EncapsulationKey> encapsulation_key_from_bytes(std::span<const uint8_t> in) {
    if (in.size() != encapsulation_key_size) return std::nullopt;
    if (!modulus_check(in.first<m::ek_size>())) return std::nullopt;
    EncapsulationKey ek;
    std::copy(in.begin(), in.end(), ek.bytes.begin());
    return ek;
}

std::optional<DecapsulationKey> decapsulation_key_from_bytes(std::span<const uint8_t> in) {
    if (in.size() != decapsulation_key_size) return std::nullopt;
    const std::span<const uint8_t, decapsulation_key_size> key = in.first<decapsulation_key_size>();
    const auto ek = key.subspan<dk_ek_offset, m::ek_size>();
    const auto h = key.subspan<dk_h_offset, 32>();
    // FIPS 203, section 7.3, hash check: "test <- H(dk[384k : 768k + 32]) ... if
    // test != dk[768k + 32 : 768k + 64], then input checking has failed." The
    // embedded encapsulation key must also pass its own modulus check.
    const auto hash = m::sha3_256(ek);
    if (!equal_ct(hash, h) || !modulus_check(ek)) return std::nullopt;
    DecapsulationKey dk;
    std::copy(in.begin(), in.end(), dk.bytes.data());
    return dk;
}

std::optional<Ciphertext> ciphertext_from_bytes(std::span<const uint8_t> in) {
    if (in.size() != ciphertext_size) return std::nullopt;
    Ciphertext ct;
    std::copy(in.begin(), in.end(), ct.bytes.begin());
    return ct;
}

}  // namespace hyldrex::pqkem
