// The address directory end to end: profiles that met over a direct chat
// publish, look up and dial each other through a real relay on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>

#include <hyldrex/contacts.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/relay.hpp>

#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;

constexpr std::string_view chat_ready =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n";
constexpr std::string_view waiting_line = "--- waiting for the next peer (Ctrl-C to stop) ---\n";
constexpr std::string_view no_roots_line =
    "no contacts with an established pairwise root yet — connect to someone once, then re-run.\n";
constexpr std::string_view no_tor_hint = " (rebuild with cmake -DHYLDREX_TOR=ON once a Tor transport exists).\n";

std::string addr_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

/// The environment of every client: low proof of work, no access key.
EnvChanges client_env(std::string_view pow = "2") {
    EnvChanges env = clean_env;
    env.push_back({"HYLDREX_RELAY_POW", std::string(pow)});
    env.push_back({"HYLDREX_RELAY_KEY", std::nullopt});
    return env;
}

/// The text after `prefix` on the first line of `text` that starts with it.
std::string after(const std::string& text, std::string_view prefix) {
    for (const auto& l : lines_of(text))
        if (l.starts_with(prefix)) return l.substr(prefix.size());
    return "";
}

/// A relay of the test's own on a free loopback port.
struct Relay {
    TempDir dir;
    std::string addr = addr_of(free_port());
    std::unique_ptr<Process> p;

    Relay() {
        EnvChanges env = client_env();
        env.push_back({"HYLDREX_RELAY_DATA", dir.file("store.bin")});
        p = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "relay", addr}, dir.path(), env);
        if (!p->wait_for(Stream::Out, "oblivious relay on")) throw std::runtime_error("relay did not start: " + p->err());
    }
};

/// Two profiles that met once: `a` listens (and keeps listening), `b` connected
/// to it. b knows a under a's address, a knows b under b's fingerprint; both
/// hold the pair's root.
struct MetPair {
    TempDir a, b;
    std::string a_addr = addr_of(free_port());
    std::unique_ptr<Process> listener;
    std::string a_fp, b_fp;

    MetPair() {
        listener = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "listen", a_addr}, a.path(), clean_env);
        if (!listener->wait_for(Stream::Out, "always-on, waiting for peers...\n"))
            throw std::runtime_error("listener did not start: " + listener->err());
        Process c{{demo_bin(), "connect", a_addr, "hi"}, b.path(), clean_env};
        if (!listener->wait_for(Stream::Out, "peer> hi\n")) throw std::runtime_error("no chat: " + listener->out());
        c.close_stdin();
        if (c.wait_exit() != 0 || !listener->wait_for(Stream::Out, waiting_line))
            throw std::runtime_error("chat did not end: " + c.err());
        a_fp = after(listener->out(), "your identity: ");
        b_fp = after(listener->out(), "verified peer identity: ");
        if (a_fp.size() != 19 || b_fp.size() != 19) throw std::runtime_error("no fingerprints: " + listener->out());
    }

    /// Times a connection reached the listener.
    std::size_t connections() const {
        std::size_t n = 0;
        for (const auto& l : lines_of(listener->out())) n += l.starts_with("peer connected from ");
        return n;
    }
};

RunResult in(const TempDir& dir, std::vector<std::string> args, const EnvChanges& env = client_env()) {
    args.insert(args.begin(), demo_bin());
    return run(args, dir.path(), env);
}

