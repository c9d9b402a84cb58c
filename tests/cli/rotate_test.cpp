// Identity rotation end to end: profiles made contacts by a direct chat, a real
// relay on loopback, and `rotate` / `rotate-check` / `whoami` as real processes.
#include <gtest/gtest.h>

#include <memory>

#include <hyldrex/contacts.hpp>
#include "profile/durable_file.hpp"

#include "relay_gate.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;

std::string addr_of(uint16_t port) { return loopback_addr(port); }

/// Client settings: a low proof of work, no access key.
EnvChanges client_env() {
    EnvChanges e = clean_env;
    e.emplace_back("HYLDREX_RELAY_POW", "2");
    e.emplace_back("HYLDREX_RELAY_KEY", std::nullopt);
    return e;
}

/// The fingerprint `whoami` shows for the profile in `dir`.
std::string whoami(const TempDir& dir) {
    const RunResult r = run({demo_bin(), "whoami"}, dir.path(), client_env());
    for (const auto& l : lines_of(r.out))
        if (l.starts_with("your identity:")) return l.substr(l.find_first_not_of(' ', 14));
    throw std::runtime_error("whoami printed no identity: " + r.out + r.err);
}

/// The fingerprint a process printed in its "your identity: " line.
std::string identity_of(const Process& p) {
    for (const auto& l : lines_of(p.out()))
        if (l.starts_with("your identity: ")) return l.substr(15);
    return "";
}

/// The contact lines of `contacts` for the profile in `dir`.
std::vector<std::string> contacts(const TempDir& dir) {
    const auto lines = lines_of(run({demo_bin(), "contacts"}, dir.path(), client_env()).out);
    return {lines.begin() + (lines.empty() ? 0 : 1), lines.end()};
}

std::string contact_line(const std::string& name, const std::string& fp) {
    return "  " + name + "  ->  " + fp + "  [pinned (unverified)]";
}

/// One direct chat from each profile in `guests` to a listener of `host` on
/// `port`: afterwards each pair are contacts with a pairwise root. The host
/// names each guest by its fingerprint, each guest names the host by the
/// listener's address. Returns the guests' fingerprints.
std::vector<std::string> chat_once(const TempDir& host, uint16_t port, std::vector<const TempDir*> guests) {
    const std::string addr = addr_of(port);
    Process l{{demo_bin(), "listen", addr}, host.path(), client_env()};
    if (!l.wait_for(Stream::Out, "waiting for peers...\n")) throw std::runtime_error("listener: " + l.err());
    std::vector<std::string> fps;
    for (const TempDir* g : guests) {
        Process c{{demo_bin(), "connect", addr, "hi"}, g->path(), client_env()};
        if (!l.wait_for(Stream::Out, "peer> hi\n")) throw std::runtime_error("chat: " + l.out() + c.err());
        c.close_stdin();
        if (c.wait_exit() != 0) throw std::runtime_error("connector: " + c.err());
        if (!l.wait_for(Stream::Out, "waiting for the next peer")) throw std::runtime_error("listener: " + l.out());
        fps.push_back(identity_of(c));
    }
    l.kill();
    return fps;
}

/// Pins `name` in the book of the profile in `dir` without a pairwise root, as a
/// contact known from before roots existed.
void pin_without_root(const TempDir& dir, const std::string& name) {
    whoami(dir);  // makes the profile's storage key if it has none yet
    const auto devkey = demo::read_file(dir.file("hyldrex-default-devkey.bin"));
    ASSERT_TRUE(devkey && devkey->size() == 32);
    const KeyView key{devkey->data(), 32};
    const std::string path = dir.file("hyldrex-default-contacts.bin");
    Contacts book;
    if (auto blob = demo::read_file(path)) book = *Contacts::from_encrypted(key, *blob);
    IdentityPublic someone;
    someone.fill(0x5a);
    book.verify_or_pin(name, someone);
    ASSERT_FALSE(demo::replace_durably(path, book.to_encrypted(key)));
}

std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

