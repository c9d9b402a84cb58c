// Invites end to end: `invite-create`, `invite-request` and `invite-accept` as
// real processes, each profile in its own directory, against a real relay on
// loopback. What the relay holds is read back in process with the protocol's
// own derivations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>

#include <hyldrex/contacts.hpp>
#include <hyldrex/invite.hpp>

#include "base/loop.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"
#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;
namespace net = boost::asio;

// Each of these texts is matched whole against the standard error or output, so a change of one
// character in the program's messages fails the tests that use it.
constexpr std::string_view not_hex = "error: invite is not valid hex\n";
constexpr std::string_view malformed = "error: malformed invite\n";
constexpr std::string_view forged = "error: invalid invite (bad prekey signature — wrong/forged invite)\n";
constexpr std::string_view safety_prefix = "safety number (compare out-of-band to be sure it's really them): ";
constexpr std::string_view sent_line = "✓ friend request sent — they'll add you when they next run 'invite-accept'.";
constexpr std::string_view no_invites = "no pending invites for this profile (run 'invite-create' first).\n";
constexpr std::string_view no_requests = "no pending friend requests found.\n";

// Runs the built program in the profile's own directory, so every profile file it reads or writes
// is that person's, with the environment that points clients at a relay.
RunResult run_demo(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), demo_bin());
    return run(std::move(args), dir.path(), relay_client_env());
}

// Returns the first line of `text` that starts with `prefix`, or an empty string when none does,
// which then fails the comparison that uses it instead of throwing.
std::string line_with(const std::string& text, std::string_view prefix) {
    for (const auto& l : lines_of(text))
        if (l.starts_with(prefix)) return l;
    return "";
}

/// A profile in its own directory.
struct Person {
    // Holds this person's profile files, apart from every other person's.
    TempDir dir;

    /// `invite-create`; checks its exact output and returns the invite text.
    std::string create_invite() {
        const RunResult r = run_demo(dir, {"invite-create"});
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        // The expected output below has five lines: the heading, a blank line, the invite, a blank
        // line and the hint to run `invite-accept`; anything else is reported whole and gives no
        // invite.
        if (lines.size() != 5) {
            ADD_FAILURE() << r.out;
            return "";
        }
        const std::string text = lines[2];
        // 2688 lowercase hex digits are 1344 bytes of invite.
        EXPECT_TRUE(std::regex_match(text, std::regex{"[0-9a-f]{2688}"})) << text;
        EXPECT_EQ(r.out, "Share this single-use invite with ONE person (out-of-band — QR/link):\n\n" + text +
                             "\n\nThen run:  hyldrex-demo invite-accept <relay>   (after they send a request)\n");
        return text;
    }
    RunResult request(const std::string& relay, const std::string& invite, const std::string& name) {
        return run_demo(dir, {"invite-request", relay, invite, name});
    }
    RunResult accept(const std::string& relay) { return run_demo(dir, {"invite-accept", relay}); }

    // Reads the key back from `whoami`, so it is the key the program itself reports for this
    // profile.
    IdentityPublic public_key() {
        const std::string l = line_with(run_demo(dir, {"whoami"}).out, "full public key: ");
        return array_from_hex<32>(l.substr(std::string_view{"full public key: "}.size()));
    }
    std::string fingerprint() { return demo::key_fingerprint(public_key()); }

    /// The profile's contact book, opened with its storage key.
    Contacts book() const {
        // The contact book is read straight from the profile's files: the 32-byte storage key and
        // the encrypted book it opens.
        const std::string key = slurp(dir.file("hyldrex-default-devkey.bin"));
        const std::string blob = slurp(dir.file("hyldrex-default-contacts.bin"));
        if (key.size() != 32) throw std::runtime_error("storage key is not 32 bytes");
        auto c = Contacts::from_encrypted(std::span<const uint8_t, 32>{as_bytes(key).first<32>()}, as_bytes(blob));
        if (!c) throw std::runtime_error("contact book does not open");
        return std::move(*c);
    }
};

// Casts through unsigned char so that bytes above 127 are passed to toupper as valid values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

