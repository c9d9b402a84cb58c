// The rotation flows in process against a real relay: which records a check
// applies, what a rotation leaves on the relay, and the pending-rotation file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <hyldrex/crypto.hpp>
#include "profile/durable_file.hpp"
#include <hyldrex/rotation.hpp>

#include "base/failure.hpp"
#include "in_temp_dir.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"
#include "relay_gate.hpp"
#include "clients/rotate_client.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

// Difficulty shared by the relay process, the environment the profile's client reads and the
// direct deposit and peek calls; all three must match, and a small value keeps each stamp cheap to
// compute.
constexpr uint8_t pow_bits = 2;

// The same fill always yields the same identity, so a key can be rebuilt later for comparison, as
// bob's is by seeded(5) in the first test.
Identity seeded(uint8_t fill) {
    std::array<uint8_t, 32> seed;
    seed.fill(fill);
    return Identity::from_seed(seed);
}

// Roots from different fills differ, so root_of(0x34) stands for a root some other contact holds.
PairwiseRoot root_of(uint8_t fill) {
    PairwiseRoot r;
    r.fill(fill);
    return r;
}

/// A profile in a fresh working directory whose relay client uses a low proof of work.
class Rotation : public test::InTempDir {
protected:
    // After the base setup, the profile's relay client is told to use pow_bits, and
    // HYLDREX_RELAY_KEY is removed so nothing set in the outer environment reaches the code under
    // test.
    void SetUp() override {
        InTempDir::SetUp();
        ::setenv("HYLDREX_RELAY_POW", std::to_string(pow_bits).c_str(), 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
    }

    /// Pins `name` to `key`, with `root` when given.
    void add_contact(const std::string& name, const IdentityPublic& key, std::optional<PairwiseRoot> root) {
        // A root is established only when one is given, so a contact added with std::nullopt is
        // pinned but has no root, and a rotation does not notify it.
        update_contacts(profile_, [&](Contacts& book) {
            book.verify_or_pin(name, key);
            if (root) book.establish_root(name, *root);
            return true;
        });
    }
    // Reloads the contacts on every call, so it sees what a check or rotation has saved; the name
    // must already be pinned, since get's result is dereferenced directly.
    IdentityPublic pinned(const std::string& name) { return *load_contacts(profile_).get(name); }

    // Each helper runs one coroutine to completion on the test thread before returning, so steps
    // happen strictly in order; deposit and peek talk to the relay directly with pow_bits.
    void deposit(const RelayToken& token, std::span<const uint8_t> blob) {
        run_blocking([&]() -> net::awaitable<void> { co_await relay_deposit(relay_.addr(), {}, pow_bits, token, blob); });
    }
    std::vector<Bytes> peek(const RelayToken& token) {
        std::vector<Bytes> blobs;
        run_blocking([&]() -> net::awaitable<void> { blobs = co_await relay_peek(relay_.addr(), {}, pow_bits, token); });
        return blobs;
    }
    // The contacts the check re-pinned, each with its new fingerprint.
    std::vector<RePinned> check(const std::string& relay) {
        std::vector<RePinned> out;
        run_blocking([&]() -> net::awaitable<void> { out = co_await rotate_check_async(profile_, relay); });
        return out;
    }
    Rotated rotate(const std::string& relay) {
        Rotated out;
        run_blocking([&]() -> net::awaitable<void> { out = co_await rotate_async(profile_, relay); });
        return out;
    }

    test::RelayProcess relay_{std::to_string(pow_bits)};
    // A rotation that needs a relay fails when pointed here; it also shows that a rotation with no
    // rooted contact reaches no relay at all.
    const std::string nowhere_ = test::loopback_addr(test::free_port());  // nothing listens there
};

/// `plaintext` sealed as a migration blob for the contact sharing `root` with `old_pub`.
Bytes blob_for(const PairwiseRoot& root, const IdentityPublic& old_pub, std::span<const uint8_t> plaintext) {
    // The sealing key depends on both the pairwise root and the contact's old public key, so a
    // blob sealed under another root does not open for the checker.
    const Secret<32> key = migration_seal_key(root, old_pub);
    return seal_migration_blob(key.view(), plaintext);
}

// Only alice has the root the token comes from; bob has no root and carol a different one, so only
// alice can be re-pinned by what is deposited here.
TEST_F(Rotation, CheckAppliesTheFirstRecordBothKeysSignedAndSkipsEverythingElse) {
    const Identity alice = seeded(1), alice_next = seeded(2), alice_later = seeded(3), mallory = seeded(4);
    const PairwiseRoot root = root_of(0x33);
    add_contact("alice", alice.public_key(), root);
    add_contact("bob", seeded(5).public_key(), std::nullopt);
    add_contact("carol", seeded(6).public_key(), root_of(0x44));
    // Every deposit goes under this token, derived from alice's root and old key, which is where
    // the check looks for her records.
    const RelayToken token = migration_token(root, alice.public_key());

    const MigrationRecord genuine = create_migration(alice, alice_next);
    MigrationRecord new_key_only = genuine;  // the old key never agreed
    // The signature in the old key's slot is made by the new key, so the record carries no consent
    // from alice's old key.
    new_key_only.sig_old = alice_next.sign(migrate_signed(alice.public_key(), alice_next.public_key()));
    // The right size for a migration blob but never sealed, so it fails to open.
    const Bytes noise(migration_blob_size, 0x5c);
    const Bytes genuine_bytes = genuine.to_bytes();

    deposit(token, noise);                                                               // does not open
    deposit(token, blob_for(root, alice.public_key(), std::span{genuine_bytes}.first(191)));  // wrong length
    deposit(token, blob_for(root, alice.public_key(), new_key_only.to_bytes()));             // signed by the new key only
    deposit(token, blob_for(root_of(0x34), alice.public_key(), genuine_bytes));             // sealed for someone else
    // Sealed correctly and signed by both of its own keys, but its old key is mallory's, not the
    // one pinned for alice, so it is skipped too.
    deposit(token, blob_for(root, alice.public_key(), create_migration(mallory, alice_later).to_bytes()));
    // None of the five records above applies, and alice keeps her original key.
    EXPECT_TRUE(check(relay_.addr()).empty());
    EXPECT_EQ(pinned("alice"), alice.public_key());

    // Two valid records under one token: the one deposited first wins.
    deposit(token, blob_for(root, alice.public_key(), genuine_bytes));
    // This record is also properly signed by alice's old key, yet it loses to the genuine one
    // deposited before it.
    deposit(token, blob_for(root, alice.public_key(), create_migration(alice, alice_later).to_bytes()));
    const auto applied = check(relay_.addr());
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].name, "alice");
    EXPECT_EQ(applied[0].fingerprint, key_fingerprint(alice_next.public_key()));
    EXPECT_EQ(pinned("alice"), alice_next.public_key());
    EXPECT_EQ(pinned("bob"), seeded(5).public_key());
    EXPECT_EQ(pinned("carol"), seeded(6).public_key());
    EXPECT_EQ(load_contacts(profile_).root("alice"), root);  // the root stays, so later rotations reach alice too

    // A repeated check applies nothing more: alice moves neither to alice_later nor again to
    // alice_next.
    EXPECT_TRUE(check(relay_.addr()).empty());
}

