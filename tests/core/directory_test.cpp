// Address records: the body codec, the derived key, nonce and token, and the
// sealed, signed blob that only the contact sharing the root can read.
#include <gtest/gtest.h>

#include <ostream>

#include <hyldrex/crypto.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/identity.hpp>

#include "testing.hpp"

namespace hyldrex {
namespace directory {
// Readable failure messages for addresses.
void PrintTo(const Address& a, std::ostream* os) {
    *os << (a.kind == AddressKind::Onion ? "onion " : "direct ") << '"' << a.text << '"';
}
}  // namespace directory
namespace {

using namespace directory;
using test::from_hex;
using test::to_hex;

std::array<uint8_t, 32> filled(uint8_t v) {
    std::array<uint8_t, 32> a;
    a.fill(v);
    return a;
}

Identity identity_of(uint8_t seed_byte) {
    const auto seed = filled(seed_byte);
    return Identity::from_seed(seed);
}

std::array<uint8_t, 8> be64(uint64_t v) {
    std::array<uint8_t, 8> out;
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
    return out;
}

/// Two addresses of each kind, in an order that is not sorted by kind.
AddressRecord sample_record(const IdentityPublic& id) {
    AddressRecord r;
    r.identity = id;
    r.seq = 0x0102030405060708;
    r.expires_at = 0x1112131415161718;
    r.addresses = {Address::direct("10.0.0.1:9000"), Address::onion("abc.onion")};
    return r;
}

// --- body codec -------------------------------------------------------------

TEST(DirectoryRecord, BodyHasTheDocumentedLayoutAndParsesBack) {
    const AddressRecord rec = sample_record(filled(0xaa));
    const auto body = serialize(rec);
    ASSERT_TRUE(body);
    const std::string expected = "01" + std::string(64, 'a') +       // version, identity
                                 "0102030405060708" +                // seq
                                 "1112131415161718" +                // expires_at
                                 "02" +                              // two addresses
                                 "02" "000d" + to_hex(as_bytes("10.0.0.1:9000")) +
                                 "01" "0009" + to_hex(as_bytes("abc.onion"));
    EXPECT_EQ(to_hex(*body), expected);
    EXPECT_EQ(parse(*body), rec);

    AddressRecord empty = rec;
    empty.addresses.clear();
    const auto empty_body = serialize(empty);
    ASSERT_TRUE(empty_body);
    EXPECT_EQ(empty_body->size(), 50u);
    EXPECT_EQ(parse(*empty_body), empty);
}

TEST(DirectoryRecord, SerializeKeepsToEightAddressesOf256Bytes) {
    AddressRecord rec = sample_record(filled(1));
    rec.addresses.assign(8, Address::onion(std::string(256, 'x')));
    const auto largest = serialize(rec);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), 2122u);
    EXPECT_EQ(parse(*largest), rec);

    rec.addresses.push_back(Address::direct("h:1"));
    EXPECT_FALSE(serialize(rec)) << "nine addresses";

    rec.addresses = {Address::direct(std::string(257, 'x'))};
    EXPECT_FALSE(serialize(rec)) << "257-byte text";

    // A text no reader would accept is not written either.
    rec.addresses = {Address::direct("h\xff:1")};
    EXPECT_FALSE(serialize(rec)) << "invalid UTF-8";

    // Multi-byte characters count in bytes: 128 two-byte characters are 256 bytes.
    std::string two_byte;
    for (int i = 0; i < 128; ++i) two_byte += "\xc3\xa9";
    rec.addresses = {Address::onion(two_byte)};
    ASSERT_TRUE(serialize(rec));
    rec.addresses[0].text += "a";
    EXPECT_FALSE(serialize(rec));
}

