// Directory resolution in process against a real relay, with the clock given:
// which hours are consulted, which record wins, what is skipped; and the
// sequence numbers publications take.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>

#include <hyldrex/contacts.hpp>
#include <hyldrex/directory.hpp>

#include "clients/dir_client.hpp"
#include "base/failure.hpp"
#include "in_temp_dir.hpp"
#include "base/loop.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"
#include "testing.hpp"

namespace hyldrex::directory {
// Readable failure messages for addresses.
void PrintTo(const Address& a, std::ostream* os) {
    *os << (a.kind == AddressKind::Onion ? "onion " : "direct ") << '"' << a.text << '"';
}
}  // namespace hyldrex::directory

namespace hyldrex::demo {
namespace {

using directory::Address;
using test::Process;

constexpr uint8_t pow_bits = 2;
constexpr uint64_t hour_h = 480'000;               // an hour number in 2024
constexpr uint64_t start_h = hour_h * 3600;        // its first second
constexpr uint64_t far_future = start_h + 30 * 86'400;

std::array<uint8_t, 32> filled(uint8_t v) {
    std::array<uint8_t, 32> a;
    a.fill(v);
    return a;
}

/// A profile in a temporary directory whose book holds "alice" with a root,
/// and a relay of its own on a loopback port.
class Directory : public test::InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        ::setenv("HYLDREX_RELAY_POW", std::to_string(pow_bits).c_str(), 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
        relay_addr_ = "127.0.0.1:" + std::to_string(test::free_port());
        relay_ = std::make_unique<Process>(
            std::vector<std::string>{test::demo_bin(), "relay", relay_addr_}, relay_dir_.path(),
            test::EnvChanges{{"HYLDREX_RELAY_POW", std::to_string(pow_bits)},
                             {"HYLDREX_RELAY_DATA", relay_dir_.file("store.bin")},
                             {"HYLDREX_RELAY_KEY", std::nullopt}});
        ASSERT_TRUE(relay_->wait_for(Process::Stream::Out, "oblivious relay on")) << relay_->err();
        add_contact("alice", alice_.public_key(), root_);
    }
    void TearDown() override {
        relay_.reset();
        InTempDir::TearDown();
    }

    void add_contact(const std::string& name, const IdentityPublic& key, std::optional<PairwiseRoot> root) {
        update_contacts(profile_, [&](Contacts& book) {
            book.verify_or_pin(name, key);
            if (root) book.establish_root(name, *root);
            return true;
        });
    }

    void deposit(const directory::Token& token, std::span<const uint8_t> blob) {
        run_blocking([&]() -> net::awaitable<void> {
            co_await relay_deposit(relay_addr_, std::nullopt, pow_bits, token, blob);
        });
    }

    /// Alice publishes a record of one direct address `text` during `hour`.
    void alice_publishes(uint64_t hour, uint64_t seq, uint64_t expires_at, const std::string& text) {
        const std::vector<Address> addresses{Address::direct(text)};
        const auto p = directory::publish(root_, alice_, seq, expires_at, addresses, hour);
        ASSERT_TRUE(p);
        deposit(p->token, p->blob);
    }

    /// The direct address of the record resolved for alice at `now`, or "not found".
    std::string alice_at(uint64_t now) {
        const Resolution r = resolve_at(profile_, relay_addr_, "alice", now);
        if (std::holds_alternative<NotFound>(r)) return "not found";
        const Found* f = std::get_if<Found>(&r);
        if (f == nullptr) return "unexpected outcome";
        EXPECT_EQ(f->identity, alice_.public_key());
        EXPECT_EQ(f->record.identity, alice_.public_key());
        return pick_addresses(f->record).second.value_or("no direct address");
    }

    std::vector<Bytes> peek(const directory::Token& token) {
        std::vector<Bytes> blobs;
        run_blocking([&]() -> net::awaitable<void> {
            blobs = co_await relay_peek(relay_addr_, std::nullopt, pow_bits, token);
        });
        return blobs;
    }