/// The eight emoji of a safety line, checked for their shape.
std::string emoji_after(const std::string& line, std::string_view prefix) {
    // A line without the prefix fails here and yields an empty string rather than a substring
    // taken past its end.
    EXPECT_TRUE(line.starts_with(prefix)) << line;
    if (!line.starts_with(prefix)) return "";
    const std::string emoji = line.substr(prefix.size());
    // Seven spaces separate the eight emoji, so a line with more or fewer fails.
    EXPECT_EQ(std::count(emoji.begin(), emoji.end(), ' '), 7) << emoji;
    return emoji;
}

invite::Invite decode_invite(const std::string& text) {
    return *invite::Invite::from_bytes(from_hex(text));
}

/// The blobs the relay holds under a token, read in process and left there.
std::vector<Bytes> peek(const std::string& relay, const std::array<uint8_t, 32>& token) {
    // Unlike a pull, a peek leaves the blobs on the relay, so a later accept or check still finds
    // them.
    std::vector<Bytes> blobs;
    demo::run_blocking([&]() -> net::awaitable<void> {
        blobs = co_await demo::relay_peek(relay, std::nullopt, 2, token);
    });
    return blobs;
}

// Puts one blob on the relay under `token` in process, without going through the program, so a
// test can plant records the program never makes.
void deposit(const std::string& relay, const std::array<uint8_t, 32>& token, const Bytes& blob) {
    demo::run_blocking([&]() -> net::awaitable<void> {
        co_await demo::relay_deposit(relay, std::nullopt, 2, token, blob);
    });
}

// The two lines the program prints when it pins a name it did not know before.
std::string pinned_lines(const std::string& name) {
    return "📌 new contact '" + name + "' pinned (trust-on-first-use, NOT yet verified)\n" +
           "    compare the safety emoji out-of-band, then run: hyldrex-demo verify \"" + name + "\"\n";
}
// The two lines the program prints when a peer's key matches the pin already held under that name.
std::string known_lines(const std::string& name) {
    return "✓ known contact '" + name + "' — identity matches the pin (not yet verified)\n" +
           "    to verify: compare the safety emoji, then run: hyldrex-demo verify \"" + name + "\"\n";
}

// ---------------------------------------------------------------------------

TEST(Invite, CreateRequestAcceptMakesTwoContactsWithOneRootAndOneSafetyCode) {
    RelayProcess relay;
    Person inviter, requester;
    // The requester names the inviter after the address it will later listen on.
    const std::string chat_addr = "127.0.0.1:" + std::to_string(free_port());
    // Made before the request so that the inviter's pending invite exists in its own profile when
    // `invite-accept` later runs.
    const std::string text = inviter.create_invite();
    const std::string inviter_fp = inviter.fingerprint(), requester_fp = requester.fingerprint();

    // The name given here is the one the requester's book pins the inviter under, and the one
    // printed back in the lines below.
    const RunResult sent = requester.request(relay.addr(), text, chat_addr);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.err, "");
    const std::string req_emoji = emoji_after(line_with(sent.out, "safety number"), safety_prefix);
    EXPECT_EQ(sent.out, pinned_lines(chat_addr) + "📌 added contact '" + chat_addr + "' (" + inviter_fp + ")\n" +
                            std::string(safety_prefix) + req_emoji + "\n" + std::string(sent_line) + "\n");

    const RunResult acc = inviter.accept(relay.addr());
    ASSERT_EQ(acc.status, 0) << acc.err;
    EXPECT_EQ(acc.err, "");
    // The inviter names the new contact by the requester's fingerprint, since the request brings
    // no name of its own choosing.
    const std::string accepted = "✓ accepted '" + requester_fp + "' — safety number: ";
    const std::string inv_emoji = emoji_after(line_with(acc.out, accepted), accepted);
    // Both sides compute the safety emoji on their own; equal emoji show that they derived the
    // same pairing.
    EXPECT_EQ(inv_emoji, req_emoji);
    EXPECT_EQ(acc.out,
              pinned_lines(requester_fp) + accepted + inv_emoji + "\n" + "--- 1 new contact(s) added ---\n");

    // Each book pins the other's key with the same pairwise root.
    const Contacts rb = requester.book(), ib = inviter.book();
    EXPECT_EQ(rb.get(chat_addr), inviter.public_key());
    EXPECT_EQ(ib.get(requester_fp), requester.public_key());
    ASSERT_TRUE(rb.root(chat_addr) && ib.root(requester_fp));
    EXPECT_EQ(*rb.root(chat_addr), *ib.root(requester_fp));
    // One contact each: the exchange adds no second entry on either side.
    EXPECT_EQ(rb.len(), 1u);
    EXPECT_EQ(ib.len(), 1u);

    // A later direct chat between them finds both pins already in place.
    Process listener({demo_bin(), "listen", chat_addr}, inviter.dir.path(), clean_env);
    ASSERT_TRUE(listener.wait_for(Stream::Out, "always-on, waiting for peers...\n")) << listener.err();
    Process connector({demo_bin(), "connect", chat_addr, "hello"}, requester.dir.path(), clean_env);
    // The connector prints the known-contact lines rather than new pins, so the chat used the pin
    // made by the invite and did not pin again.
    EXPECT_TRUE(connector.wait_for(Stream::Out, known_lines(chat_addr))) << connector.out() << connector.err();
    EXPECT_TRUE(listener.wait_for(Stream::Out, known_lines(requester_fp))) << listener.out() << listener.err();
    EXPECT_TRUE(listener.wait_for(Stream::Out, "peer> hello\n")) << listener.out();
    // Closing the connector's input ends its chat, so it exits and the books can be read again.
    connector.close_stdin();
    EXPECT_EQ(connector.wait_exit(), 0);
    // The chat left each book at one contact: no duplicate pin was added under another name.
    EXPECT_EQ(requester.book().len(), 1u);
    EXPECT_EQ(inviter.book().len(), 1u);
}

