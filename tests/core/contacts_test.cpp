// The contact book: trust on first use and the exact file form.
#include <hyldrex/contacts.hpp>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;
using test::to_hex;

IdentityPublic key_of(uint8_t fill) {
    IdentityPublic k;
    k.fill(fill);
    return k;
}

const std::array<uint8_t, 32> storage{1, 2, 3};

TEST(Contacts, PinsFirstKeyThenReportsKnownAndChanged) {
    Contacts book;
    EXPECT_EQ(book.verify_or_pin("bob", key_of(1)).kind, PinCheck::Kind::New);
    EXPECT_EQ(book.verify_or_pin("bob", key_of(1)).kind, PinCheck::Kind::Known);
    PinCheck changed = book.verify_or_pin("bob", key_of(2));
    EXPECT_EQ(changed.kind, PinCheck::Kind::Changed);
    EXPECT_EQ(changed.pinned, key_of(1));
    EXPECT_EQ(book.get("bob"), key_of(1));
    EXPECT_FALSE(book.is_verified("bob"));
    EXPECT_EQ(book.len(), 1u);
}

TEST(Contacts, RootIsSetOnceAndOnlyForKnownNames) {
    Contacts book;
    PairwiseRoot r1, r2;
    r1.fill(7);
    r2.fill(8);
    EXPECT_FALSE(book.establish_root("nobody", r1));
    EXPECT_TRUE(book.is_empty());
    book.verify_or_pin("bob", key_of(1));
    EXPECT_TRUE(book.establish_root("bob", r1));
    EXPECT_FALSE(book.establish_root("bob", r2));
    EXPECT_EQ(book.root("bob"), r1);
}

TEST(Contacts, RotationKeepsVerifiedFlagAndRoot) {
    Contacts book;
    PairwiseRoot r;
    r.fill(9);
    book.verify_or_pin("bob", key_of(1));
    book.establish_root("bob", r);
    ASSERT_TRUE(book.mark_verified("bob"));
    ASSERT_TRUE(book.rotate_identity("bob", key_of(2)));
    EXPECT_EQ(book.get("bob"), key_of(2));
    EXPECT_TRUE(book.is_verified("bob"));
    EXPECT_EQ(book.root("bob"), r);
    EXPECT_FALSE(book.rotate_identity("carol", key_of(3)));
    EXPECT_FALSE(book.mark_verified("Bob"));
    EXPECT_TRUE(book.remove("bob"));
    EXPECT_FALSE(book.remove("bob"));
    EXPECT_FALSE(book.get("bob"));
}

TEST(ContactsFile, EmptyBookIsNonceVersionByteAndTag) {
    Contacts book;
    EXPECT_EQ(book.to_bytes(), Bytes{1});
    Bytes sealed = book.to_encrypted(storage);
    EXPECT_EQ(sealed.size(), 12u + 1 + 16);
    auto back = Contacts::from_encrypted(storage, sealed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_empty());
}

TEST(ContactsFile, EntryLayoutWithAndWithoutRoot) {
    Contacts book;
    book.verify_or_pin("bob", key_of(0xab));
    std::string expected = "01" "0003" "626f62";
    for (int i = 0; i < 32; ++i) expected += "ab";
    EXPECT_EQ(to_hex(book.to_bytes()), expected + "00" "00");
    EXPECT_EQ(book.to_bytes().size(), 40u);

    PairwiseRoot root;
    root.fill(0xcd);
    book.establish_root("bob", root);
    Bytes with_root = book.to_bytes();
    EXPECT_EQ(with_root.size(), 72u);
    EXPECT_EQ(to_hex(with_root), expected + "00" "01" + to_hex(root));

    auto back = Contacts::from_encrypted(storage, book.to_encrypted(storage));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->root("bob"), root);
    EXPECT_EQ(back->get("bob"), key_of(0xab));
}

TEST(ContactsFile, NamesAreWrittenInByteOrder) {
    Contacts book;
    for (const char* n : {"bob", "alice", "Zed", "7up"}) book.verify_or_pin(n, key_of(1));
    std::vector<std::string> names;
    for (const auto& e : book.entries()) names.emplace_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"7up", "Zed", "alice", "bob"}));
    // The file follows the same order: the first name after the version byte is 7up.
    Bytes plain = book.to_bytes();
    EXPECT_EQ(std::string(plain.begin() + 3, plain.begin() + 6), "7up");
    auto back = Contacts::from_bytes(plain);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->len(), 4u);
}

