// Profile routines in process: names, fingerprints and the invite-secret file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <hyldrex/crypto.hpp>

#include "profile.hpp"
#include "in_temp_dir.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using test::InTempDir;

TEST(Fingerprint, FourGroupsOfFourHexDigits) {
    std::array<uint8_t, 32> key{};
    const uint8_t head[] = {0x00, 0x0a, 0xff, 0x10, 0x20, 0x30, 0x40, 0x50, 0x99};
    std::copy(std::begin(head), std::end(head), key.begin());
    EXPECT_EQ(fingerprint(key), "000a ff10 2030 4050");
    const uint8_t other[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::copy(std::begin(other), std::end(other), key.begin());
    EXPECT_EQ(key_fingerprint(key), "0123 4567 89ab cdef");
    EXPECT_EQ(hex(std::span<const uint8_t>(head, 3)), "000aff");
}

TEST_F(InTempDir, ProfileNameComesFromTheEnvironment) {
    EXPECT_EQ(profile(), "default");
    EXPECT_EQ(data_file("contacts"), "hyldrex-default-contacts.bin");
    ::setenv("HYLDREX_PROFILE", "alice", 1);
    EXPECT_EQ(data_file("devkey"), "hyldrex-alice-devkey.bin");
    EXPECT_EQ(history_file("bob smith!"), "hyldrex-alice-history-bob_smith_.bin");
    ::setenv("HYLDREX_PROFILE", "\xff\xfe", 1);
    EXPECT_EQ(profile(), "default");
}

TEST_F(InTempDir, InviteSecretsKeepTheirOrderInLengthPrefixedRecords) {
    EXPECT_TRUE(load_invite_secrets().empty());
    save_invite_secret(Bytes{1, 2, 3});
    save_invite_secret(Bytes{4, 5, 6, 7, 8});
    auto secrets = load_invite_secrets();
    ASSERT_EQ(secrets.size(), 2u);
    EXPECT_EQ(secrets[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(secrets[1], (Bytes{4, 5, 6, 7, 8}));
    const std::string file = test::slurp(data_file("invites"));
    EXPECT_EQ(file.size(), 4 + 3 + 4 + 5 + tag_size);
    EXPECT_EQ(test::file_mode(data_file("invites")), 0600);
}

TEST_F(InTempDir, CorruptedInviteFileLoadsEmptyAndIsReplacedOnNextSave) {
    save_invite_secret(Bytes{1, 2, 3});
    {
        std::ofstream f{data_file("invites"), std::ios::binary | std::ios::trunc};
        f << "garbage that does not open";
    }
    EXPECT_TRUE(load_invite_secrets().empty());
    save_invite_secret(Bytes{9});
    auto secrets = load_invite_secrets();
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets[0], Bytes{9});
}

TEST_F(InTempDir, TruncatedLastInviteRecordIsDropped) {
    // Two records, the second claiming more bytes than remain.
    Bytes plain = {0, 0, 0, 1, 0xaa, 0, 0, 0, 9, 0xbb};
    write_profile_file(data_file("invites"),
                       seal(storage_key(), zero_nonce, as_bytes("hyldrex/invites-at-rest/v1"), plain));
    auto secrets = load_invite_secrets();
    ASSERT_EQ(secrets.size(), 1u);
    EXPECT_EQ(secrets[0], Bytes{0xaa});
}

TEST_F(InTempDir, IdentityIsCreatedOnceAndReopened) {
    Identity a = load_or_create_identity();
    Identity b = load_or_create_identity();
    EXPECT_EQ(a.public_key(), b.public_key());
    EXPECT_EQ(test::slurp(data_file("identity")).size(), identity_at_rest_size);
    Identity other = Identity::generate();
    save_identity(other);
    EXPECT_EQ(load_or_create_identity().public_key(), other.public_key());
}

}  // namespace
}  // namespace hyldrex::demo
