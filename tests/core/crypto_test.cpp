// Sealing, hashing, key derivation, X25519, Ed25519 identities and the safety code.
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;
using test::to_hex;

std::vector<test::VecCase> cases(const std::string& section) {
    std::vector<test::VecCase> out;
    for (auto& c : test::read_vec(test::vector_dir() + "/primitives.vec"))
        if (c.section == section) out.push_back(c);
    if (out.empty()) throw std::runtime_error("no vectors for " + section);
    return out;
}

template <std::size_t N>
std::array<uint8_t, N> arr(const Bytes& b) {
    if (b.size() != N) throw std::runtime_error("wrong vector length");
    std::array<uint8_t, N> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}

TEST(KnownAnswers, ChaCha20Poly1305) {
    for (const auto& c : cases("ChaCha20Poly1305")) {
        auto key = arr<32>(c.bytes("Key"));
        auto nonce = arr<12>(c.bytes("Nonce"));
        Bytes sealed = seal(key, nonce, c.bytes("AD"), c.bytes("In"));
        EXPECT_EQ(to_hex(sealed), c.fields.at("Out"));
        EXPECT_EQ(open(key, nonce, c.bytes("AD"), sealed), c.bytes("In"));
    }
}

TEST(KnownAnswers, HmacSha256) {
    for (const auto& c : cases("HMAC-SHA-256")) {
        auto tag = hmac_sha256(c.bytes("Key"), c.bytes("In"));
        EXPECT_EQ(to_hex(tag.view()), c.fields.at("Out"));
    }
}

TEST(KnownAnswers, HkdfSha256) {
    for (const auto& c : cases("HKDF-SHA-256")) {
        Bytes okm(c.bytes("Out").size());
        hkdf_sha256(c.bytes("Salt"), c.bytes("IKM"), c.bytes("Info"), okm);
        EXPECT_EQ(to_hex(okm), c.fields.at("Out"));
    }
}

TEST(KnownAnswers, X25519) {
    for (const auto& c : cases("X25519")) {
        auto secret = arr<32>(c.bytes("Secret"));
        auto peer = arr<32>(c.bytes("Peer"));
        EXPECT_EQ(to_hex(x25519_shared(secret, peer).view()), c.fields.at("Out"));
    }
    for (const auto& c : cases("X25519Public")) {
        EXPECT_EQ(to_hex(x25519_public(arr<32>(c.bytes("Secret")))), c.fields.at("Out"));
    }
}

TEST(KnownAnswers, Ed25519SignAndVerify) {
    for (const auto& c : cases("Ed25519")) {
        Identity id = Identity::from_seed(arr<32>(c.bytes("Seed")));
        EXPECT_EQ(to_hex(id.public_key()), c.fields.at("Public"));
        Signature sig = id.sign(c.bytes("Msg"));
        EXPECT_EQ(to_hex(sig), c.fields.at("Sig"));
        EXPECT_TRUE(verify(id.public_key(), c.bytes("Msg"), sig));
    }
}

TEST(X25519, SmallOrderPeersGiveZerosWithoutError) {
    // The u-coordinates of the points of order 1, 2, 4 and 8 and their
    // non-canonical encodings (p - 1, p, p + 1), each also with the top bit
    // set, which X25519 ignores. A clamped scalar is a multiple of 8, so every
    // one of them gives the neutral element: the all-zero output.
    const std::string small_order[] = {
        std::string(64, '0'),
        "01" + std::string(62, '0'),
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ec" + std::string(60, 'f') + "7f",
        "ed" + std::string(60, 'f') + "7f",
        "ee" + std::string(60, 'f') + "7f",
    };
    std::array<uint8_t, 32> low{}, high{};
    low[0] = 42;
    high.fill(0xff);
    for (const auto& hex : small_order) {
        for (uint8_t top : {0x00, 0x80}) {
            auto peer = test::array_from_hex<32>(hex);
            peer[31] |= top;
            for (const auto& secret : {low, high}) {
                EXPECT_EQ(to_hex(x25519_shared(secret, peer).view()), std::string(64, '0'))
                    << hex << " top bit " << int(top) << " secret " << to_hex(secret);
            }
        }
    }
}