TEST(ContactsFile, LaterDuplicateNameWins) {
    Contacts a, b;
    a.verify_or_pin("x", key_of(1));
    b.verify_or_pin("x", key_of(2));
    Bytes first = a.to_bytes(), second = b.to_bytes();
    Bytes both = first;
    both.insert(both.end(), second.begin() + 1, second.end());
    auto book = Contacts::from_bytes(both);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->len(), 1u);
    EXPECT_EQ(book->get("x"), key_of(2));
}

TEST(ContactsFile, MalformedPlaintextsAreRefusedWhole) {
    const std::string key(64, '1');
    const std::string good = "01" "0001" "61" + key + "00" "00";
    struct Case {
        const char* what;
        std::string hex;
    };
    const Case cases[] = {
        {"empty", ""},
        {"wrong version", "02"},
        {"one byte after version", "0100"},
        {"name longer than rest", "01" "0005" "61"},
        {"missing verified byte", "01" "0001" "61" + key},
        {"missing root flag", "01" "0001" "61" + key + "00"},
        {"verified byte 2", "01" "0001" "61" + key + "02" "00"},
        {"root flag 2", "01" "0001" "61" + key + "00" "02"},
        {"root of 31 bytes", "01" "0001" "61" + key + "00" "01" + std::string(62, '2')},
        {"invalid utf-8 name", "01" "0001" "ff" + key + "00" "00"},
        {"good entry then garbage", good + "00"},
    };
    ASSERT_TRUE(Contacts::from_bytes(from_hex(good)));
    for (const auto& c : cases) {
        EXPECT_FALSE(Contacts::from_bytes(from_hex(c.hex))) << c.what;
    }
}

TEST(ContactsFile, SealedFileRefusesOtherKeyLabelOrAnyFlippedBit) {
    Contacts book;
    book.verify_or_pin("bob", key_of(1));
    Bytes sealed = book.to_encrypted(storage);
    std::array<uint8_t, 32> other{9};
    EXPECT_FALSE(Contacts::from_encrypted(other, sealed));
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes flipped = sealed;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(Contacts::from_encrypted(storage, flipped)) << "bit " << bit;
    }
    // The same plaintext sealed under another file's label does not open as a book.
    Bytes other_file = seal_at_rest(storage, "hyldrex/message-log-at-rest/v1", book.to_bytes());
    EXPECT_FALSE(Contacts::from_encrypted(storage, other_file));
    Bytes wrong_label = seal(storage, zero_nonce, as_bytes("hyldrex/message-log-at-rest/v1"), book.to_bytes());
    EXPECT_FALSE(Contacts::from_encrypted(storage, wrong_label));
}

TEST(ContactsFile, EachWriteUsesAFreshNonce) {
    Contacts book;
    book.verify_or_pin("bob", key_of(1));
    Bytes a = book.to_encrypted(storage), b = book.to_encrypted(storage);
    EXPECT_EQ(a.size(), 12u + 40 + 16);
    EXPECT_NE(a, b);
    for (const Bytes& blob : {a, b}) {
        auto back = Contacts::from_encrypted(storage, blob);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->to_bytes(), book.to_bytes());
    }
}

TEST(ContactsFile, AFileInTheOldZeroNonceFormOpensAndIsRewrittenInTheNewForm) {
    Contacts book;
    book.verify_or_pin("bob", key_of(1));
    PairwiseRoot root;
    root.fill(0xcd);
    book.establish_root("bob", root);
    const Bytes old_file = seal(storage, zero_nonce, as_bytes("hyldrex/contacts-at-rest/v1"), book.to_bytes());
    auto opened = Contacts::from_encrypted(storage, old_file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->root("bob"), root);
    EXPECT_EQ(opened->to_bytes(), book.to_bytes());

    Bytes rewritten = opened->to_encrypted(storage);
    EXPECT_EQ(rewritten.size(), old_file.size() + 12);
    EXPECT_NE(Bytes(rewritten.begin() + 12, rewritten.end()), old_file);
    auto again = Contacts::from_encrypted(storage, rewritten);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->to_bytes(), book.to_bytes());

    Bytes flipped = old_file;
    flipped[3] ^= 0x04;
    EXPECT_FALSE(Contacts::from_encrypted(storage, flipped));
}

}  // namespace
}  // namespace hyldrex