TEST(Invite, InviteTextIsTakenTrimmedInEitherCaseAndAnythingElseIsRefused) {
    RelayProcess relay;
    Person inviter, requester, refused;
    const std::string text = inviter.create_invite();

    // The message the page shares, its invite wrapped at 64 columns by a mail program.
    std::string wrapped;
    // 2688 digits make exactly 42 lines of 64, each ending in a newline, as a mail program would
    // wrap them.
    for (std::size_t at = 0; at < text.size(); at += 64) wrapped += text.substr(at, 64) + "\n";
    const std::string message = "Let's chat privately on hyldrex (end-to-end & post-quantum encrypted).\n\nMy invite:\n" +
                                wrapped + "\nOpen the app → Add a friend → I have an invite → paste this.";
    // Each form gets its own name, friend0 to friend4, so each request pins a fresh contact rather
    // than clashing with the previous one.
    const std::string accepted_forms[] = {"  " + text + "  ", text + "\n", upper(text), "\t" + text + "\r\n", message};
    for (std::size_t i = 0; i < std::size(accepted_forms); ++i) {
        const RunResult r = requester.request(relay.addr(), accepted_forms[i], "friend" + std::to_string(i));
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_NE(r.out.find(sent_line), std::string::npos) << i;
    }

    // A changed rendezvous is not signed: the request goes out, but under
    // tokens the inviter never looks at.
    std::string moved = text;
    // 2 * 1320 is the first hex digit of byte 1320; it is set to '1' if it was '0' and to '0'
    // otherwise, so the text always changes.
    moved[2 * 1320] = moved[2 * 1320] == '0' ? '1' : '0';
    const RunResult r_moved = requester.request(relay.addr(), moved, "moved");
    EXPECT_EQ(r_moved.status, 0) << r_moved.err;

    // Returns a changed copy and leaves `text` as it is for the later cases.
    auto replaced = [&](std::size_t at, std::size_t n, const std::string& with) {
        std::string s = text;
        return s.replace(at, n, with);
    };
    std::string sig_flipped = text;
    // As above: the first hex digit of byte 1250 becomes 'b' if it was 'a' and 'a' otherwise, so
    // it always changes.
    sig_flipped[2 * 1250] = sig_flipped[2 * 1250] == 'a' ? 'b' : 'a';
    const struct {
        const char* what;
        std::string invite;
        std::string_view error;
    } refused_forms[] = {
        {"odd length", text.substr(1), not_hex},
        {"a letter past f", replaced(0, 1, "g"), not_hex},
        {"two-byte character for two digits", replaced(0, 2, "é"), not_hex},
        {"three-byte digit for three digits", replaced(10, 3, "０"), not_hex},
        {"space inside", replaced(100, 1, " "), not_hex},
        {"0x prefix", "0x" + text.substr(2), not_hex},
        {"empty", "", malformed},
        {"white space only", " \n\t", malformed},
        {"one byte short", text.substr(2), malformed},
        {"one byte more", text + "00", malformed},
        {"signature altered", sig_flipped, forged},
        {"inviter key altered", replaced(0, 2, text.substr(0, 2) == "00" ? "01" : "00"), forged},
    };
    // A refused invite must change nothing: status 1, the exact error, and no output at all.
    for (const auto& c : refused_forms) {
        const RunResult r = refused.request(relay.addr(), c.invite, "never");
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.err, c.error) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
    }
    // None of the refused requests pinned anything in the refusing profile's book.
    EXPECT_EQ(run_demo(refused.dir, {"contacts"}).out, "(no pinned contacts for profile 'default')\n");

    // Only the five requests on the signed rendezvous reach the inviter. The
    // invite is single-use: the first is accepted, the other four refused.
    const RunResult acc = inviter.accept(relay.addr());
    ASSERT_EQ(acc.status, 0) << acc.err;
    const std::string refusal = "⚠️  refused a request from " + requester.fingerprint() +
                                ": its invite was already used by someone else\n";
    std::string refusals;
    // Four refusals, one for each accepted form after the first.
    for (int i = 0; i < 4; ++i) refusals += refusal;
    // The refusals come before the one accepted line and the summary.
    EXPECT_TRUE(acc.out.ends_with(refusals + "✓ accepted '" + requester.fingerprint() + "' — safety number: " +
                                  emoji_after(line_with(acc.out, "✓ accepted"), "✓ accepted '" + requester.fingerprint() +
                                                                                     "' — safety number: ") +
                                  "\n--- 1 new contact(s) added ---\n"))
        << acc.out;
    EXPECT_EQ(inviter.book().len(), 1u);
    // Reported once: the next run finds them answered.
    const RunResult again = inviter.accept(relay.addr());
    // All five requests seen by the first run are counted as answered and not offered again.
    EXPECT_EQ(again.out, "(5 request(s) on the relay already answered — not accepted again)\n" + std::string(no_requests));
}