TEST(DirectoryRecord, ParseRejectsEveryMalformedBody) {
    // A valid body with one Direct address "h:1": header (50 bytes), then 02 0003 683a31.
    AddressRecord one;
    one.identity = filled(7);
    one.seq = 5;
    one.expires_at = 6;
    one.addresses = {Address::direct("h:1")};
    const Bytes good = *serialize(one);
    ASSERT_EQ(good.size(), 56u);
    ASSERT_TRUE(parse(good));

    const auto with = [&](std::size_t at, std::initializer_list<uint8_t> bytes) {
        Bytes b = good;
        std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    const auto first = [&](std::size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    const auto plus = [&](Bytes b, std::initializer_list<uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    const Bytes header = first(50);

    struct Case {
        const char* what;
        Bytes body;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"49 bytes", first(49)},
        {"version 0", with(0, {0})},
        {"version 2", with(0, {2})},
        {"one byte after the last entry", plus(good, {0})},
        {"count 1 without its entry", header},
        {"count 2 with one entry", with(49, {2})},
        {"count 9", with(49, {9})},
        {"entry head cut to 2 bytes", plus(header, {2, 0})},
        {"text shorter than its length", first(55)},
        {"length 4 with 3 bytes left", with(51, {0, 4})},
        {"kind 0", with(50, {0})},
        {"kind 3", with(50, {3})},
        {"kind 255", with(50, {255})},
        {"text not UTF-8", with(53, {0xc3, 0x28})},
        {"text with a surrogate", plus(with(52, {6}), {0xed, 0xa0, 0x80})},
    };
    for (const Case& c : cases) EXPECT_FALSE(parse(c.body)) << c.what;

    // Length 257 is refused even when 257 bytes follow; 256 with the same bytes is read.
    Bytes long_text = header;
    long_text.insert(long_text.end(), {1, 0x01, 0x01});
    long_text.insert(long_text.end(), 257, 'x');
    EXPECT_FALSE(parse(long_text));
    Bytes max_text = header;
    max_text.insert(max_text.end(), {1, 0x01, 0x00});
    max_text.insert(max_text.end(), 256, 'x');
    const auto parsed = parse(max_text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->addresses, std::vector<Address>{Address::onion(std::string(256, 'x'))});

    // Nine well-formed entries are still too many.
    Bytes nine = with(49, {9});
    nine.resize(50);
    for (int i = 0; i < 9; ++i) nine.insert(nine.end(), {2, 0, 1, 'a'});
    EXPECT_FALSE(parse(nine));
}

TEST(DirectoryRecord, ExpiresAtItsExpiryTime) {
    AddressRecord r;
    r.expires_at = 1000;
    EXPECT_FALSE(r.is_expired(0));
    EXPECT_FALSE(r.is_expired(999));
    EXPECT_TRUE(r.is_expired(1000));
    EXPECT_TRUE(r.is_expired(1001));
}

// --- derivations ------------------------------------------------------------

TEST(DirectoryDerivation, EachValueIsAnHmacOverItsLabelAndInputs) {
    const auto root = filled(0x42);
    const IdentityPublic pub = identity_of(3).public_key();
    const auto hmac = [](std::span<const uint8_t> key, const Bytes& msg) {
        const Secret<32> m = hmac_sha256(key, msg);
        return to_hex(m.view());
    };

    const Bytes key_msg = concat({as_bytes("hyldrex/v1/dir-key"), pub});
    ASSERT_EQ(key_msg.size(), 18u + 32u);
    const Secret<32> dkey = dir_key(root, pub);
    EXPECT_EQ(to_hex(dkey.view()), hmac(root, key_msg));

    const Bytes nonce_msg = concat({as_bytes("hyldrex/v1/dir-nonce"), be64(0x0a0b), be64(0x0c0d0e)});
    ASSERT_EQ(nonce_msg.size(), 20u + 16u);
    EXPECT_EQ(to_hex(dir_nonce(dkey.view(), 0x0a0b, 0x0c0d0e)), hmac(dkey.view(), nonce_msg).substr(0, 24));

    const Bytes token_msg = concat({as_bytes("hyldrex/v1/dir-loc"), pub, be64(0x0a0b)});
    ASSERT_EQ(token_msg.size(), 18u + 32u + 8u);
    EXPECT_EQ(to_hex(dir_token(root, pub, 0x0a0b)), hmac(root, token_msg));

    // Every input takes part: the other publisher, root, hour and seq change the value.
    const IdentityPublic other = identity_of(4).public_key();
    EXPECT_NE(to_hex(dir_key(root, other).view()), to_hex(dkey.view()));
    EXPECT_NE(to_hex(dir_key(filled(0x43), pub).view()), to_hex(dkey.view()));
    EXPECT_NE(dir_token(root, pub, 0x0a0c), dir_token(root, pub, 0x0a0b));
    EXPECT_NE(dir_token(root, other, 0x0a0b), dir_token(root, pub, 0x0a0b));
    EXPECT_NE(dir_nonce(dkey.view(), 0x0a0b, 0x0c0d0f), dir_nonce(dkey.view(), 0x0a0b, 0x0c0d0e));
    EXPECT_NE(dir_nonce(dkey.view(), 0x0a0c, 0x0c0d0e), dir_nonce(dkey.view(), 0x0a0b, 0x0c0d0e));
}

// --- sealed blobs -----------------------------------------------------------

struct Pair {
    std::array<uint8_t, 32> root = filled(0x5a);
    Identity publisher = identity_of(1);
    Identity stranger = identity_of(2);
    std::vector<Address> addresses{Address::onion("abc.onion"), Address::direct("127.0.0.1:9000")};
    static constexpr uint64_t seq = 1'700'000'000;
    static constexpr uint64_t hour = seq / 3600;

    Published publish_now(uint64_t epoch = hour, uint64_t s = seq) const {
        auto p = publish(root, publisher, s, s + 604'800, addresses, epoch);
        if (!p) throw std::runtime_error("publish failed");
        return *p;
    }
};

TEST(DirectoryBlob, SealsTheSignedBodyUnderTheRecordKey) {
    const Pair pair;
    const Published p = pair.publish_now();
    const IdentityPublic& pub = pair.publisher.public_key();
    EXPECT_EQ(p.token, dir_token(pair.root, pub, Pair::hour));

    // Opened by hand: nonce, then body || signature sealed with the record label.
    AddressRecord expected{pub, Pair::seq, Pair::seq + 604'800, pair.addresses};
    const Bytes body = *serialize(expected);
    ASSERT_EQ(p.blob.size(), 12 + body.size() + 64 + 16);
    const Secret<32> dkey = dir_key(pair.root, pub);
    Nonce nonce;
    std::copy_n(p.blob.begin(), 12, nonce.begin());
    EXPECT_EQ(nonce, dir_nonce(dkey.view(), Pair::hour, Pair::seq));
    const auto plain = open(dkey.view(), nonce, as_bytes("hyldrex/dir-record"),
                            std::span<const uint8_t>{p.blob}.subspan(12));
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->size(), body.size() + 64);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), plain->begin()));
    const auto sig = std::span<const uint8_t>{*plain}.last<64>();
    EXPECT_TRUE(verify(pub, concat({as_bytes("hyldrex/v1/dir-record"), body}), sig));

    EXPECT_EQ(read(pair.root, pub, p.blob), expected);
}