    test::TempDir relay_dir_;
    std::string relay_addr_;
    std::unique_ptr<Process> relay_;
    Identity alice_ = Identity::from_seed(filled(0xa1));
    PairwiseRoot root_ = filled(0x77);
};

TEST_F(Directory, RecordOfAnHourIsFoundInThatHourAndTheNextOnly) {
    alice_publishes(hour_h, start_h + 10, far_future, "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h - 1), "not found") << "the hour before";
    EXPECT_EQ(alice_at(start_h), "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h + 3599), "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h + 3600), "10.0.0.1:1") << "previous-hour lookup";
    EXPECT_EQ(alice_at(start_h + 2 * 3600 - 1), "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h + 2 * 3600), "not found") << "two hours on, whatever the expiry";
}

TEST_F(Directory, LargestValidSeqWinsAndAnythingUnreadableIsSkipped) {
    // Garbage, a record under another root and one of someone else's share the token.
    const directory::Token token = directory::dir_token(root_, alice_.public_key(), hour_h);
    deposit(token, Bytes(200, 0x55));
    const Identity mallory = Identity::from_seed(filled(0x66));
    const std::vector<Address> evil{Address::direct("6.6.6.6:6")};
    const auto other_root = directory::publish(filled(0x78), alice_, start_h + 900, far_future, evil, hour_h);
    deposit(token, other_root->blob);
    const auto by_mallory = directory::publish(root_, mallory, start_h + 900, far_future, evil, hour_h);
    deposit(token, by_mallory->blob);

    alice_publishes(hour_h, start_h + 100, far_future, "10.0.0.1:100");
    alice_publishes(hour_h, start_h + 300, far_future, "10.0.0.1:300");
    alice_publishes(hour_h, start_h + 200, far_future, "10.0.0.1:200");
    // The largest seq of all, but expired by the time of the lookup.
    alice_publishes(hour_h, start_h + 400, start_h + 500, "10.0.0.1:400");
    ASSERT_EQ(peek(token).size(), 7u);

    EXPECT_EQ(alice_at(start_h + 499), "10.0.0.1:400");
    // Once seq 400 was accepted, no lower seq is taken again, even after 400 expired.
    EXPECT_EQ(alice_at(start_h + 500), "not found");
}

TEST_F(Directory, WithoutANewerRecordAcceptedTheLargestLiveSeqWins) {
    alice_publishes(hour_h, start_h + 100, far_future, "10.0.0.1:100");
    alice_publishes(hour_h, start_h + 300, far_future, "10.0.0.1:300");
    alice_publishes(hour_h, start_h + 400, start_h + 500, "10.0.0.1:400");
    EXPECT_EQ(alice_at(start_h + 500), "10.0.0.1:300");
    EXPECT_EQ(accepted_seq(profile_, alice_.public_key()), start_h + 300);
}

TEST_F(Directory, EqualSeqKeepsTheFirstDepositedAndTheCurrentHourShadowsThePrevious) {
    alice_publishes(hour_h, start_h + 5, far_future, "10.0.0.1:first");
    alice_publishes(hour_h, start_h + 5, far_future, "10.0.0.1:second");
    // The next hour holds an older record: it is still preferred to the previous hour's.
    alice_publishes(hour_h + 1, start_h + 1, far_future, "10.0.0.1:next-hour");
    EXPECT_EQ(alice_at(start_h + 3600), "10.0.0.1:next-hour");

    EXPECT_EQ(alice_at(start_h + 10), "10.0.0.1:first");
    // Now that a newer record was accepted, the next hour's older one is a
    // replay: it counts as nothing, and the previous hour's is found.
    EXPECT_EQ(alice_at(start_h + 3600), "10.0.0.1:first");
}

TEST_F(Directory, ExpiredRecordIsIgnoredEvenWhenAlone) {
    alice_publishes(hour_h, start_h + 1, start_h + 60, "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h + 59), "10.0.0.1:1");
    EXPECT_EQ(alice_at(start_h + 60), "not found");
    EXPECT_EQ(alice_at(start_h + 3000), "not found");
}

TEST_F(Directory, UnknownContactsAndContactsWithoutRootNeverReachTheRelay) {
    add_contact("bob", Identity::from_seed(filled(0xb0)).public_key(), std::nullopt);
    // Nothing listens here: any attempt to reach a relay would fail.
    const std::string dead = "127.0.0.1:" + std::to_string(test::free_port());
    EXPECT_TRUE(std::holds_alternative<UnknownContact>(resolve_at(profile_, dead, "carol", start_h)));
    EXPECT_TRUE(std::holds_alternative<UnknownContact>(resolve_at(profile_, dead, "Alice", start_h)));
    EXPECT_TRUE(std::holds_alternative<NoRoot>(resolve_at(profile_, dead, "bob", start_h)));
    EXPECT_THROW(resolve_at(profile_, dead, "alice", start_h), Failure);
}

TEST_F(Directory, PublicationsInOneSecondTakeNewSeqsSoTheLatestWins) {
    // The profile reads its own records through an entry that holds its own key
    // and the root it shares with alice.
    const IdentityPublic me = load_or_create_identity(profile_).public_key();
    add_contact("self", me, root_);
    const uint64_t now = start_h + 42;
    dir_publish_at(profile_, relay_addr_, "first.onion", "10.0.0.1:1", now);
    dir_publish_at(profile_, relay_addr_, "second.onion", std::nullopt, now);

    const Resolution r = resolve_at(profile_, relay_addr_, "self", now);
    const Found* f = std::get_if<Found>(&r);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->record.seq, now + 1);
    EXPECT_EQ(f->record.expires_at, now + 604'800);
    EXPECT_EQ(f->record.addresses, std::vector<Address>{Address::onion("second.onion")});

    // Two publications under one record key and one hour, each with its own nonce.
    const auto blobs = peek(directory::dir_token(root_, me, hour_h));
    ASSERT_EQ(blobs.size(), 4u);  // "alice" and "self" share the root, so each got both
    EXPECT_EQ(blobs[0], blobs[1]);
    EXPECT_EQ(blobs[2], blobs[3]);
    EXPECT_NE(Bytes(blobs[0].begin(), blobs[0].begin() + 12), Bytes(blobs[2].begin(), blobs[2].begin() + 12));
}

TEST_F(Directory, OversizedRecordFailsBeforeAnythingIsDeposited) {
    try {
        dir_publish_at(profile_, relay_addr_, std::string(257, 'o'), std::nullopt, start_h);
        ADD_FAILURE() << "published an oversized record";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "record exceeds size bounds");
    }
    EXPECT_TRUE(peek(directory::dir_token(root_, load_or_create_identity(profile_).public_key(), hour_h)).empty());
    // 256 bytes fit.
    dir_publish_at(profile_, relay_addr_, std::string(256, 'o'), std::nullopt, start_h);
    EXPECT_EQ(peek(directory::dir_token(root_, load_or_create_identity(profile_).public_key(), hour_h)).size(), 1u);
}

TEST(PickAddresses, FirstOfEachKindInRecordOrder) {
    directory::AddressRecord rec;
    EXPECT_EQ(pick_addresses(rec), std::make_pair(std::optional<std::string>{}, std::optional<std::string>{}));
    rec.addresses = {Address::direct("d1"), Address::onion("o1"), Address::direct("d2"), Address::onion("o2")};
    EXPECT_EQ(pick_addresses(rec), std::make_pair(std::optional<std::string>{"o1"}, std::optional<std::string>{"d1"}));
    rec.addresses = {Address::onion("o1"), Address::onion("o2")};
    EXPECT_EQ(pick_addresses(rec), std::make_pair(std::optional<std::string>{"o1"}, std::optional<std::string>{}));
}

using ClaimSeq = test::InTempDir;

TEST_F(ClaimSeq, FollowsTheClockAndNeverRepeatsAValue) {
    EXPECT_EQ(claim_seq(profile_, 1000), 1000u);
    EXPECT_EQ(claim_seq(profile_, 1000), 1001u);
    EXPECT_EQ(claim_seq(profile_, 1000), 1002u);
    EXPECT_EQ(claim_seq(profile_, 999), 1003u) << "a clock set back";
    EXPECT_EQ(claim_seq(profile_, 5000), 5000u);
    EXPECT_EQ(test::file_mode(profile_.data_file("dirseq")), 0600);

    // A file that does not open is kept aside, and the clock is taken as it is.
    {
        std::ofstream f{profile_.data_file("dirseq"), std::ios::binary | std::ios::trunc};
        f << "not a sealed number";
    }
    EXPECT_EQ(claim_seq(profile_, 10), 10u);
    EXPECT_EQ(claim_seq(profile_, 10), 11u);
    bool kept = false;
    for (const auto& name : test::list_dir("."))
        kept = kept || name.starts_with(profile_.data_file("dirseq") + ".unreadable-");
    EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace hyldrex::demo
