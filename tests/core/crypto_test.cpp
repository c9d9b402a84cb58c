// Sealing, key derivation, X25519 and the safety code.
#include <hyldrex/crypto.hpp>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;

TEST(Seal, EmptyPlaintextIsJustATag) {
    std::array<uint8_t, 32> key{};
    Bytes sealed = seal(key, zero_nonce, as_bytes("ad"), {});
    ASSERT_EQ(sealed.size(), tag_size);
    auto opened = open(key, zero_nonce, as_bytes("ad"), sealed);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
}
}  // namespace
}  // namespace hyldrex