TEST(X25519, PeerKeysAreReducedAndTheirTopBitIgnored) {
    // u = 9 is the base point; p + 9 and 9 with the top bit set encode it too.
    std::array<uint8_t, 32> secret{};
    secret.fill(0x5a);
    std::array<uint8_t, 32> nine{}, nine_top{};
    nine[0] = 9;
    nine_top = nine;
    nine_top[31] = 0x80;
    const auto p_plus_nine = test::array_from_hex<32>("f6" + std::string(60, 'f') + "7f");
    const std::string expected = to_hex(x25519_public(secret));
    for (const auto& peer : {nine, nine_top, p_plus_nine}) {
        EXPECT_EQ(to_hex(x25519_shared(secret, peer).view()), expected) << to_hex(peer);
    }
}

TEST(Seal, RoundTripsAndRefusesEveryAlteration) {
    const std::array<uint8_t, 32> key{1}, other_key{2};
    Nonce nonce{};
    nonce[11] = 1;
    const Bytes plain = from_hex("00112233445566778899");
    Bytes sealed = seal(key, nonce, as_bytes("hyldrex/identity-at-rest/v1"), plain);
    ASSERT_EQ(sealed.size(), plain.size() + tag_size);
    EXPECT_EQ(open(key, nonce, as_bytes("hyldrex/identity-at-rest/v1"), sealed), plain);

    EXPECT_FALSE(open(other_key, nonce, as_bytes("hyldrex/identity-at-rest/v1"), sealed));
    EXPECT_FALSE(open(key, zero_nonce, as_bytes("hyldrex/identity-at-rest/v1"), sealed));
    EXPECT_FALSE(open(key, nonce, as_bytes("hyldrex/contacts-at-rest/v1"), sealed));
    for (std::size_t i : {std::size_t{0}, plain.size(), sealed.size() - 1}) {
        Bytes flipped = sealed;
        flipped[i] ^= 0x01;
        EXPECT_FALSE(open(key, nonce, as_bytes("hyldrex/identity-at-rest/v1"), flipped)) << "byte " << i;
    }
    for (std::size_t n : {0, 1, 15}) {
        EXPECT_FALSE(open(key, nonce, {}, Bytes(n))) << n << " bytes";
    }
}