TEST(DirectoryBlob, OnlyTheRightRootAndPublisherReadAnUnalteredBlob) {
    const Pair pair;
    const Published p = pair.publish_now();
    const IdentityPublic& pub = pair.publisher.public_key();
    ASSERT_TRUE(read(pair.root, pub, p.blob));

    EXPECT_FALSE(read(filled(0x5b), pub, p.blob)) << "root of another pair";
    EXPECT_FALSE(read(pair.root, pair.stranger.public_key(), p.blob)) << "another publisher";
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{60}, p.blob.size() - 1}) {
        Bytes flipped = p.blob;
        flipped[at] ^= 0x01;
        EXPECT_FALSE(read(pair.root, pub, flipped)) << "flipped byte " << at;
    }
    const auto blob = std::span<const uint8_t>{p.blob};
    EXPECT_FALSE(read(pair.root, pub, blob.first(p.blob.size() - 1)));
    EXPECT_FALSE(read(pair.root, pub, blob.first(76)));
    EXPECT_FALSE(read(pair.root, pub, blob.first(75)));
    EXPECT_FALSE(read(pair.root, pub, {}));
    EXPECT_FALSE(read(pair.root, pub, Bytes(75, 0)));
}

/// A blob sealed under the publisher's record key whose body and signature are chosen freely.
Bytes forge(const Pair& pair, const AddressRecord& claimed, const Identity& signer) {
    const Bytes body = *serialize(claimed);
    const Signature sig = signer.sign(concat({as_bytes(record_sig_label), body}));
    const Secret<32> dkey = dir_key(pair.root, pair.publisher.public_key());
    const Nonce nonce = dir_nonce(dkey.view(), Pair::hour, claimed.seq);
    return concat({nonce, seal(dkey.view(), nonce, as_bytes(record_ad), concat({body, sig}))});
}