std::string rotated_text(const std::string& fp, std::size_t notified, const std::string& relay) {
    return "✓ identity rotated to " + fp + "; " + std::to_string(notified) + " contact(s) notified.\n" +
           "  next: run 'dir-publish " + relay + " <onion> [ip]' so contacts resolve your new key.\n";
}

std::string repinned_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string s;
    for (const auto& [name, fp] : pairs) s += "🔄 '" + name + "' rotated their identity → re-pinned to " + fp + "\n";
    return s + "--- applied " + std::to_string(pairs.size()) +
           " identity rotation(s); re-verify out-of-band if unsure ---\n";
}

constexpr std::string_view none_pending = "no contact identity rotations pending.\n";
constexpr std::string_view pending_file = "hyldrex-default-rotation.bin";

// ---------------------------------------------------------------------------

TEST(Rotate, AContactRePinsTheNewKeyOnceAndTheNextChatMatchesIt) {
    TempDir a, b;
    RelayProcess relay;
    const uint16_t port = free_port();
    const std::string a_name = addr_of(port);  // how b knows a
    chat_once(a, port, {&b});
    const std::string old_fp = whoami(a);
    ASSERT_EQ(contacts(b), std::vector<std::string>{contact_line(a_name, old_fp)});

    const RunResult r = run({demo_bin(), "rotate", relay.addr()}, a.path(), client_env());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string new_fp = whoami(a);
    EXPECT_NE(new_fp, old_fp);
    EXPECT_EQ(r.out, rotated_text(new_fp, 1, relay.addr()));
    EXPECT_FALSE(file_exists(a.file(std::string(pending_file))));

    const RunResult check = run({demo_bin(), "rotate-check", relay.addr()}, b.path(), client_env());
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, repinned_text({{a_name, new_fp}}));
    EXPECT_EQ(contacts(b), std::vector<std::string>{contact_line(a_name, new_fp)});
    // The record is still on the relay, but the token follows the pinned key.
    const RunResult again = run({demo_bin(), "rotate-check", relay.addr()}, b.path(), client_env());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, none_pending);

    // The key b pinned is the one a now holds: a chat on the same address finds it known.
    {
        Process l{{demo_bin(), "listen", a_name}, a.path(), client_env()};
        ASSERT_TRUE(l.wait_for(Stream::Out, "waiting for peers...\n")) << l.err();
        Process c{{demo_bin(), "connect", a_name}, b.path(), client_env()};
        EXPECT_TRUE(c.wait_for(Stream::Out, "✓ known contact '" + a_name + "' — identity matches the pin"))
            << c.out() << c.err();
        c.close_stdin();
        EXPECT_EQ(c.wait_exit(), 0);
    }

    // The pairwise root is unchanged, so the next rotation reaches b the same way.
    const RunResult second = run({demo_bin(), "rotate", relay.addr()}, a.path(), client_env());
    ASSERT_EQ(second.status, 0) << second.err;
    const std::string newer_fp = whoami(a);
    EXPECT_NE(newer_fp, new_fp);
    EXPECT_EQ(run({demo_bin(), "rotate-check", relay.addr()}, b.path(), client_env()).out,
              repinned_text({{a_name, newer_fp}}));
}

TEST(Rotate, OnlyContactsWithAPairwiseRootAreNotified) {
    TempDir a, b, c;
    RelayProcess relay;
    const uint16_t port = free_port();
    chat_once(a, port, {&b, &c});
    pin_without_root(a, "dave");
    ASSERT_EQ(contacts(a).size(), 3u);

    const RunResult r = run({demo_bin(), "rotate", relay.addr()}, a.path(), client_env());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string new_fp = whoami(a);
    EXPECT_EQ(r.out, rotated_text(new_fp, 2, relay.addr()));
    // One record each for b and c, none for dave.
    ASSERT_TRUE(relay.process().wait_for(Stream::Out, "[relay] deposit under "));
    ASSERT_TRUE(relay.process().wait_for(Stream::Out, "[relay] deposit under "));
    EXPECT_EQ(count_of(relay.process().out(), "[relay] deposit under "), 2u) << relay.process().out();

    for (const TempDir* guest : {&b, &c})
        EXPECT_EQ(run({demo_bin(), "rotate-check", relay.addr()}, guest->path(), client_env()).out,
                  repinned_text({{addr_of(port), new_fp}}));
}