/// Adds a contact without a pairwise root straight into a profile's sealed book.
void add_rootless_contact(const TempDir& dir, const std::string& name) {
    const std::string raw = slurp(dir.file("hyldrex-default-devkey.bin"));
    const Bytes key(raw.begin(), raw.end());
    ASSERT_EQ(key.size(), 32u);
    const KeyView storage{key.data(), 32};
    Contacts book;
    if (file_exists(dir.file("hyldrex-default-contacts.bin"))) {
        const std::string file = slurp(dir.file("hyldrex-default-contacts.bin"));
        auto opened = Contacts::from_encrypted(storage, as_bytes(file));
        ASSERT_TRUE(opened);
        book = std::move(*opened);
    }
    IdentityPublic stranger;
    stranger.fill(static_cast<uint8_t>(name.size()));
    book.verify_or_pin(name, stranger);
    const Bytes sealed = book.to_encrypted(storage);
    std::ofstream{dir.file("hyldrex-default-contacts.bin"), std::ios::binary | std::ios::trunc}.write(
        reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
}

std::string published_line(std::string_view name) { return "  ✓ published to '" + std::string(name) + "'\n"; }

// ---------------------------------------------------------------------------

TEST(Directory, PublishedAddressIsLookedUpAndDialledToTheListener) {
    Relay relay;
    MetPair m;

    auto r = in(m.b, {"dir-lookup", relay.addr, m.a_addr});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "(no current directory record for '" + m.a_addr + "' — have they published one?)\n");

    r = in(m.a, {"dir-publish", relay.addr, "abcdefgh.onion", m.a_addr});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, published_line(m.b_fp) +
                         "✓ published your address to 1 contact(s) — they can now find you by identity.\n");
    EXPECT_EQ(r.err, "");

    r = in(m.b, {"dir-lookup", relay.addr, m.a_addr});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n" +
                         "   onion:  abcdefgh.onion\n" +
                         "   direct: " + m.a_addr + "  (calls — reveals IP to you)\n");

    // Dialling says the onion cannot be used, then reaches the listener directly.
    {
        Process d{{demo_bin(), "dial", relay.addr, m.a_addr}, m.b.path(), client_env()};
        ASSERT_TRUE(d.wait_for(Stream::Out, chat_ready)) << d.out() << d.err();
        const auto lines = lines_of(d.out());
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines[0] + "\n", "'" + m.a_addr + "' publishes a .onion, but this build has no Tor support" +
                                       std::string(no_tor_hint));
        EXPECT_EQ(lines[1], "dialing '" + m.a_addr + "' by identity over a direct connection → " + m.a_addr);
        EXPECT_EQ(lines[3], "connected to " + m.a_addr);
        EXPECT_NE(d.out().find("verified peer identity: " + m.a_fp + "\n"), std::string::npos) << d.out();
        EXPECT_NE(d.out().find("✓ known contact '" + m.a_addr + "' — identity matches the pin"), std::string::npos);
        d.write("found you by identity\n");
        ASSERT_TRUE(m.listener->wait_for(Stream::Out, "peer> found you by identity\n")) << m.listener->out();
        d.close_stdin();
        EXPECT_EQ(d.wait_exit(), 0);
        EXPECT_EQ(d.err(), "");
        ASSERT_TRUE(m.listener->wait_for(Stream::Out, waiting_line));
    }
    EXPECT_EQ(m.connections(), 2u);

    // A newer record with an onion address only: lookup shows it, dial connects nowhere.
    r = in(m.a, {"dir-publish", relay.addr, "onlyonion.onion"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = in(m.b, {"dir-lookup", relay.addr, m.a_addr});
    EXPECT_EQ(r.out, "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n   onion:  onlyonion.onion\n");
    r = in(m.b, {"dial", relay.addr, m.a_addr});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "'" + m.a_addr + "' publishes a .onion, but this build has no Tor support" + std::string(no_tor_hint));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(m.connections(), 2u);

    // "-" in the onion's place: a record with the direct address alone, which dial uses.
    r = in(m.a, {"dir-publish", relay.addr, "-", m.a_addr});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, published_line(m.b_fp) +
                         "✓ published your address to 1 contact(s) — they can now find you by identity.\n");
    r = in(m.b, {"dir-lookup", relay.addr, m.a_addr});
    EXPECT_EQ(r.out, "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n   direct: " + m.a_addr +
                         "  (calls — reveals IP to you)\n");
    // With neither address there is nothing to publish.
    r = in(m.a, {"dir-publish", relay.addr, "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: nothing to publish: give an onion address, a direct address, or both\n");
}