TEST(DirectoryBlob, SealedRecordsMustBeSignedByAndNameTheirPublisher) {
    const Pair pair;
    const IdentityPublic& pub = pair.publisher.public_key();
    AddressRecord rec{pub, 9, 10, pair.addresses};
    // The forging helper itself makes readable blobs when everything agrees.
    ASSERT_EQ(read(pair.root, pub, forge(pair, rec, pair.publisher)), rec);

    // Signed by someone else, though naming the publisher.
    EXPECT_FALSE(read(pair.root, pub, forge(pair, rec, pair.stranger)));
    // Signed by the publisher, but naming someone else.
    AddressRecord other = rec;
    other.identity = pair.stranger.public_key();
    EXPECT_FALSE(read(pair.root, pub, forge(pair, other, pair.publisher)));
    // A signed, sealed body that does not parse (a trailing byte).
    const Secret<32> dkey = dir_key(pair.root, pub);
    Bytes body = *serialize(rec);
    body.push_back(0);
    const Signature sig = pair.publisher.sign(concat({as_bytes(record_sig_label), body}));
    const Nonce nonce = dir_nonce(dkey.view(), Pair::hour, 9);
    const Bytes bad = concat({nonce, seal(dkey.view(), nonce, as_bytes(record_ad), concat({body, sig}))});
    EXPECT_FALSE(read(pair.root, pub, bad));
    // A sealed plaintext shorter than a signature.
    const Bytes short_plain = concat({nonce, seal(dkey.view(), nonce, as_bytes(record_ad), Bytes(63, 1))});
    EXPECT_FALSE(read(pair.root, pub, short_plain));
}

TEST(DirectoryBlob, SameRecordInOneHourIsByteIdenticalAndChangesAcrossHours) {
    const Pair pair;
    const IdentityPublic& pub = pair.publisher.public_key();
    const Published a = pair.publish_now();
    const Published b = pair.publish_now();
    EXPECT_EQ(a.token, b.token);
    EXPECT_EQ(a.blob, b.blob);

    const Published next_hour = pair.publish_now(Pair::hour + 1);
    EXPECT_NE(next_hour.token, a.token);
    EXPECT_NE(Bytes(next_hour.blob.begin(), next_hour.blob.begin() + 12), Bytes(a.blob.begin(), a.blob.begin() + 12));
    // One record key for both hours: each blob reads to the same record.
    EXPECT_EQ(read(pair.root, pub, next_hour.blob), read(pair.root, pub, a.blob));

    // A new seq in the same hour: same token, new nonce.
    const Published later = pair.publish_now(Pair::hour, Pair::seq + 1);
    EXPECT_EQ(later.token, a.token);
    EXPECT_NE(Bytes(later.blob.begin(), later.blob.begin() + 12), Bytes(a.blob.begin(), a.blob.begin() + 12));
}

TEST(DirectoryBlob, PublishRefusesRecordsThatCannotBeSerialised) {
    const Pair pair;
    const std::vector<Address> nine(9, Address::direct("h:1"));
    EXPECT_FALSE(publish(pair.root, pair.publisher, 1, 2, nine, 3));
    const std::vector<Address> too_long{Address::onion(std::string(257, 'o'))};
    EXPECT_FALSE(publish(pair.root, pair.publisher, 1, 2, too_long, 3));
    const std::vector<Address> none;
    const auto empty = publish(pair.root, pair.publisher, 1, 2, none, 3);
    ASSERT_TRUE(empty);
    EXPECT_EQ(read(pair.root, pair.publisher.public_key(), empty->blob)->addresses, none);
}

}  // namespace
}  // namespace hyldrex