TEST_F(Rotation, ARelayErrorDuringACheckRePinsNobody) {
    const Identity alice = seeded(1), alice_next = seeded(2);
    const PairwiseRoot root = root_of(0x33);
    add_contact("alice", alice.public_key(), root);
    // zed is given a root so the check must also query the relay for zed, where the gate fails.
    add_contact("zed", seeded(9).public_key(), root_of(0x99));
    deposit(migration_token(root, alice.public_key()),
            blob_for(root, alice.public_key(), create_migration(alice, alice_next).to_bytes()));

    // alice's record is found; the relay then fails for zed.
    test::RelayGate gate{relay_.addr(), 1};
    // A failure part way through saves no re-pin, not even alice's, which was already found; her
    // record stays on the relay, since the direct check afterwards finds and applies it.
    EXPECT_THROW(check(gate.addr()), Failure);
    EXPECT_EQ(pinned("alice"), alice.public_key());
    ASSERT_EQ(check(relay_.addr()).size(), 1u);
    EXPECT_EQ(pinned("alice"), alice_next.public_key());
}

// bob has no root, so notified counts only alice and carol; the old identity is read before
// rotating so its public key can derive each token afterwards.
TEST_F(Rotation, RotateLeavesOneRecordPerRootedContactThatVerifiesAgainstTheOldKey) {
    const Identity old_id = load_or_create_identity(profile_);
    add_contact("alice", seeded(1).public_key(), root_of(0x11));
    add_contact("bob", seeded(2).public_key(), std::nullopt);
    add_contact("carol", seeded(3).public_key(), root_of(0x13));

    const Rotated done = rotate(relay_.addr());
    EXPECT_EQ(done.notified, 2u);
    const IdentityPublic new_pub = load_or_create_identity(profile_).public_key();
    EXPECT_EQ(done.fingerprint, key_fingerprint(new_pub));
    EXPECT_NE(new_pub, old_id.public_key());

    // For each rooted contact exactly one blob of migration_blob_size sits under the token from
    // that root and the old key, and it opens, parses and verifies as a move from the old key to
    // the new one.
    for (const PairwiseRoot& root : {root_of(0x11), root_of(0x13)}) {
        const auto blobs = peek(migration_token(root, old_id.public_key()));
        ASSERT_EQ(blobs.size(), 1u);
        EXPECT_EQ(blobs[0].size(), migration_blob_size);
        const Secret<32> key = migration_seal_key(root, old_id.public_key());
        const auto plain = open_migration_blob(key.view(), blobs[0]);
        ASSERT_TRUE(plain);
        const auto record = MigrationRecord::from_bytes(*plain);
        ASSERT_TRUE(record);
        EXPECT_EQ(verify_migration(*record, old_id.public_key()), new_pub);
    }
}

