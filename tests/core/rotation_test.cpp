// Identity rotation records: their byte form, both signatures, the relay values
// derived from the pairwise root, and the sealed relay blob.
#include <gtest/gtest.h>

#include <hyldrex/crypto.hpp>
#include <hyldrex/mailbox.hpp>
#include <hyldrex/rotation.hpp>

#include "testing.hpp"

namespace hyldrex {
namespace {

using test::array_from_hex;

/// The one case of `section` in rotation.vec.
test::VecCase vec(const std::string& section) {
    for (auto& c : test::read_vec(test::vector_dir() + "/rotation.vec"))
        if (c.section == section) return c;
    throw std::runtime_error("rotation.vec has no section " + section);
}

Identity identity_from(const test::VecCase& c, const std::string& field) {
    return Identity::from_seed(array_from_hex<32>(c.fields.at(field)));
}

Identity seeded(uint8_t fill) {
    std::array<uint8_t, 32> seed;
    seed.fill(fill);
    return Identity::from_seed(seed);
}

TEST(Rotation, RecordAndMessageMatchAnIndependentImplementation) {
    const auto c = vec("MigrationRecord");
    const Identity old_id = identity_from(c, "OldSeed"), new_id = identity_from(c, "NewSeed");
    const MigrationMessage m = migrate_signed(old_id.public_key(), new_id.public_key());
    EXPECT_EQ(Bytes(m.begin(), m.end()), c.bytes("Message"));

    const MigrationRecord rec = create_migration(old_id, new_id);
    EXPECT_EQ(rec.to_bytes(), c.bytes("Record"));
    const auto parsed = MigrationRecord::from_bytes(c.bytes("Record"));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, rec);
    EXPECT_EQ(verify_migration(*parsed, old_id.public_key()), new_id.public_key());
}

TEST(Rotation, FromBytesTakesExactly192Bytes) {
    const Bytes good = create_migration(seeded(1), seeded(2)).to_bytes();
    ASSERT_EQ(good.size(), migration_record_size);
    for (std::size_t n : {std::size_t{0}, std::size_t{93}, std::size_t{191}})
        EXPECT_FALSE(MigrationRecord::from_bytes(std::span<const uint8_t>{good}.first(n))) << n;
    Bytes longer = good;
    longer.push_back(0);
    EXPECT_FALSE(MigrationRecord::from_bytes(longer));
    // Parsing checks no signature: a record with garbage signatures still parses.
    Bytes garbage = good;
    std::fill(garbage.begin() + 64, garbage.end(), 0xee);
    const auto parsed = MigrationRecord::from_bytes(garbage);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->to_bytes(), garbage);
}

TEST(Rotation, EveryAlteredByteOfARecordFailsVerification) {
    const Identity old_id = seeded(1), new_id = seeded(2);
    const Bytes good = create_migration(old_id, new_id).to_bytes();
    for (std::size_t i = 0; i < good.size(); ++i) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        const auto rec = MigrationRecord::from_bytes(bad);
        ASSERT_TRUE(rec);
        EXPECT_FALSE(verify_migration(*rec, old_id.public_key())) << "byte " << i;
    }
}

TEST(Rotation, ForgedAndMismatchedRecordsAreRefused) {
    const Identity old_id = seeded(1), new_id = seeded(2), other = seeded(3);
    const IdentityPublic& old_pub = old_id.public_key();
    const MigrationRecord good = create_migration(old_id, new_id);
    ASSERT_EQ(verify_migration(good, old_pub), new_id.public_key());
    const MigrationMessage m = migrate_signed(old_pub, new_id.public_key());

    struct Case {
        const char* what;
        MigrationRecord rec;
        IdentityPublic expected_old;
    };
    std::vector<Case> cases;
    {
        MigrationRecord r = good;  // signed by the new key only: no consent of the old key
        r.sig_old = new_id.sign(m);
        cases.push_back({"old signature made by the new key", r, old_pub});
    }
    {
        MigrationRecord r = good;  // someone claims the old key for a key they hold
        r.new_pub = other.public_key();
        r.sig_new = other.sign(migrate_signed(old_pub, other.public_key()));
        cases.push_back({"old signature over another new key", r, old_pub});
    }
    {
        MigrationRecord r = good;
        r.sig_new = new_id.sign(migrate_signed(old_pub, other.public_key()));
        cases.push_back({"new signature over a message naming another new key", r, old_pub});
    }
    {
        MigrationRecord r = good;  // the new key is claimed without being held
        r.sig_new = other.sign(m);
        cases.push_back({"new signature by a third key", r, old_pub});
    }
    {
        MigrationRecord r = good;
        std::swap(r.sig_old, r.sig_new);
        cases.push_back({"signatures swapped", r, old_pub});
    }
    {
        // A valid record about another key: never applied to this contact.
        cases.push_back({"record about another old key", create_migration(other, new_id), old_pub});
    }
    for (std::size_t at : {std::size_t{0}, std::size_t{31}}) {
        IdentityPublic near = old_pub;
        near[at] ^= 0x80;
        cases.push_back({"expected key differs in one byte", good, near});
    }
    for (const auto& c : cases) EXPECT_FALSE(verify_migration(c.rec, c.expected_old)) << c.what;
}