TEST(Seal, EmptyPlaintextIsJustATag) {
    const std::array<uint8_t, 32> key{};
    Bytes sealed = seal(key, zero_nonce, as_bytes("ad"), {});
    ASSERT_EQ(sealed.size(), tag_size);
    auto opened = open(key, zero_nonce, as_bytes("ad"), sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}

TEST(AtRest, EachSealingDrawsAFreshNonce) {
    const std::array<uint8_t, 32> key{7};
    const Bytes plain = from_hex("0011223344");
    Bytes a = seal_at_rest(key, "hyldrex/contacts-at-rest/v1", plain);
    Bytes b = seal_at_rest(key, "hyldrex/contacts-at-rest/v1", plain);
    ASSERT_EQ(a.size(), nonce_size + plain.size() + tag_size);
    EXPECT_NE(a, b);
    EXPECT_NE(Bytes(a.begin(), a.begin() + nonce_size), Bytes(b.begin(), b.begin() + nonce_size));
    // The layout is the nonce, then the sealed blob under that nonce.
    Nonce nonce;
    std::copy_n(a.begin(), nonce_size, nonce.begin());
    EXPECT_EQ(Bytes(a.begin() + nonce_size, a.end()), seal(key, nonce, as_bytes("hyldrex/contacts-at-rest/v1"), plain));
    EXPECT_EQ(open_at_rest(key, "hyldrex/contacts-at-rest/v1", a), plain);
    EXPECT_EQ(open_at_rest(key, "hyldrex/contacts-at-rest/v1", b), plain);
}

TEST(AtRest, BothFormsOpenAndRefuseEveryBitFlipOtherLabelAndOtherKey) {
    const std::array<uint8_t, 32> key{7}, other_key{8};
    const std::string_view label = "hyldrex/identity-at-rest/v1";
    // Plaintext lengths around the nonce size: an old-form blob as long as a
    // new-form one must still be told apart by which one opens.
    for (std::size_t n : {0, 5, 12, 28}) {
        const Bytes plain(n, 0x5c);
        const struct {
            const char* form;
            Bytes blob;
        } forms[] = {
            {"new", seal_at_rest(key, label, plain)},
            {"old", seal(key, zero_nonce, as_bytes(label), plain)},
        };
        for (const auto& f : forms) {
            ASSERT_EQ(open_at_rest(key, label, f.blob), plain) << f.form << " " << n;
            EXPECT_FALSE(open_at_rest(other_key, label, f.blob)) << f.form << " " << n;
            EXPECT_FALSE(open_at_rest(key, "hyldrex/contacts-at-rest/v1", f.blob)) << f.form << " " << n;
            EXPECT_FALSE(open_at_rest(key, label, std::span{f.blob}.first(f.blob.size() - 1))) << f.form << " " << n;
            for (std::size_t bit = 0; bit < f.blob.size() * 8; ++bit) {
                Bytes flipped = f.blob;
                flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
                EXPECT_FALSE(open_at_rest(key, label, flipped)) << f.form << " " << n << " bit " << bit;
            }
        }
    }
    for (std::size_t n : {0, 11, 12, 15, 16, 27}) {
        EXPECT_FALSE(open_at_rest(key, label, Bytes(n))) << n << " bytes";
    }
}

TEST(Identity, AtRestFormIsFreshEachWriteAndTheOld48ByteFormStillOpens) {
    const std::array<uint8_t, 32> storage{7}, other{8};
    const auto seed = test::array_from_hex<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    Identity id = Identity::from_seed(seed);
    Bytes a = id.to_encrypted(storage), b = id.to_encrypted(storage);
    EXPECT_EQ(a.size(), identity_at_rest_size);
    EXPECT_EQ(identity_at_rest_size, 60u);
    EXPECT_NE(a, b);
    for (const Bytes& blob : {a, b}) {
        auto back = Identity::from_encrypted(storage, blob);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->public_key(), id.public_key());
        EXPECT_FALSE(Identity::from_encrypted(other, blob));
    }

    // A file written before the nonce prefix: the seed sealed under the zero nonce.
    const Bytes old_file = seal(storage, zero_nonce, as_bytes(identity_at_rest_label), seed);
    ASSERT_EQ(old_file.size(), 48u);
    auto opened = Identity::from_encrypted(storage, old_file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_key(), id.public_key());
    Bytes rewritten = opened->to_encrypted(storage);
    EXPECT_EQ(rewritten.size(), old_file.size() + nonce_size);
    EXPECT_NE(Bytes(rewritten.begin() + nonce_size, rewritten.end()), old_file);
    auto again = Identity::from_encrypted(storage, rewritten);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), id.public_key());

    EXPECT_FALSE(Identity::from_encrypted(storage, seal_at_rest(storage, "hyldrex/contacts-at-rest/v1", seed)));
    EXPECT_FALSE(Identity::from_encrypted(storage, seal(storage, zero_nonce, as_bytes("hyldrex/contacts-at-rest/v1"),
                                                        Bytes(32, 1))));
}

TEST(Identity, AtRestPlaintextMustBeExactly32BytesInEitherForm) {
    const std::array<uint8_t, 32> storage{7};
    const auto old_form = [&](std::size_t n) {
        return seal(storage, zero_nonce, as_bytes(identity_at_rest_label), Bytes(n, 5));
    };
    const auto new_form = [&](std::size_t n) { return seal_at_rest(storage, identity_at_rest_label, Bytes(n, 5)); };
    for (std::size_t n : {0, 31, 33, 44}) {
        EXPECT_FALSE(Identity::from_encrypted(storage, old_form(n))) << "old form, " << n;
        EXPECT_FALSE(Identity::from_encrypted(storage, new_form(n))) << "new form, " << n;
    }
    EXPECT_TRUE(Identity::from_encrypted(storage, old_form(32)));
    EXPECT_TRUE(Identity::from_encrypted(storage, new_form(32)));
}