// The first rotation fails against nowhere_ but must keep the current identity and leave a pending
// file readable and writable by the owner only (mode 0600).
TEST_F(Rotation, AFailedRotationKeepsTheOldIdentityAndItsSuccessorPendingInASealedFile) {
    const IdentityPublic old_pub = load_or_create_identity(profile_).public_key();
    add_contact("alice", seeded(1).public_key(), root_of(0x11));

    EXPECT_THROW(rotate(nowhere_), Failure);
    EXPECT_EQ(load_or_create_identity(profile_).public_key(), old_pub);
    ASSERT_TRUE(test::file_exists(pending_rotation_file(profile_)));
    EXPECT_EQ(test::file_mode(pending_rotation_file(profile_)), 0600);
    const std::string first = test::slurp(pending_rotation_file(profile_));

    // A second failure leaves the file's bytes unchanged, so the same pending rotation is kept
    // rather than a new one begun.
    EXPECT_THROW(rotate(nowhere_), Failure);
    EXPECT_EQ(test::slurp(pending_rotation_file(profile_)), first);  // reused, not replaced

    // The rotation now completes: alice is notified, the pending file is gone and the reported
    // fingerprint is that of the saved identity.
    const Rotated done = rotate(relay_.addr());
    EXPECT_EQ(done.notified, 1u);
    EXPECT_FALSE(test::file_exists(pending_rotation_file(profile_)));
    EXPECT_EQ(done.fingerprint, key_fingerprint(load_or_create_identity(profile_).public_key()));
}

/// Writes a pending rotation from `old_pub` to `next` as the program keeps it.
void write_pending(Profile& profile, const IdentityPublic& old_pub, const Identity& next) {
    // The plaintext is the old public key followed by the successor encrypted under the profile's
    // storage key; the whole is then sealed at rest under pending_rotation_label.
    const Bytes plain = concat({old_pub, next.to_encrypted(profile.storage_key())});
    ASSERT_FALSE(write_profile_file(pending_rotation_file(profile),
                                    seal_at_rest(profile.storage_key(), pending_rotation_label, plain)));
}

/// Names in the working directory that start with `prefix`.
std::vector<std::string> files_starting(const std::string& prefix) {
    // With the pending file's path as prefix this matches the file itself and any copy kept under
    // a longer name beside it.
    std::vector<std::string> out;
    for (const auto& name : test::list_dir("."))
        if (name.starts_with(prefix)) out.push_back(name);
    return out;
}

// A pending file is reused only when its recorded old key is the current identity: when the
// current key is already the successor the file is dropped without a copy, an unknown current key
// keeps it aside as stale, and a file that does not open is kept aside as unreadable; otherwise
// the rotation lands on a key other than next.
TEST_F(Rotation, APendingRotationIsReusedOnlyForTheIdentityItWasBegunFrom) {
    const Identity x = seeded(1), next = seeded(2), other = seeded(3);
    enum class Pending { FromX, Garbage };
    struct Case {
        const char* what;
        const Identity& current;
        Pending pending;
        bool reused;
        const char* kept_as;  // suffix of a file the old pending file is kept under, or ""
    };
    const Case cases[] = {
        {"unfinished rotation of this identity", x, Pending::FromX, true, ""},
        {"left over from a completed rotation", next, Pending::FromX, false, ""},
        {"begun from an identity the profile no longer has", other, Pending::FromX, false, ".stale-"},
        {"does not open", x, Pending::Garbage, false, ".unreadable-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the pending file and any copies left by the previous case, so each case starts
        // with none.
        for (const auto& f : files_starting(pending_rotation_file(profile_))) std::remove(f.c_str());
        // x is the identity every FromX pending file records as its old key; only the current
        // identity changes between cases.
        save_identity(profile_, c.current);
        if (c.pending == Pending::FromX)
            write_pending(profile_, x.public_key(), next);
        else
            std::ofstream{pending_rotation_file(profile_), std::ios::binary} << "not a sealed file";

        const Rotated done = rotate(nowhere_);  // no contact with a root: no relay needed
        EXPECT_EQ(done.notified, 0u);
        // True only in the reuse case, where the rotation lands on next, the successor stored in
        // the pending file.
        EXPECT_EQ(done.fingerprint == key_fingerprint(next.public_key()), c.reused);
        EXPECT_EQ(done.fingerprint, key_fingerprint(load_or_create_identity(profile_).public_key()));
        // Whatever the case, no pending file remains after a completed rotation.
        EXPECT_FALSE(test::file_exists(pending_rotation_file(profile_)));
        const auto aside = files_starting(pending_rotation_file(profile_) + ".");
        // An empty kept_as means no copy may remain; otherwise exactly one copy carries that
        // suffix, the rest of its name unchecked.
        if (*c.kept_as == '\0') {
            EXPECT_TRUE(aside.empty());
        } else {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(aside[0].starts_with(pending_rotation_file(profile_) + c.kept_as)) << aside[0];
        }
    }
}

}  // namespace
}  // namespace hyldrex::demo