TEST(Invite, UnreachableRelayAddsNoContactAndTheSameInviteWorksLater) {
    Person inviter, requester;
    const std::string text = inviter.create_invite();
    // A free port with nothing listening on it stands for a relay that cannot be reached.
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());

    const RunResult r = requester.request(nowhere, text, "alice");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_EQ(r.out, "");
    // A failed request leaves no pin behind, so the same name can be used when it is tried again.
    EXPECT_EQ(run_demo(requester.dir, {"contacts"}).out, "(no pinned contacts for profile 'default')\n");
    {
        RelayProcess relay;
        // The same invite works again once a relay is there, since the failed attempt sent nothing
        // and used nothing up.
        const RunResult retry = requester.request(relay.addr(), text, "alice");
        EXPECT_EQ(retry.status, 0) << retry.err;
        EXPECT_TRUE(retry.out.starts_with(pinned_lines("alice"))) << retry.out;
        const Contacts book = requester.book();
        EXPECT_EQ(book.get("alice"), inviter.public_key());
        EXPECT_TRUE(book.root("alice"));
    }

    // With pending invites, the inviter's accept needs the relay too.
    const RunResult acc = inviter.accept(nowhere);
    EXPECT_EQ(acc.status, 1);
    EXPECT_TRUE(acc.err.starts_with("error: ")) << acc.err;
    EXPECT_EQ(acc.out, "");
}

TEST(Invite, AcceptWithoutInvitesOrRequestsSaysSo) {
    RelayProcess relay;
    Person inviter;
    const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());
    // No invites: nothing to ask a relay, so none is needed.
    const RunResult none = inviter.accept(nowhere);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out, no_invites);

    // Once an invite exists the relay is asked, and finding no request there is not an error.
    inviter.create_invite();
    const RunResult empty = inviter.accept(relay.addr());
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_EQ(empty.out, no_requests);
}