TEST(Identity, SignaturesBindKeyAndMessage) {
    Identity alice = Identity::generate(), bob = Identity::generate();
    const Bytes msg = from_hex("68656c6c6f");
    Signature sig = alice.sign(msg);
    EXPECT_TRUE(verify(alice.public_key(), msg, sig));
    EXPECT_FALSE(verify(bob.public_key(), msg, sig));
    Bytes changed = msg;
    changed[0] ^= 1;
    EXPECT_FALSE(verify(alice.public_key(), changed, sig));
    Signature bad = sig;
    bad[63] ^= 0x10;
    EXPECT_FALSE(verify(alice.public_key(), msg, bad));
    // 0xff..ff encodes y = 2^255 - 1, which is not below the field prime: not a point.
    std::array<uint8_t, 32> not_a_point;
    not_a_point.fill(0xff);
    EXPECT_FALSE(verify(not_a_point, msg, sig));
    EXPECT_NE(Identity::generate().public_key(), alice.public_key());
}

// Ordinary (cofactorless, non-strict) Ed25519 verification, as OpenSSL does it:
// the reference that shows a fixture below is accepted by the weaker check.
bool ordinary_verify(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg, std::span<const uint8_t, 64> sig) {
    EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = key != nullptr && ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

TEST(Identity, VerificationRefusesASmallOrderKeyThatSignsEverything) {
    // The neutral point as public key, R = the neutral point, S = 0: the
    // equation [S]B = R + [k]A holds for every message, so the ordinary check
    // accepts it. Such an identity would let anyone sign in its name.
    std::array<uint8_t, 32> neutral{};
    neutral[0] = 1;
    Signature sig{};
    sig[0] = 1;
    for (const Bytes& msg : {from_hex(""), from_hex("68656c6c6f"), Bytes(2362, 0x42)}) {
        ASSERT_TRUE(ordinary_verify(neutral, msg, sig)) << msg.size();
        EXPECT_FALSE(verify(neutral, msg, sig)) << msg.size();
    }
}

TEST(Identity, VerificationRefusesKeysThatAreNoPointAndSOutsideTheGroupOrder) {
    const test::VecCase c = cases("Ed25519").front();
    const auto pub = arr<32>(c.bytes("Public"));
    const Bytes msg = c.bytes("Msg");
    const auto sig = arr<64>(c.bytes("Sig"));
    ASSERT_TRUE(verify(pub, msg, sig));

    // S + L (little-endian) is the same scalar modulo L: a check that reduced
    // S would accept it. L = 2^252 + 27742317777372353535851937790883648493.
    const auto order = test::array_from_hex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    Signature plus_order = sig;
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = plus_order[32 + i] + order[i] + carry;
        plus_order[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(verify(pub, msg, plus_order));

    // y = 2 with x even: (y^2 - 1) / (d y^2 + 1) has no square root, so no point.
    std::array<uint8_t, 32> off_curve{};
    off_curve[0] = 2;
    EXPECT_FALSE(verify(off_curve, msg, sig));
    EXPECT_FALSE(ordinary_verify(off_curve, msg, sig));
}

TEST(SessionKey, HybridKeyDependsOnOrderAndTranscript) {
    std::array<uint8_t, 32> x{}, m{};
    x.fill(1);
    m.fill(2);
    const Bytes t = from_hex("000102");
    auto k = hybrid_session_key(x, m, t);
    EXPECT_NE(to_hex(k.view()), to_hex(hybrid_session_key(m, x, t).view()));
    EXPECT_NE(to_hex(k.view()), to_hex(hybrid_session_key(x, m, from_hex("000103")).view()));
    // The hybrid key is the plain derivation over x || m.
    Bytes ikm(x.begin(), x.end());
    ikm.insert(ikm.end(), m.begin(), m.end());
    EXPECT_EQ(to_hex(k.view()), to_hex(derive_session_key(ikm, t).view()));
    // And that derivation is HKDF-SHA-256 without salt, info = label || transcript.
    Bytes expected(32);
    hkdf_sha256({}, ikm, concat({as_bytes("hyldrex/v1/hybrid-kem"), t}), expected);
    EXPECT_EQ(to_hex(k.view()), to_hex(expected));
}

TEST(SafetyCode, MapsNibblesHighThenLow) {
    const std::array<uint8_t, 4> code{0x5a, 0x0f, 0x80, 0x1e};
    EXPECT_EQ(emoji_code(code),
              "\u2693 \U0001F511 \U0001F98A \U0001F433 \u2B50 \U0001F98A \U0001F422 \U0001F989");
}

TEST(SafetyCode, DerivesFromTheSessionKeyAndBothIdentitiesSmallerFirst) {
    std::array<uint8_t, 32> key{};
    key.fill(0x42);
    // Pairs given as (first argument, second argument, which of them sorts first).
    // The last pair differs only in its final byte: the whole key is compared.
    std::array<uint8_t, 32> low{}, high{}, tail_low{}, tail_high{};
    low.fill(0x11);
    high.fill(0x11);
    high[0] = 0x12;
    tail_low.fill(0x77);
    tail_high.fill(0x77);
    tail_high[31] = 0x78;
    struct Case {
        const char* name;
        std::array<uint8_t, 32> a, b;
        bool a_smaller;
    };
    const Case cases[] = {
        {"smaller given first", low, high, true},
        {"larger given first", high, low, false},
        {"differ in the last byte, larger first", tail_high, tail_low, false},
        {"differ in the last byte, smaller first", tail_low, tail_high, true},
    };
    for (const auto& c : cases) {
        const std::string code = safety_emoji(key, c.a, c.b);
        EXPECT_EQ(code, safety_emoji(key, c.b, c.a)) << c.name;
        const Bytes transcript =
            c.a_smaller ? concat({as_bytes("sas"), c.a, c.b}) : concat({as_bytes("sas"), c.b, c.a});
        ASSERT_EQ(transcript.size(), 67u);
        auto d = derive_session_key(key, transcript);
        EXPECT_EQ(code, emoji_code(std::span<const uint8_t, 4>{d.data(), 4})) << c.name;
    }
}

TEST(SafetyCode, ChangesWithTheSessionKeyAndWithEitherIdentity) {
    std::array<uint8_t, 32> key{}, a{}, b{};
    key.fill(0x42);
    a.fill(0x01);
    b.fill(0x02);
    const std::string code = safety_emoji(key, a, b);
    EXPECT_EQ(std::count(code.begin(), code.end(), ' '), 7);
    // Four bytes per emoji, one less for each of the two three-byte ones.
    const auto three_byte = [&](std::string_view e) {
        std::size_t n = 0;
        for (auto p = code.find(e); p != std::string::npos; p = code.find(e, p + 1)) ++n;
        return n;
    };
    EXPECT_EQ(code.size(), 39 - three_byte("\u2693") - three_byte("\u2B50"));
    // The code of the session key alone is another one.
    auto alone = derive_session_key(key, as_bytes("sas"));
    EXPECT_NE(code, emoji_code(std::span<const uint8_t, 4>{alone.data(), 4}));

    auto other_key = key, other_a = a, other_b = b;
    other_key[31] ^= 1;
    other_a[31] ^= 1;
    other_b[0] ^= 0x80;
    EXPECT_NE(safety_emoji(other_key, a, b), code);
    EXPECT_NE(safety_emoji(key, other_a, b), code);
    EXPECT_NE(safety_emoji(key, a, other_b), code);
}

}  // namespace
}  // namespace hyldrex