TEST(Directory, DialRefusesAPeerThatIsNotTheIdentityThatSignedTheRecord) {
    // a publishes the address of a stranger's listener: whoever answers there
    // must hold a's identity, or nothing is pinned under that address.
    Relay relay;
    MetPair m;
    TempDir stranger_dir;
    const std::string stranger_addr = addr_of(free_port());
    Process stranger{{demo_bin(), "listen", stranger_addr}, stranger_dir.path(), clean_env};
    ASSERT_TRUE(stranger.wait_for(Stream::Out, "always-on, waiting for peers...\n")) << stranger.err();

    auto r = in(m.a, {"dir-publish", relay.addr, "abcdefgh.onion", stranger_addr});
    ASSERT_EQ(r.status, 0) << r.err;
    r = in(m.b, {"dial", relay.addr, m.a_addr});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("is not the expected " + m.a_fp + " — aborting (possible MITM); nothing was pinned"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("pinned (trust-on-first-use"), std::string::npos) << r.out;
    const auto contacts = in(m.b, {"contacts"});
    EXPECT_EQ(contacts.out.find(stranger_addr), std::string::npos) << contacts.out;
}

TEST(Directory, ContactsWithoutRootAreSkippedAndEveryNameAndAddressIsShownSafely) {
    Relay relay;
    MetPair m;
    const std::string rootless = "evil\x1b[2Jname";
    const std::string rootless_shown = "evil\\x1b[2Jname";
    add_rootless_contact(m.a, rootless);

    // A direct address that tries to retitle the reader's terminal.
    const std::string hostile = "127.0.0.1:1\x1b]0;pwned\x07";
    auto r = in(m.a, {"dir-publish", relay.addr, "x.onion", hostile});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, published_line(m.b_fp) + "✓ published your address to 1 contact(s) (1 skipped: no root yet)"
                                              " — they can now find you by identity.\n");

    r = in(m.b, {"dir-lookup", relay.addr, m.a_addr});
    EXPECT_EQ(r.out, "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n" +
                         "   onion:  x.onion\n" +
                         "   direct: 127.0.0.1:1\\x1b]0;pwned\\x07  (calls — reveals IP to you)\n");

    struct Case {
        std::string word, contact, expected;
    };
    const std::vector<Case> cases = {
        {"dir-lookup", rootless,
         "no pairwise root for '" + rootless_shown + "' yet — connect to them once (handshake) before resolving.\n"},
        {"dial", rootless,
         "no pairwise root for '" + rootless_shown + "' yet — connect to them once (handshake) before resolving.\n"},
        {"dir-lookup", "nobody\x07", "no pinned contact named 'nobody\\x07' (run 'contacts' to list them).\n"},
        {"dial", "nobody", "no pinned contact named 'nobody' (run 'contacts' to list them).\n"},
        // b published nothing: a finds no record for it.
        {"dial", m.b_fp, "(no current directory record for '" + m.b_fp + "' — have they published one?)\n"},
    };
    for (const Case& c : cases) {
        r = in(m.a, {c.word, relay.addr, c.contact});
        EXPECT_EQ(r.status, 0) << c.word << " " << c.contact;
        EXPECT_EQ(r.out, c.expected) << c.word;
        EXPECT_EQ(r.err, "") << c.word;
    }
}

