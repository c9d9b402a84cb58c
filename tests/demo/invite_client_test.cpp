// The invite flows in process, as the browser interface calls them: the
// invite-text decoder, and the values request_async and accept_async return,
// with the other party a real process against a real relay.
#include <gtest/gtest.h>

#include <cstdlib>

#include <hyldrex/invite.hpp>

#include "base/failure.hpp"
#include "in_temp_dir.hpp"
#include "clients/invite_client.hpp"
#include "base/loop.hpp"
#include "profile/invite_ledger.hpp"
#include "profile/profile.hpp"
#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using test::InTempDir;
using test::RunResult;

TEST(InviteText, DecodesTrimmedHexInEitherCaseAndNothingElse) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"00ff7a", Bytes{0x00, 0xff, 0x7a}},
        {"00FF7A", Bytes{0x00, 0xff, 0x7a}},
        {"  aB\n", Bytes{0xab}},
        {"\t\r\n\v\f0a \r\n", Bytes{0x0a}},
        {"", Bytes{}},
        {" \n ", Bytes{}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"g0", std::nullopt},
        {"0x00", std::nullopt},
        {"00 ff", std::nullopt},
        {"00\nff", std::nullopt},
        {"+1", std::nullopt},
        {"\xc3\xa9", std::nullopt},          // é
        {"00\xef\xbc\x90", std::nullopt},    // fullwidth digit zero, odd length
        {"0\xef\xbc\x90", std::nullopt},     // fullwidth digit zero, even length
        {"\xd9\xa0\xd9\xa1", std::nullopt},  // Arabic-Indic digits zero and one
    };
    for (const auto& c : cases) EXPECT_EQ(from_hex(c.text), c.bytes) << c.text;
    EXPECT_EQ(from_hex(std::string_view{"0\0", 2}), std::nullopt);
    EXPECT_EQ(from_hex(hex(Bytes{1, 2, 254, 255})), (Bytes{1, 2, 254, 255}));
}

/// A test run in a fresh working directory whose profile is this process's,
/// with relay settings for a test relay.
class InviteFlow : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        ::setenv("HYLDREX_RELAY_POW", test::test_relay_pow, 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
    }
    RunResult other(const test::TempDir& dir, std::vector<std::string> args) {
        args.insert(args.begin(), test::demo_bin());
        return test::run(std::move(args), dir.path(), test::relay_client_env());
    }
    static std::string public_key_line(const RunResult& whoami) {
        for (const auto& l : test::lines_of(whoami.out))
            if (l.starts_with("full public key: ")) return l.substr(17);
        return "";
    }
    test::RelayProcess relay_;
};

TEST(InviteText, TheInviteIsFoundInAMessageThatHoldsItAndNowhereElse) {
    const Bytes invite(1344, 0xab);
    const std::string text = hex(invite);
    std::string wrapped;
    for (std::size_t at = 0; at < text.size(); at += 64) wrapped += text.substr(at, 64) + "\n";
    const struct {
        std::string in;
        bool found;
    } cases[] = {
        {text, true},
        {"My invite:\n" + text + "\n\nOpen the app → paste this.", true},
        {"My invite:\n" + wrapped + "\nOpen the app", true},
        {"cafe " + text + " bead", true},     // hex-looking words beside it
        {text.substr(2) + " bad", false},     // one byte short
        {"My invite: " + text + "00", false},  // one byte more
        {"no invite here", false},
        {"", true},                            // the empty text is hex for no bytes
    };
    for (const auto& c : cases) {
        const auto got = invite_in_text(c.in, text.size());
        EXPECT_EQ(got.has_value(), c.found) << c.in.substr(0, 40);
        if (got && !c.in.empty()) {
            EXPECT_EQ(*got, invite) << c.in.substr(0, 40);
        }
    }
}

TEST(InviteLedgerFile, ReadsBackWhatItWroteAndRefusesAnythingElse) {
    InviteLedger l;
    l.answered.push_back({Digest{1}, Digest{2}, Answer::Accepted});
    l.answered.push_back({Digest{1}, Digest{3}, Answer::Refused});
    l.sent.push_back({"Anna ✓", Digest{4}, Bytes(2400, 5), IdentityPublic{6}});
    const Bytes b = invite_ledger_bytes(l);
    EXPECT_EQ(parse_invite_ledger(b), l);
    EXPECT_EQ(parse_invite_ledger(invite_ledger_bytes(InviteLedger{})), InviteLedger{});
    EXPECT_TRUE(l.used_up(Digest{1}));
    EXPECT_FALSE(l.used_up(Digest{2}));
    EXPECT_EQ(l.answer_to(Digest{3}), Answer::Refused);
    EXPECT_EQ(l.answer_to(Digest{1}), std::nullopt);
    // Every shorter prefix, a longer one, another version or answer byte: refused.
    for (std::size_t n = 0; n < b.size(); n += 7)
        EXPECT_EQ(parse_invite_ledger(std::span{b}.first(n)), std::nullopt) << n;
    Bytes longer = b;
    longer.push_back(0);
    EXPECT_EQ(parse_invite_ledger(longer), std::nullopt);
    Bytes version = b;
    version[0] = 2;
    EXPECT_EQ(parse_invite_ledger(version), std::nullopt);
    Bytes answer = b;
    answer[1 + 4 + 64] = 3;
    EXPECT_EQ(parse_invite_ledger(answer), std::nullopt);
    // A count far past the bytes is not believed (and allocates nothing).
    Bytes huge = invite_ledger_bytes(InviteLedger{});
    huge[1] = 0xff;
    EXPECT_EQ(parse_invite_ledger(huge), std::nullopt);
}