TEST(Rotation, ARecordReplacingAKeyWithItselfPassesEvenWithSignaturesSwapped) {
    const Identity id = seeded(7);
    MigrationRecord rec = create_migration(id, id);
    EXPECT_EQ(rec.sig_old, rec.sig_new);  // one key, one message, deterministic signatures
    std::swap(rec.sig_old, rec.sig_new);
    EXPECT_EQ(verify_migration(rec, id.public_key()), id.public_key());
}

TEST(Rotation, RelayValuesMatchAnIndependentImplementation) {
    const auto c = vec("RelayValues");
    const auto root = array_from_hex<32>(c.fields.at("Root"));
    const auto old_pub = array_from_hex<32>(c.fields.at("OldPub"));
    EXPECT_EQ(test::to_hex(migration_token(root, old_pub)), c.fields.at("Token"));
    EXPECT_EQ(test::to_hex(migration_seal_key(root, old_pub).view()), c.fields.at("SealKey"));
}

TEST(Rotation, TokenAndSealKeyDependOnRootAndOldKeyAndDifferFromEachOther) {
    std::array<uint8_t, 32> root{}, other_root{};
    root.fill(0x11);
    other_root.fill(0x11);
    other_root[31] ^= 1;
    const IdentityPublic a = seeded(1).public_key(), b = seeded(2).public_key();

    const auto token = migration_token(root, a);
    const auto key = migration_seal_key(root, a);
    EXPECT_NE(test::to_hex(token), test::to_hex(key.view()));
    for (const auto& [r, pub] : {std::pair{other_root, a}, std::pair{root, b}}) {
        EXPECT_NE(migration_token(r, pub), token);
        EXPECT_NE(test::to_hex(migration_seal_key(r, pub).view()), test::to_hex(key.view()));
    }
}

TEST(Rotation, BlobsOpenUnderTheirKeyAndLabelOnly) {
    const auto c = vec("MigrationBlob");
    const auto key = array_from_hex<32>(c.fields.at("SealKey"));
    const Bytes record = vec("MigrationRecord").bytes("Record");

    // A blob made elsewhere opens to the record: the layout and label agree.
    const Bytes known = c.bytes("Blob");
    ASSERT_EQ(known.size(), migration_blob_size);
    EXPECT_EQ(open_migration_blob(key, known), record);

    const Bytes blob = seal_migration_blob(key, record);
    EXPECT_EQ(blob.size(), migration_blob_size);
    EXPECT_EQ(open_migration_blob(key, blob), record);
    EXPECT_NE(seal_migration_blob(key, record), blob);  // a fresh nonce each time

    auto other_key = key;
    other_key[0] ^= 1;
    EXPECT_FALSE(open_migration_blob(other_key, blob));
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, blob.size() - 1}) {
        Bytes bad = blob;
        bad[at] ^= 1;
        EXPECT_FALSE(open_migration_blob(key, bad)) << at;
    }
    for (std::size_t n : {std::size_t{0}, std::size_t{11}, std::size_t{12}, nonce_size + tag_size - 1})
        EXPECT_FALSE(open_migration_blob(key, std::span<const uint8_t>{blob}.first(n))) << n;
    // The same key and bytes sealed for another purpose do not pass as a migration.
    EXPECT_FALSE(open_migration_blob(key, mailbox::seal_message(key, record)));
}

}  // namespace
}  // namespace hyldrex