TEST(Directory, PublishingWithoutAnyRootSaysSoAndSucceeds) {
    // Nothing listens here: no deposit may be attempted.
    const std::string dead = addr_of(free_port());
    TempDir fresh;
    auto r = in(fresh, {"dir-publish", dead, "x.onion", "127.0.0.1:1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, no_roots_line);

    // Contacts, but none with a root; a difficulty that announces its work.
    add_rootless_contact(fresh, "alice");
    add_rootless_contact(fresh, "bob");
    r = in(fresh, {"dir-publish", dead, "x.onion"}, client_env("20"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "computing proof of work (20 bits per contact)…\n" + std::string(no_roots_line));
    EXPECT_EQ(r.err, "");
}

/// The token under which `dir` (profile "default") finds `contact`'s record
/// in `epoch`, from the profile's own sealed contact book.
directory::Token record_token(const TempDir& dir, const std::string& contact, uint64_t epoch) {
    const std::string raw = slurp(dir.file("hyldrex-default-devkey.bin"));
    const Bytes key(raw.begin(), raw.end());
    const std::string file = slurp(dir.file("hyldrex-default-contacts.bin"));
    const auto book = Contacts::from_encrypted(KeyView{key.data(), 32}, as_bytes(file));
    if (!book || !book->get(contact) || !book->root(contact)) throw std::runtime_error("no root for " + contact);
    return directory::dir_token(*book->root(contact), *book->get(contact), epoch);
}

/// Sends one relay request of `op` by hand, as an observer would; the reply.
std::optional<FrameConn::Reply> by_hand(const std::string& addr, RelayOp op, const RelayToken& token,
                                        std::span<const uint8_t> blob = {}) {
    const uint64_t now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    const auto req = build(op, std::nullopt, token, now, blob, 2);
    if (!req) throw std::runtime_error("no request");
    FrameConn c{static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))};
    const auto type = static_cast<uint8_t>(op == RelayOp::Peek ? RelayFrame::Peek : RelayFrame::Deposit);
    if (!c.send_frame(type, encode_request(*req, blob))) return std::nullopt;
    return c.read_frame();
}

TEST(Directory, AnOldRecordDepositedAgainDoesNotReplaceTheCurrentOne) {
    Relay relay, observers;
    MetPair m;
    const uint64_t hour = static_cast<uint64_t>(std::time(nullptr)) / 3600;
    auto r = in(m.a, {"dir-publish", relay.addr, "old.onion"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Someone watching the relay keeps a's record as it lies there ...
    const directory::Token token = record_token(m.b, m.a_addr, hour);
    const auto peeked = by_hand(relay.addr, RelayOp::Peek, token);
    ASSERT_TRUE(peeked && peeked->type == static_cast<uint8_t>(RelayFrame::Blobs));
    const auto blobs = decode_blobs(peeked->payload);
    ASSERT_EQ(blobs.size(), 1u);
    // ... and offers it on a relay of their own, where b finds it while it is a's newest.
    const auto stored = by_hand(observers.addr, RelayOp::Deposit, token, blobs[0]);
    ASSERT_TRUE(stored && stored->type == static_cast<uint8_t>(RelayFrame::Stored));
    const std::string old_found = "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n   onion:  old.onion\n";
    EXPECT_EQ(in(m.b, {"dir-lookup", observers.addr, m.a_addr}).out, old_found);

    // a moves; once b has seen the new record, the old one is no longer taken.
    ASSERT_EQ(in(m.a, {"dir-publish", relay.addr, "new.onion"}).status, 0);
    EXPECT_EQ(in(m.b, {"dir-lookup", relay.addr, m.a_addr}).out,
              "📇 '" + m.a_addr + "' (" + m.a_fp + ") — current address(es):\n   onion:  new.onion\n");
    r = in(m.b, {"dir-lookup", observers.addr, m.a_addr});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "(no current directory record for '" + m.a_addr + "' — have they published one?)\n");
    // What b accepted is kept in its profile, sealed like the rest of it.
    EXPECT_EQ(file_mode(m.b.file("hyldrex-default-dirfloor.bin")), 0600);
}

TEST(Directory, OversizedAddressFailsAndRelayErrorsEndTheCommand) {
    MetPair m;
    Relay relay;
    auto r = in(m.a, {"dir-publish", relay.addr, std::string(257, 'o') + ".onion"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: record exceeds size bounds\n");
    EXPECT_EQ(r.out, "");

    const std::string dead = addr_of(free_port());
    r = in(m.a, {"dir-publish", dead, "x.onion"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.out, "");
    r = in(m.b, {"dir-lookup", dead, m.a_addr});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
}

}  // namespace
}  // namespace hyldrex::test
