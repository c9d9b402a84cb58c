// The conversation log and its exact file form.
#include <hyldrex/store.hpp>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;
using test::to_hex;

const std::array<uint8_t, 32> storage{4, 5, 6};

TEST(MessageLogFile, EmptyLogIsJustATag) {
    MessageLog log;
    Bytes sealed = log.to_encrypted(storage);
    EXPECT_EQ(sealed.size(), 16u);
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

TEST(MessageLogFile, SealedLogRefusesTamperingAndOtherLabels) {
    MessageLog log;
    log.append(Direction::Sent, 1, "hi");
    Bytes sealed = log.to_encrypted(storage);
    sealed.back() ^= 0x80;
    EXPECT_FALSE(MessageLog::from_encrypted(storage, sealed));
    Bytes other = seal(storage, zero_nonce, as_bytes("hyldrex/contacts-at-rest/v1"), log.to_bytes());
    EXPECT_FALSE(MessageLog::from_encrypted(storage, other));
}

}  // namespace
}  // namespace hyldrex