TEST(Rotate, RelayDownFailsAndKeepsTheOldIdentity) {
    TempDir a, b;
    const uint16_t port = free_port();
    chat_once(a, port, {&b});
    const std::string old_fp = whoami(a);
    const std::string nowhere = addr_of(free_port());  // nothing listens there

    const RunResult r = run({demo_bin(), "rotate", nowhere}, a.path(), client_env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(whoami(a), old_fp);

    const RunResult check = run({demo_bin(), "rotate-check", nowhere}, b.path(), client_env());
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.err.starts_with("error: ")) << check.err;
    EXPECT_EQ(contacts(b), std::vector<std::string>{contact_line(addr_of(port), old_fp)});
}

TEST(Rotate, ARotationThatFailedPartWayAndRanAgainRePinsEveryContactToTheIdentityFinallySaved) {
    TempDir a, b, c;
    RelayProcess relay;
    const uint16_t port = free_port();
    chat_once(a, port, {&b, &c});
    const std::string old_fp = whoami(a);

    {
        // The first contact's record reaches the relay, the second deposit fails.
        RelayGate gate{relay.addr(), 1};
        const RunResult r = run({demo_bin(), "rotate", gate.addr()}, a.path(), client_env());
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    }
    ASSERT_TRUE(relay.process().wait_for(Stream::Out, "[relay] deposit under ")) << relay.process().out();
    EXPECT_EQ(whoami(a), old_fp);
    EXPECT_TRUE(file_exists(a.file(std::string(pending_file))));

    const RunResult r = run({demo_bin(), "rotate", relay.addr()}, a.path(), client_env());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string final_fp = whoami(a);
    EXPECT_EQ(r.out, rotated_text(final_fp, 2, relay.addr()));
    EXPECT_FALSE(file_exists(a.file(std::string(pending_file))));

    // One contact holds two records under its token now; both name the key a saved.
    for (const TempDir* guest : {&b, &c}) {
        EXPECT_EQ(run({demo_bin(), "rotate-check", relay.addr()}, guest->path(), client_env()).out,
                  repinned_text({{addr_of(port), final_fp}}));
        EXPECT_EQ(contacts(*guest), std::vector<std::string>{contact_line(addr_of(port), final_fp)});
    }
}

TEST(Rotate, WithoutContactsSharingARootNoRelayIsNeeded) {
    TempDir a;
    pin_without_root(a, "dave");
    const std::string old_fp = whoami(a);
    const std::string nowhere = addr_of(free_port());

    const RunResult r = run({demo_bin(), "rotate", nowhere}, a.path(), client_env());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string new_fp = whoami(a);
    EXPECT_NE(new_fp, old_fp);
    EXPECT_EQ(r.out, rotated_text(new_fp, 0, nowhere));

    const RunResult check = run({demo_bin(), "rotate-check", nowhere}, a.path(), client_env());
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, none_pending);
}

TEST(Rotate, ARelayAddressFromTheCommandLineIsShownEscaped) {
    TempDir a;
    const RunResult r = run({demo_bin(), "rotate", "\x1b[2Jhost:1"}, a.path(), client_env());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("'dir-publish \\x1b[2Jhost:1 <onion> [ip]'"), std::string::npos) << r.out;
}

TEST(Rotate, CommandsWithoutARelayAddressShowTheUsage) {
    TempDir a;
    for (const char* word : {"rotate", "rotate-check"}) {
        const RunResult r = run({demo_bin(), word}, a.path(), client_env());
        EXPECT_EQ(r.status, 2) << word;
        EXPECT_TRUE(r.err.starts_with("usage")) << r.err;
    }
}

}  // namespace
}  // namespace hyldrex::test