TEST(Invite, TwoInvitesAreAcceptedTogetherAndEachRequestOnlyOnce) {
    RelayProcess relay;
    Person inviter, bob, carol;
    const std::string first = inviter.create_invite(), second = inviter.create_invite();
    ASSERT_NE(first, second);
    // Requests arrive in the other order than the invites were made.
    ASSERT_EQ(carol.request(relay.addr(), second, "inviter").status, 0);
    ASSERT_EQ(bob.request(relay.addr(), first, "inviter").status, 0);
    const std::string bob_fp = bob.fingerprint(), carol_fp = carol.fingerprint();

    const RunResult once = inviter.accept(relay.addr());
    ASSERT_EQ(once.status, 0) << once.err;
    const std::string bob_line = line_with(once.out, "✓ accepted '" + bob_fp + "'");
    const std::string carol_line = line_with(once.out, "✓ accepted '" + carol_fp + "'");
    // Pins are reported as they happen, the summary once the relay work is done;
    // both follow the order the invites are stored in.
    EXPECT_EQ(once.out, pinned_lines(bob_fp) + pinned_lines(carol_fp) + bob_line + "\n" + carol_line + "\n" +
                            "--- 2 new contact(s) added ---\n");

    // A second run finds both requests already answered and adds nobody.
    const RunResult twice = inviter.accept(relay.addr());
    ASSERT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, "(2 request(s) on the relay already answered — not accepted again)\n" + std::string(no_requests));
    EXPECT_EQ(inviter.book().len(), 2u);

    // A contact removed is not brought back by a later run.
    ASSERT_EQ(run_demo(inviter.dir, {"remove", bob_fp}).status, 0);
    const RunResult after_remove = inviter.accept(relay.addr());
    // Removing Bob does not make his answered request count as new: the output matches the second
    // run word for word.
    EXPECT_EQ(after_remove.out, twice.out);
    EXPECT_EQ(inviter.book().len(), 1u);
    EXPECT_FALSE(inviter.book().get(bob_fp));

    // Each request is still on the relay, answered by one accept that
    // verifies against the transcript of that request.
    for (const std::string& text : {first, second}) {
        // Reads the relay's records directly with the invite's own derivations: the seal key and
        // the request and accept tokens all come from the rendezvous.
        const invite::Invite inv = decode_invite(text);
        const Secret<32> key = invite::seal_key(inv.rendezvous.view());
        const auto requests = peek(relay.addr(), invite::request_token(inv.rendezvous.view()));
        ASSERT_EQ(requests.size(), 1u);
        const auto req = invite::FriendRequest::from_bytes(*invite::open_blob(key.view(), requests[0]));
        ASSERT_TRUE(req);
        // The transcript an accept is checked against is built from both sides' values in this
        // order, so an accept made for any other request does not verify.
        const Bytes t = concat({inv.id_pub, req->id_pub, inv.xpk, req->xpk, inv.ek, req->ct});
        const auto accepts = peek(relay.addr(), invite::accept_token(inv.rendezvous.view()));
        // One accept per request, although the inviter ran `invite-accept` three times.
        ASSERT_EQ(accepts.size(), 1u);
        for (const Bytes& blob : accepts) {
            EXPECT_EQ(blob.size(), invite::accept_blob_size);
            const auto plain = invite::open_blob(key.view(), blob);
            ASSERT_TRUE(plain);
            const auto a = invite::Accept::from_bytes(*plain);
            ASSERT_TRUE(a);
            EXPECT_TRUE(invite::verify_accept(t, inv.id_pub, *a));
        }
    }
}

TEST(Invite, BlobsThatAreNotRequestsForThisInviteAreSkipped) {
    RelayProcess relay;
    Person inviter, requester;
    const std::string text = inviter.create_invite();
    const invite::Invite inv = decode_invite(text);
    const auto token = invite::request_token(inv.rendezvous.view());
    const Secret<32> key = invite::seal_key(inv.rendezvous.view());
    // A random key, so that the blob sealed with it cannot be opened with the invite's key.
    Secret<32> stranger_key;
    random_fill(stranger_key.mut());
    // Random bytes of the exact size of a sealed request, which still fail to open.
    Bytes noise(invite::request_blob_size);
    random_fill(noise);
    Bytes unsigned_request(invite::friend_request_size);
    random_fill(unsigned_request);

    // Someone who learned the token but not the key, and records that open
    // but are not valid requests.
    deposit(relay.addr(), token, noise);
    deposit(relay.addr(), token, Bytes{1, 2, 3, 4, 5});
    deposit(relay.addr(), token, invite::seal_blob(stranger_key.view(), unsigned_request));
    ASSERT_EQ(requester.request(relay.addr(), text, "inviter").status, 0);
    deposit(relay.addr(), token, invite::seal_blob(key.view(), Bytes(100, 7)));
    deposit(relay.addr(), token, invite::seal_blob(key.view(), unsigned_request));
    // All six blobs sit under the same request token, and the accept must pick out the one real
    // request.
    ASSERT_EQ(peek(relay.addr(), token).size(), 6u);

    const RunResult acc = inviter.accept(relay.addr());
    ASSERT_EQ(acc.status, 0) << acc.err;
    EXPECT_NE(acc.out.find("✓ accepted '" + requester.fingerprint() + "'"), std::string::npos) << acc.out;
    EXPECT_TRUE(acc.out.ends_with("--- 1 new contact(s) added ---\n")) << acc.out;
    EXPECT_EQ(inviter.book().len(), 1u);
    // Only the real request got an answer on the relay.
    EXPECT_EQ(peek(relay.addr(), invite::accept_token(inv.rendezvous.view())).size(), 1u);
}

