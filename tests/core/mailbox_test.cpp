// The passphrase mailbox: tokens and keys from a passphrase, sealed blobs.
#include <gtest/gtest.h>

#include <hyldrex/crypto.hpp>
#include <hyldrex/mailbox.hpp>

namespace hyldrex {
namespace {

TEST(Mailbox, DerivationsFollowTheirLabelsAndInputs) {
    const Secret<32> q = mailbox::queue_secret_from_passphrase("correct horse");
    // Each value is an HMAC under its own key over its own label.
    const Secret<32> expect_q = hmac_sha256(as_bytes("hyldrex/v1/queue-secret"), as_bytes("correct horse"));
    EXPECT_TRUE(std::equal(q.view().begin(), q.view().end(), expect_q.view().begin()));
    const Bytes loc = concat({as_bytes("hyldrex/v1/loc"), std::array<uint8_t, 8>{0, 0, 0, 0, 0, 0, 0x01, 0x02}});
    const auto t = mailbox::token(q.view(), 0x0102);
    const Secret<32> expect_t = hmac_sha256(q.view(), loc);
    EXPECT_TRUE(std::equal(t.begin(), t.end(), expect_t.view().begin()));

    // The passphrase is taken exactly: case and spaces make another queue.
    for (const char* other : {"Correct horse", " correct horse", "correct horse "}) {
        const Secret<32> o = mailbox::queue_secret_from_passphrase(other);
        EXPECT_NE(mailbox::token(o.view(), 0x0102), t) << other;
    }
    EXPECT_NE(mailbox::token(q.view(), 0x0103), t);
    const Secret<32> k = mailbox::box_key(q.view());
    EXPECT_FALSE(std::equal(k.view().begin(), k.view().end(), t.begin()));
}

TEST(Mailbox, SealedMessagesOpenOnlyUnderTheirKeyAndWhole) {
    const Secret<32> k = mailbox::box_key(mailbox::queue_secret_from_passphrase("a").view());
    const Secret<32> other = mailbox::box_key(mailbox::queue_secret_from_passphrase("b").view());
    const Bytes blob = mailbox::seal_message(k.view(), as_bytes("hello"));
    ASSERT_EQ(blob.size(), 5u + 28u);
    EXPECT_EQ(mailbox::open_message(k.view(), blob), Bytes(as_bytes("hello").begin(), as_bytes("hello").end()));
    EXPECT_NE(mailbox::seal_message(k.view(), as_bytes("hello")), blob);  // a fresh nonce each time
    EXPECT_FALSE(mailbox::open_message(other.view(), blob));
    Bytes flipped = blob;
    flipped[3] ^= 1;
    EXPECT_FALSE(mailbox::open_message(k.view(), flipped));
    EXPECT_FALSE(mailbox::open_message(k.view(), std::span<const uint8_t>{blob}.first(11)));
    const Bytes empty = mailbox::seal_message(k.view(), {});
    EXPECT_EQ(empty.size(), 28u);
    EXPECT_EQ(mailbox::open_message(k.view(), empty), Bytes{});
}

}  // namespace
}  // namespace hyldrex
