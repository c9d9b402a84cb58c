// The conversation log and its exact file form.
#include <hyldrex/store.hpp>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;
using test::to_hex;

const std::array<uint8_t, 32> storage{4, 5, 6};

TEST(MessageLogFile, EmptyLogIsJustANonceAndATag) {
    MessageLog log;
    Bytes sealed = log.to_encrypted(storage);
    EXPECT_EQ(sealed.size(), 12u + 16);
    auto back = MessageLog::from_encrypted(storage, sealed);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_empty());
}

TEST(MessageLogFile, RecordLayout) {
    MessageLog log;
    log.append(Direction::Sent, 1, "hi");
    EXPECT_EQ(to_hex(log.to_bytes()), "00" "0000000000000001" "00000002" "6869");
}

TEST(MessageLogFile, RoundTripKeepsOrderEmptyTextsAndBackwardTimes) {
    MessageLog log;
    log.append(Direction::Received, 5000, "later");
    log.append(Direction::Sent, 10, "");
    log.append(Direction::Received, 1, "caf\xc3\xa9 \xf0\x9f\xa6\x8a");
    auto back = MessageLog::from_encrypted(storage, log.to_encrypted(storage));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->messages(), log.messages());
    EXPECT_EQ(back->messages()[1].text, "");
}

TEST(MessageLogFile, MalformedPlaintextsAreRefusedWhole) {
    const std::string good = "01" "0000000000000002" "00000001" "41";
    struct Case {
        const char* what;
        std::string hex;
    };
    const Case cases[] = {
        {"12 stray bytes after a record", good + std::string(24, '0')},
        {"direction 2", "02" "0000000000000002" "00000001" "41"},
        {"invalid utf-8", "01" "0000000000000002" "00000001" "ff"},
        {"text shorter than its length", "01" "0000000000000002" "00000002" "41"},
        {"truncated header", "01" "00000000"},
    };
    ASSERT_TRUE(MessageLog::from_bytes(from_hex(good)));
    for (const auto& c : cases) EXPECT_FALSE(MessageLog::from_bytes(from_hex(c.hex))) << c.what;
}

TEST(MessageLogFile, SealedLogRefusesAnyFlippedBitAndOtherLabels) {
    MessageLog log;
    log.append(Direction::Sent, 1, "hi");
    const Bytes sealed = log.to_encrypted(storage);
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes flipped = sealed;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_FALSE(MessageLog::from_encrypted(storage, flipped)) << "bit " << bit;
    }
    Bytes other_file = seal_at_rest(storage, "hyldrex/contacts-at-rest/v1", log.to_bytes());
    EXPECT_FALSE(MessageLog::from_encrypted(storage, other_file));
    Bytes other = seal(storage, zero_nonce, as_bytes("hyldrex/contacts-at-rest/v1"), log.to_bytes());
    EXPECT_FALSE(MessageLog::from_encrypted(storage, other));
}

TEST(MessageLogFile, OldZeroNonceFileOpensAndIsRewrittenWithAFreshNonce) {
    MessageLog log;
    log.append(Direction::Sent, 1, "hi");
    log.append(Direction::Received, 2, "there");
    const Bytes old_file = seal(storage, zero_nonce, as_bytes("hyldrex/message-log-at-rest/v1"), log.to_bytes());
    auto opened = MessageLog::from_encrypted(storage, old_file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->messages(), log.messages());

    Bytes first = opened->to_encrypted(storage), second = opened->to_encrypted(storage);
    EXPECT_EQ(first.size(), old_file.size() + 12);
    EXPECT_NE(Bytes(first.begin() + 12, first.end()), old_file);
    EXPECT_NE(first, second);
    for (const Bytes& blob : {first, second}) {
        auto again = MessageLog::from_encrypted(storage, blob);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->messages(), log.messages());
    }
    Bytes flipped = old_file;
    flipped.back() ^= 0x80;
    EXPECT_FALSE(MessageLog::from_encrypted(storage, flipped));
}

}  // namespace
}  // namespace hyldrex