TEST(Invite, ContactNamesAreShownSafelyCheckedAgainstPinsAndBounded) {
    RelayProcess relay;
    Person xavier, yvonne, requester;
    const std::string from_x = xavier.create_invite(), from_y = yvonne.create_invite();
    // A name holding an escape sequence and a Unicode control character, which must not reach the
    // terminal raw.
    const std::string name = "pal\x1b[2J\u202e";
    // The same name as the program prints it, each control character written out as an escape.
    const std::string shown = "pal\\x1b[2J\\u202e";

    const RunResult first = requester.request(relay.addr(), from_x, name);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(line_with(first.out, "📌 added contact"), "📌 added contact '" + shown + "' (" + xavier.fingerprint() + ")");
    // No raw escape byte appears anywhere in the output.
    EXPECT_EQ(first.out.find('\x1b'), std::string::npos);

    // The same name for another inviter: warned about, the old pin kept, the
    // request still sent.
    const RunResult second = requester.request(relay.addr(), from_y, name);
    ASSERT_EQ(second.status, 0) << second.err;
    // The name is already pinned to Xavier's key, so Yvonne's key under it is reported as changed.
    EXPECT_TRUE(second.out.starts_with("⚠️  WARNING: identity for '" + shown + "' has CHANGED")) << second.out;
    EXPECT_NE(second.out.find(sent_line), std::string::npos);
    // The old pin stays: the name still maps to Xavier's key.
    EXPECT_EQ(requester.book().get(name), xavier.public_key());
    // Yvonne still gets the request sent despite the warning and adds the requester.
    const RunResult y_acc = yvonne.accept(relay.addr());
    EXPECT_TRUE(y_acc.out.ends_with("--- 1 new contact(s) added ---\n")) << y_acc.out;

    // A name the contact book cannot hold: refused before anything is pinned or sent.
    const RunResult too_long = requester.request(relay.addr(), from_x, std::string(max_contact_name + 1, 'n'));
    EXPECT_EQ(too_long.status, 1);
    // The name is max_contact_name + 1 bytes, one more than the 65535 the error says the book
    // holds.
    EXPECT_EQ(too_long.err, "error: contact name too long: 65536 bytes (the contact book holds at most 65535)\n");
    EXPECT_EQ(too_long.out, "");
    // Xavier finds just the first request: the refused one sent nothing.
    const RunResult x_acc = xavier.accept(relay.addr());
    EXPECT_TRUE(x_acc.out.ends_with("--- 1 new contact(s) added ---\n")) << x_acc.out;
    // One contact: Yvonne's request never pinned her, and the long name was refused before
    // pinning.
    EXPECT_EQ(requester.book().len(), 1u);
}

TEST(Invite, MissingOperandsGiveTheUsage) {
    Person p;
    // Each case lacks an operand: the invite-request name, both the invite and name, and the relay
    // for invite-accept.
    const std::vector<std::vector<std::string>> cases = {
        {"invite-request", "127.0.0.1:1", "00"}, {"invite-request", "127.0.0.1:1"}, {"invite-accept"}};
    for (const auto& args : cases) {
        const RunResult r = run_demo(p.dir, args);
        // Missing operands exit with status 2, unlike the status 1 of the other errors.
        EXPECT_EQ(r.status, 2) << args.size();
        EXPECT_TRUE(r.err.starts_with("usage")) << r.err;
    }
    // A usage error creates no invites file in the profile.
    EXPECT_FALSE(file_exists(p.dir.file("hyldrex-default-invites.bin")));
}

}  // namespace
}  // namespace hyldrex::test