TEST_F(InviteFlow, AcceptReturnsNameAndEmojiPerRequestAndSkipsUnreadableSecrets) {
    // A stored secret that does not parse comes first and is passed over.
    save_invite_secret(profile_, Bytes{1, 2, 3});
    const std::string text = create_invite_hex(profile_);
    ASSERT_EQ(text.size(), 2688u);
    ASSERT_EQ(load_invite_secrets(profile_).size(), 2u);

    test::TempDir requester;
    const RunResult sent = other(requester, {"invite-request", relay_.addr(), text, "inviter"});
    ASSERT_EQ(sent.status, 0) << sent.err;
    const std::string prefix = "safety number (compare out-of-band to be sure it's really them): ";
    std::string their_emoji;
    for (const auto& l : test::lines_of(sent.out))
        if (l.starts_with(prefix)) their_emoji = l.substr(prefix.size());
    const auto requester_key = test::array_from_hex<32>(public_key_line(other(requester, {"whoami"})));

    AcceptRun run;
    run_blocking([&]() -> net::awaitable<void> { run = co_await accept_async(profile_, relay_.addr()); });
    const std::vector<AcceptedRequest>& accepted = run.accepted;
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].offered_name, "");  // the terminal offers none
    EXPECT_EQ(accepted[0].name, key_fingerprint(requester_key));
    EXPECT_EQ(accepted[0].emoji, their_emoji);
    const Contacts book = load_contacts(profile_);
    EXPECT_EQ(book.get(accepted[0].name), requester_key);
    EXPECT_TRUE(book.root(accepted[0].name));

    // A relay that cannot be reached ends the flow with its error.
    const std::string nowhere = "127.0.0.1:" + std::to_string(test::free_port());
    EXPECT_THROW(run_blocking([&]() -> net::awaitable<void> { co_await accept_async(profile_, nowhere); }), Failure);
}

TEST_F(InviteFlow, RequestReturnsTheInvitersFingerprintAndTheEmojiTheInviterSees) {
    test::TempDir inviter;
    const RunResult created = other(inviter, {"invite-create"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string text = test::lines_of(created.out).at(2);
    const auto inviter_key = test::array_from_hex<32>(public_key_line(other(inviter, {"whoami"})));

    RequestSent sent;
    run_blocking([&]() -> net::awaitable<void> { sent = co_await request_async(profile_, relay_.addr(), text, "them"); });
    EXPECT_EQ(sent.fingerprint, key_fingerprint(inviter_key));
    EXPECT_EQ(load_contacts(profile_).get("them"), inviter_key);

    // Nothing accepted yet: nothing seen.
    std::vector<AcceptSeen> seen;
    run_blocking([&]() -> net::awaitable<void> { seen = co_await accepts_seen_async(profile_, relay_.addr()); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(load_invite_ledger(profile_).sent.size(), 1u);

    const RunResult acc = other(inviter, {"invite-accept", relay_.addr()});
    ASSERT_EQ(acc.status, 0) << acc.err;
    EXPECT_NE(acc.out.find("— safety number: " + sent.emoji + "\n"), std::string::npos) << acc.out << sent.emoji;

    // The accept is seen once, then the sent request is forgotten.
    run_blocking([&]() -> net::awaitable<void> { seen = co_await accepts_seen_async(profile_, relay_.addr()); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "them");
    run_blocking([&]() -> net::awaitable<void> { seen = co_await accepts_seen_async(profile_, relay_.addr()); });
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(load_invite_ledger(profile_).sent.empty());

    // Each refusal is the Failure the user is shown.
    const struct {
        std::string text;
        std::string_view error;
    } refused[] = {{"zz", invite_not_hex_text}, {"00", invite_malformed_text}, {text.substr(0, 2600) + std::string(88, '0'), invite_invalid_text}};
    for (const auto& c : refused) {
        try {
            run_blocking([&]() -> net::awaitable<void> { co_await request_async(profile_, relay_.addr(), c.text, "x"); });
            ADD_FAILURE() << c.error;
        } catch (const Failure& e) {
            EXPECT_EQ(std::string_view{e.what()}, c.error);
        }
    }
    EXPECT_FALSE(load_contacts(profile_).get("x"));
}

}  // namespace
}  // namespace hyldrex::demo
