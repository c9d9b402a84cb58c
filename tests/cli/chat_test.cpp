// Direct chat end to end: `listen` and `connect` as real processes on loopback,
// each profile in its own directory, plus a protocol client built from the
// session routines for what the program itself never sends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hyldrex/store.hpp>

#include "session/chat.hpp"
#include "base/frames.hpp"
#include "profile/history.hpp"
#include "profile/profile.hpp"
#include "session/session_setup.hpp"
#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;
namespace net = boost::asio;
using demo::tcp;



/// The first line of `text` that starts with `prefix`, or "".
std::string line_with(const std::string& text, std::string_view prefix) {
    for (const auto& l : lines_of(text))
        if (l.starts_with(prefix)) return l;
    return "";
}

/// The fingerprint a process printed in its "your identity: " line.
std::string identity_of(const Process& p) {
    const std::string l = line_with(p.out(), "your identity: ");
    return l.empty() ? "" : l.substr(std::string_view{"your identity: "}.size());
}

std::string addr_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

constexpr std::string_view chat_ready =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---";
constexpr std::string_view waiting_line = "--- waiting for the next peer (Ctrl-C to stop) ---";

/// A listener in `dir` on a fresh loopback port, ready to accept.
struct Listener {
    std::string addr;
    std::unique_ptr<Process> p;

    explicit Listener(const TempDir& dir, std::optional<uint16_t> port = std::nullopt)
        : addr(addr_of(port ? *port : free_port())) {
        p = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "listen", addr}, dir.path(), clean_env);
        if (!p->wait_for(Stream::Out, "always-on, waiting for peers...\n"))
            throw std::runtime_error("listener did not start: " + p->err());
    }
    Process& operator*() { return *p; }
    Process* operator->() { return p.get(); }
};

std::unique_ptr<Process> connector(const TempDir& dir, const std::string& addr, std::optional<std::string> message = {}) {
    std::vector<std::string> argv{demo_bin(), "connect", addr};
    if (message) argv.push_back(*message);
    return std::make_unique<Process>(argv, dir.path(), clean_env);
}

void write_file(const std::string& path, std::string_view content) {
    std::ofstream{path, std::ios::binary} << content;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen{seed};
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// ---------------------------------------------------------------------------

TEST(DirectChat, FirstMessageThenLinesBothWaysWithTheSameSafetyCode) {
    TempDir a, b;
    Listener l{a};
    auto c = connector(b, l.addr, "hello");

    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> hello\n")) << l->out() << l->err();
    ASSERT_TRUE(c->wait_for(Stream::Out, std::string(chat_ready) + "\n")) << c->out() << c->err();
    const std::string safety = "safety check (compare with your peer out-of-band): ";
    EXPECT_NE(line_with(c->out(), safety), "");
    EXPECT_EQ(line_with(c->out(), safety), line_with(l->out(), safety));

    c->write("from connector\n");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> from connector\n")) << l->out();
    l->write("from listener\n");
    ASSERT_TRUE(c->wait_for(Stream::Out, "peer> from listener\n")) << c->out();

    c->close_stdin();
    EXPECT_EQ(c->wait_exit(), 0);
    EXPECT_EQ(c->err(), "");
    ASSERT_TRUE(l->wait_for(Stream::Out, "\n[peer disconnected]\n\n" + std::string(waiting_line) + "\n")) << l->out();

    // Both sides' output, line by line, in the documented order.
    const std::string c_id = identity_of(*c), l_id = identity_of(*l);
    ASSERT_EQ(c_id.size(), 19u);
    const std::vector<std::string> c_expected = {
        "your identity: " + c_id,
        "connected to " + l.addr,
        "post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))",
        "verified peer identity: " + l_id,
        line_with(c->out(), safety),
        "📌 new contact '" + l.addr + "' pinned (trust-on-first-use, NOT yet verified)",
        "    compare the safety emoji out-of-band, then run: hyldrex-demo verify \"" + l.addr + "\"",
        "you> hello",
        std::string(chat_ready),
        "peer> from listener",
    };
    EXPECT_EQ(lines_of(c->out()), c_expected);

    const auto l_lines = lines_of(l->out());
    ASSERT_GE(l_lines.size(), 13u) << l->out();
    EXPECT_EQ(l_lines[0], "your identity: " + l_id);
    EXPECT_EQ(l_lines[1], "listening on " + l.addr +
                              " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...");
    EXPECT_TRUE(std::regex_match(l_lines[2], std::regex{R"(peer connected from 127\.0\.0\.1:\d+)"})) << l_lines[2];
    EXPECT_EQ(l_lines[4], "verified peer identity: " + c_id);
    EXPECT_EQ(l_lines[6], "📌 new contact '" + c_id + "' pinned (trust-on-first-use, NOT yet verified)");
    EXPECT_EQ(l_lines[8], chat_ready);
    EXPECT_EQ(l_lines[9], "peer> hello");
    EXPECT_EQ(l_lines[10], "peer> from connector");
    EXPECT_EQ(l->err(), "");
}

TEST(DirectChat, FilesArriveWholeAndCommandsAndBadPathsKeepTheSessionGoing) {
    TempDir a, b, elsewhere;
    const std::string content = random_bytes(20000, 7);
    write_file(elsewhere.file("data.bin"), content);
    Listener l{a};
    auto c = connector(b, l.addr, "hi");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> hi\n")) << l->out() << l->err();

    c->write("/file " + elsewhere.file("data.bin") + "  \n");
    ASSERT_TRUE(l->wait_for(Stream::Out, "[receiving file 'data.bin' (20000 bytes) -> recv-data.bin]\n")) << l->out();
    ASSERT_TRUE(l->wait_for(Stream::Out, "✓ received file 'data.bin' (20000 bytes) -> recv-data.bin\n")) << l->out();
    ASSERT_TRUE(c->wait_for(Stream::Out, "you> [sent file 'data.bin' (20000 bytes)]\n")) << c->out();
    EXPECT_EQ(slurp(a.file("recv-data.bin")), content);

    // The other direction, and a path that cannot be read.
    write_file(a.file("back.txt"), "reply file");
    l->write("/file back.txt\n");
    ASSERT_TRUE(c->wait_for(Stream::Out, "✓ received file 'back.txt' (10 bytes) -> recv-back.txt\n")) << c->out();
    EXPECT_EQ(slurp(b.file("recv-back.txt")), "reply file");

    c->write("/file missing.bin\n");
    ASSERT_TRUE(c->wait_for(Stream::Out, "[can't read 'missing.bin': No such file or directory]\n")) << c->out();
    c->write("/help\n");
    ASSERT_TRUE(c->wait_for(Stream::Out,
                            "  commands:  /file <path>  — send a file     /help — this help\n"
                            "  anything else is sent as a text message. Ctrl-C to quit.\n"))
        << c->out();
    // Near misses of the commands are plain text; empty lines are not sent.
    c->write("/file\n\n/help \nstill here\n");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> /file\npeer> /help \npeer> still here\n")) << l->out();

    c->close_stdin();
    EXPECT_EQ(c->wait_exit(), 0);
    EXPECT_EQ(c->err(), "");
}

TEST(DirectChat, HistoryPinsAndContactCommandsAcrossSessions) {
    TempDir a, b;
    Listener l{a};
    {
        auto c = connector(b, l.addr, "hello");
        ASSERT_TRUE(l->wait_for(Stream::Out, "peer> hello\n")) << l->out() << l->err();
        l->write("hi back\n");
        ASSERT_TRUE(c->wait_for(Stream::Out, "peer> hi back\n")) << c->out();
        c->close_stdin();
        ASSERT_EQ(c->wait_exit(), 0);
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    }
    const std::string c_id_line = line_with(l->out(), "verified peer identity: ");
    const std::string c_name = c_id_line.substr(std::string_view{"verified peer identity: "}.size());
    {
        auto c = connector(b, l.addr);
        ASSERT_TRUE(c->wait_for(Stream::Out, std::string(chat_ready))) << c->out() << c->err();
        EXPECT_NE(c->out().find("✓ known contact '" + l.addr +
                                "' — identity matches the pin (not yet verified)\n"
                                "    to verify: compare the safety emoji, then run: hyldrex-demo verify \"" +
                                l.addr + "\"\n"
                                "--- 2 earlier message(s) with this contact ---\n"
                                "  [history] you> hello\n"
                                "  [history] peer> hi back\n"
                                "--- end of history ---\n" +
                                std::string(chat_ready)),
                  std::string::npos)
            << c->out();
        ASSERT_TRUE(l->wait_for(Stream::Out, "✓ known contact '" + c_name + "' — identity matches the pin")) << l->out();
        ASSERT_TRUE(l->wait_for(Stream::Out,
                                "--- 2 earlier message(s) with this contact ---\n"
                                "  [history] peer> hello\n"
                                "  [history] you> hi back\n"
                                "--- end of history ---\n"))
            << l->out();
        c->close_stdin();
        ASSERT_EQ(c->wait_exit(), 0);
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    }

    // The offline commands on the connector's profile; time stamps are UTC whatever the zone.
    EnvChanges tz = clean_env;
    tz.emplace_back("TZ", "Pacific/Kiritimati");
    auto h = run({demo_bin(), "history", l.addr}, b.path(), tz);
    EXPECT_EQ(h.status, 0);
    const auto hl = lines_of(h.out);
    ASSERT_EQ(hl.size(), 3u) << h.out;
    EXPECT_EQ(hl[0], "conversation with '" + l.addr + "' (2 message(s)):");
    const std::regex stamp{R"(  \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} UTC\] (you|peer)> .*)"};
    EXPECT_TRUE(std::regex_match(hl[1], stamp) && hl[1].ends_with("] you> hello")) << hl[1];
    EXPECT_TRUE(std::regex_match(hl[2], stamp) && hl[2].ends_with("] peer> hi back")) << hl[2];

    EXPECT_EQ(run({demo_bin(), "verify", l.addr}, b.path(), clean_env).out,
              "✓ contact '" + l.addr + "' marked as verified.\n");
    const std::string l_id = identity_of(*l);
    EXPECT_EQ(run({demo_bin(), "contacts"}, b.path(), clean_env).out,
              "pinned contacts (profile 'default'):\n  " + l.addr + "  ->  " + l_id + "  [✓ verified]\n");
    {
        auto c = connector(b, l.addr);
        ASSERT_TRUE(c->wait_for(Stream::Out, "✅ known contact '" + l.addr + "' — identity matches your VERIFIED pin\n"))
            << c->out();
        c->close_stdin();
        ASSERT_EQ(c->wait_exit(), 0);
    }

    const std::string log_file = "hyldrex-default-history-127_0_0_1_" + l.addr.substr(10) + ".bin";
    ASSERT_TRUE(file_exists(b.file(log_file)));
    EXPECT_EQ(run({demo_bin(), "remove", l.addr}, b.path(), clean_env).out,
              "removed contact '" + l.addr + "' and its message history.\n");
    EXPECT_FALSE(file_exists(b.file(log_file)));
    EXPECT_EQ(run({demo_bin(), "history", l.addr}, b.path(), clean_env).out,
              "(no message history with '" + l.addr + "' for profile 'default')\n");
    EXPECT_EQ(run({demo_bin(), "contacts"}, b.path(), clean_env).out, "(no pinned contacts for profile 'default')\n");
}

TEST(DirectChat, ChangedListenerIdentityIsWarnedAndThePinKept) {
    TempDir a, b;
    const uint16_t port = free_port();
    std::string first_id;
    {
        Listener l{a, port};
        first_id = identity_of(*l);
        auto c = connector(b, l.addr);
        ASSERT_TRUE(c->wait_for(Stream::Out, "📌 new contact")) << c->out() << c->err();
        c->close_stdin();
        ASSERT_EQ(c->wait_exit(), 0);
        l->kill();
    }
    std::filesystem::remove(a.file("hyldrex-default-identity.bin"));
    Listener l{a, port};
    const std::string second_id = identity_of(*l);
    ASSERT_NE(first_id, second_id);

    auto c = connector(b, l.addr, "despite the warning");
    ASSERT_TRUE(c->wait_for(Stream::Out,
                            "⚠️  WARNING: identity for '" + l.addr +
                                "' has CHANGED since you pinned it!\n"
                                "     previously pinned: " +
                                first_id +
                                "\n"
                                "     now presenting:    " +
                                second_id +
                                "\n"
                                "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n"))
        << c->out();
    // The chat still goes ahead.
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> despite the warning\n")) << l->out();
    c->close_stdin();
    ASSERT_EQ(c->wait_exit(), 0);
    EXPECT_EQ(run({demo_bin(), "contacts"}, b.path(), clean_env).out,
              "pinned contacts (profile 'default'):\n  " + l.addr + "  ->  " + first_id + "  [pinned (unverified)]\n");
}

// ---------------------------------------------------------------------------
// A verified contact's changed key, and accept-key

/// The four warning lines for `name`, pinned to `before`, now presenting `now`.
std::string changed_lines(const std::string& name, const std::string& before, const std::string& now) {
    return "⚠️  WARNING: identity for '" + name + "' has CHANGED since you pinned it!\n"
           "     previously pinned: " + before + "\n"
           "     now presenting:    " + now + "\n"
           "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n";
}

std::string refused_line(const std::string& name) {
    return "chat refused: '" + name +
           "' is a VERIFIED contact and presents another key; nothing was sent or recorded. If they really have a "
           "new key, run: hyldrex-demo accept-key \"" + name + "\"";
}

std::string contacts_line(const std::string& name, const std::string& fp, bool verified) {
    return "  " + name + "  ->  " + fp + "  [" + (verified ? "✓ verified" : "pinned (unverified)") + "]";
}

TEST(KeyChange, AConnectorRefusesAVerifiedContactsNewKeyUntilAcceptKeyKeepingTheHistory) {
    TempDir a, b;
    const uint16_t port = free_port();
    std::string first_id;
    {
        Listener l{a, port};
        first_id = identity_of(*l);
        auto c = connector(b, l.addr, "before the change");
        ASSERT_TRUE(l->wait_for(Stream::Out, "peer> before the change\n")) << l->out();
        c->close_stdin();
        ASSERT_EQ(c->wait_exit(), 0);
        l->kill();
    }
    const std::string addr = addr_of(port);
    ASSERT_EQ(run({demo_bin(), "verify", addr}, b.path(), clean_env).status, 0);
    std::filesystem::remove(a.file("hyldrex-default-identity.bin"));
    Listener l{a, port};
    const std::string second_id = identity_of(*l);

    // Nothing is sent: the chat stops after the warning, with status 1.
    auto c = connector(b, addr, "must not arrive");
    EXPECT_EQ(c->wait_exit(), 1);
    EXPECT_NE(c->out().find(changed_lines(addr, first_id, second_id)), std::string::npos) << c->out();
    EXPECT_EQ(c->err(), "error: " + refused_line(addr) + "\n");
    EXPECT_EQ(line_with(c->out(), "--- chat ready"), "");
    ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    EXPECT_EQ(l->out().find("must not arrive"), std::string::npos) << l->out();
    EXPECT_EQ(lines_of(run({demo_bin(), "contacts"}, b.path(), clean_env).out)[1], contacts_line(addr, first_id, true));
    EXPECT_EQ(lines_of(run({demo_bin(), "history", addr}, b.path(), clean_env).out).size(), 2u);

    const struct {
        std::string name;
        int status;
        std::string out, err;
    } accepts[] = {
        {"nobody", 1, "", "error: no pinned contact named 'nobody' (run 'contacts' to list them)\n"},
        {addr, 0,
         "forgot the pinned key of '" + addr +
             "'; its message history is kept. The next connection pins the key it presents as new and unverified.\n",
         ""},
        {addr, 1, "", "error: no pinned contact named '" + addr + "' (run 'contacts' to list them)\n"},
    };
    for (const auto& acc : accepts) {
        const RunResult r = run({demo_bin(), "accept-key", acc.name}, b.path(), clean_env);
        EXPECT_EQ(r.status, acc.status) << acc.name;
        EXPECT_EQ(r.out, acc.out) << acc.name;
        EXPECT_EQ(r.err, acc.err) << acc.name;
    }

    // The next connection pins the new key as new and unverified, under the same name, with the history.
    auto again = connector(b, addr, "after accepting");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> after accepting\n")) << l->out();
    ASSERT_TRUE(again->wait_for(Stream::Out, std::string(chat_ready))) << again->out() << again->err();
    EXPECT_EQ(line_with(again->out(), "📌 "), "📌 new contact '" + addr + "' pinned (trust-on-first-use, NOT yet verified)");
    EXPECT_EQ(line_with(again->out(), "--- "), "--- 1 earlier message(s) with this contact ---");
    again->close_stdin();
    EXPECT_EQ(again->wait_exit(), 0);
    EXPECT_EQ(lines_of(run({demo_bin(), "contacts"}, b.path(), clean_env).out)[1], contacts_line(addr, second_id, false));
}

TEST(KeyChange, AListenerRefusesThatOneChatServesTheNextPeerAndAcceptKeyLetsTheKeyIn) {
    // The listener names a caller by its fingerprint. Here that name is taken:
    // the listener's person pinned someone else under it (through an invite)
    // and verified it, so the caller is a verified contact presenting another key.
    TempDir l_dir, caller_dir, other_dir, next_dir;
    RelayProcess relay;
    const std::string caller_fp = line_with(run({demo_bin(), "whoami"}, caller_dir.path(), clean_env).out,
                                            "your identity:   ").substr(17);
    const std::string other_fp = line_with(run({demo_bin(), "whoami"}, other_dir.path(), clean_env).out,
                                           "your identity:   ").substr(17);
    const std::string invite = lines_of(run({demo_bin(), "invite-create"}, other_dir.path(), clean_env).out)[2];
    const RunResult req = run({demo_bin(), "invite-request", relay.addr(), invite, caller_fp}, l_dir.path(),
                              relay_client_env());
    ASSERT_EQ(req.status, 0) << req.err;
    ASSERT_EQ(run({demo_bin(), "verify", caller_fp}, l_dir.path(), clean_env).status, 0);

    Listener l{l_dir};
    auto c = connector(caller_dir, l.addr, "must not arrive");
    // Standard output and error are read apart: wait for each.
    ASSERT_TRUE(l->wait_for(Stream::Out, changed_lines(caller_fp, other_fp, caller_fp))) << l->out() << l->err();
    ASSERT_TRUE(l->wait_for(Stream::Err, "chat ended: " + refused_line(caller_fp) + "\n")) << l->out() << l->err();
    // To the caller the listener just hung up (its own sends may or may not have gone out first).
    c->wait_exit();
    // The next peer is served as usual.
    auto next = connector(next_dir, l.addr, "next one");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> next one\n")) << l->out() << l->err();
    next->close_stdin();
    EXPECT_EQ(next->wait_exit(), 0);
    EXPECT_EQ(l->out().find("peer> must not arrive"), std::string::npos) << l->out();

    ASSERT_EQ(run({demo_bin(), "accept-key", caller_fp}, l_dir.path(), clean_env).status, 0);
    auto accepted = connector(caller_dir, l.addr, "now welcome");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> now welcome\n")) << l->out() << l->err();
    EXPECT_NE(l->out().find("📌 new contact '" + caller_fp + "' pinned (trust-on-first-use, NOT yet verified)\n"),
              std::string::npos);
    accepted->close_stdin();
    EXPECT_EQ(accepted->wait_exit(), 0);
    const std::string listed = run({demo_bin(), "contacts"}, l_dir.path(), clean_env).out;
    EXPECT_NE(listed.find(contacts_line(caller_fp, caller_fp, false)), std::string::npos) << listed;
}

// ---------------------------------------------------------------------------
// Sessions that end

/// A raw TCP connection to a loopback port.
class RawClient {
public:
    explicit RawClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect failed");
    }
    ~RawClient() { close(); }
    void send(const std::string& bytes) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send failed");
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST(DirectChat, BadHandshakesAreReportedAndTheListenerServesTheNextPeer) {
    TempDir a, b;
    Listener l{a};
    const uint16_t port = static_cast<uint16_t>(std::stoi(l.addr.substr(10)));
    {
        RawClient garbage{port};
        garbage.send(std::string("\x09\x05\x00\x00\x00\x04" "abcd", 10));
        ASSERT_TRUE(l->wait_for(Stream::Err, "handshake error: unsupported wire version\n")) << l->err();
        ASSERT_TRUE(l->wait_for(Stream::Out, "\n" + std::string(waiting_line) + "\n")) << l->out();
    }
    {
        RawClient quitter{port};
        quitter.close();
        ASSERT_TRUE(l->wait_for(Stream::Err, "handshake error: ")) << l->err();
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    }
    auto c = connector(b, l.addr, "still serving");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> still serving\n")) << l->out() << l->err();
    c->close_stdin();
    EXPECT_EQ(c->wait_exit(), 0);
    EXPECT_EQ(lines_of(l->err()).size(), 2u) << l->err();
}

TEST(DirectChat, ListenerWithoutInputEndsEachSessionAndThePeerSeesTheClose) {
    TempDir a, b;
    Listener l{a};
    l->close_stdin();
    for (int round = 0; round < 2; ++round) {
        auto c = connector(b, l.addr);
        // The connector's input stays open: only the peer's disconnection ends it.
        ASSERT_TRUE(c->wait_for(Stream::Out, "\n[peer disconnected]\n")) << c->out() << c->err();
        EXPECT_EQ(c->wait_exit(), 0);
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(chat_ready) + "\n\n" + std::string(waiting_line))) << l->out();
    }
    EXPECT_EQ(l->out().find("[peer disconnected]"), std::string::npos);
}

TEST(DirectChat, InputThatIsNotUtf8EndsTheConnectorWithAnError) {
    TempDir a, b;
    Listener l{a};
    auto r = run({demo_bin(), "connect", l.addr, "first"}, b.path(), clean_env, "ok line\n\xff\xfe bad\nnever sent\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: standard input: line is not valid UTF-8\n");
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> first\npeer> ok line\n\n[peer disconnected]\n")) << l->out();
    EXPECT_EQ(l->out().find("never sent"), std::string::npos);
}

TEST(DirectCommands, FailuresToBindOrConnectAreCommandErrors) {
    TempDir dir;
    // A port some other socket is listening on.
    int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(busy, 1), 0);
    socklen_t len = sizeof sa;
    ::getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string busy_addr = addr_of(ntohs(sa.sin_port));

    auto in_use = run({demo_bin(), "listen", busy_addr}, dir.path(), clean_env);
    ::close(busy);
    EXPECT_EQ(in_use.status, 1);
    EXPECT_EQ(in_use.err, "error: listening on " + busy_addr + ": Address already in use\n");
    EXPECT_EQ(lines_of(in_use.out).size(), 1u) << in_use.out;  // only the identity line

    const std::string nobody = addr_of(free_port());
    auto refused = run({demo_bin(), "connect", nobody, "hi"}, dir.path(), clean_env);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: connecting to " + nobody + ": Connection refused\n");

    auto no_port = run({demo_bin(), "listen", "localhost"}, dir.path(), clean_env);
    EXPECT_EQ(no_port.status, 1);
    EXPECT_EQ(no_port.err, "error: invalid socket address\n");

    // A dialled address too long to be a contact name is refused before anything else.
    TempDir fresh;
    auto too_long = run({demo_bin(), "connect", std::string(70000, 'h') + ":1"}, fresh.path(), clean_env);
    EXPECT_EQ(too_long.status, 1);
    EXPECT_EQ(too_long.err, "error: contact name too long: 70002 bytes (the contact book holds at most 65535)\n");
    EXPECT_TRUE(list_dir(fresh.path()).empty());
}

TEST(DirectCommands, OfflineCommandsOnAFreshProfileCreateNoFiles) {
    TempDir dir;
    EXPECT_EQ(run({demo_bin(), "contacts"}, dir.path(), clean_env).out, "(no pinned contacts for profile 'default')\n");
    EXPECT_EQ(run({demo_bin(), "history", "bob smith"}, dir.path(), clean_env).out,
              "(no message history with 'bob smith' for profile 'default')\n");
    auto v = run({demo_bin(), "verify", "bob"}, dir.path(), clean_env);
    EXPECT_EQ(v.status, 1);
    EXPECT_EQ(v.out, "no pinned contact named 'bob' (run 'contacts' to list them).\n");
    auto r = run({demo_bin(), "remove", "bob"}, dir.path(), clean_env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no pinned contact named 'bob'.\n");
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// A peer that speaks the protocol through the session routines, sending what
// the program itself never would.

class ProtocolPeer {
public:
    explicit ProtocolPeer(const std::string& addr, Identity identity = Identity::generate())
        : identity_(std::move(identity)) {
        const auto colon = addr.rfind(':');
        sock_.connect({net::ip::make_address(addr.substr(0, colon)),
                       static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))});
        testing::internal::CaptureStdout();  // the banner of the handshake
        auto session = finish(boxed(demo::handshake_initiator(sock_, identity_)));
        testing::internal::GetCapturedStdout();
        ratchet_ = std::make_unique<demo::SharedRatchet>(std::move(session->ratchet));
    }

    void send(const Bytes& payload) { finish(demo::send_chat(*ratchet_, sock_, payload)); }
    void send_frame(uint8_t type, const Bytes& payload) { finish(demo::write_frame_async(sock_, type, payload)); }
    /// The next decrypted payload from the listener.
    Bytes receive() {
        demo::Frame f = finish(demo::read_frame_async(sock_));
        auto msg = decode_ratchet(f.payload);
        if (!msg) throw std::runtime_error("not a ratchet message");
        std::lock_guard lock{ratchet_->mu};
        auto plain = ratchet_->ratchet.decrypt(*msg, as_bytes(demo::chat_ad));
        if (!plain) throw std::runtime_error("does not open");
        return *plain;
    }
    void close() { sock_.close(); }

private:
    template <typename T>
    static net::awaitable<std::optional<T>> boxed(net::awaitable<T> task) {
        co_return co_await std::move(task);
    }
    template <typename T>
    T finish(net::awaitable<T> task) {
        auto f = net::co_spawn(ctx_, std::move(task), net::use_future);
        ctx_.restart();
        ctx_.run_for(20s);
        if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("protocol peer timed out");
        return f.get();
    }

    net::io_context ctx_;
    tcp::socket sock_{ctx_};
    Identity identity_;
    std::unique_ptr<demo::SharedRatchet> ratchet_;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DirectChat, ListenerHandlesWhatAHostilePeerSends) {
    TempDir a;
    Listener l{a};
    ProtocolPeer peer{l.addr};
    ASSERT_TRUE(l->wait_for(Stream::Out, std::string(chat_ready) + "\n")) << l->out() << l->err();

    // Before the opening message the responder has no sending chain.
    l->write("too soon\n");
    ASSERT_TRUE(l->wait_for(Stream::Out, "[not ready to send yet — waiting for the peer's first message]\n"))
        << l->out();
    peer.send({});
    peer.send(demo::text_payload("ping"));
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> ping\n")) << l->out();
    l->write("pong\n");
    EXPECT_EQ(peer.receive(), demo::text_payload("pong"));

    // A name that climbs out of the directory lands inside it.
    peer.send(demo::file_start_payload("../etc/passwd", 12));
    peer.send(demo::file_chunk_payload(bytes_of("root:x:0:0:\n")));
    peer.send(demo::file_end_payload());
    ASSERT_TRUE(l->wait_for(Stream::Out,
                            "[receiving file '../etc/passwd' (12 bytes) -> recv-.._etc_passwd]\n"
                            "✓ received file '../etc/passwd' (12 bytes) -> recv-.._etc_passwd\n"))
        << l->out();
    EXPECT_EQ(slurp(a.file("recv-.._etc_passwd")), "root:x:0:0:\n");

    // Fewer bytes than announced.
    peer.send(demo::file_start_payload("short", 10));
    peer.send(demo::file_chunk_payload(bytes_of("1234567")));
    peer.send(demo::file_end_payload());
    ASSERT_TRUE(l->wait_for(Stream::Out, "✓ received file 'short' (7 bytes) [SIZE MISMATCH] -> recv-short\n"))
        << l->out();

    // Frames that are not ratchet messages are ignored; a forged one is dropped
    // and the session keeps working.
    peer.send_frame(4, Bytes(39, 0xaa));
    peer.send_frame(6, Bytes(10, 0));
    peer.send_frame(4, Bytes(80, 0x55));
    ASSERT_TRUE(l->wait_for(Stream::Out, "[undecryptable message dropped]\n")) << l->out();
    peer.send(demo::text_payload("still talking"));
    ASSERT_TRUE(l->wait_for(Stream::Out, "peer> still talking\n")) << l->out();

    peer.close();
    ASSERT_TRUE(l->wait_for(Stream::Out, "\n[peer disconnected]\n\n" + std::string(waiting_line) + "\n")) << l->out();

    std::vector<std::string> received;
    for (const auto& name : list_dir(a.path()))
        if (!name.starts_with("hyldrex-default-")) received.push_back(name);
    EXPECT_EQ(received, (std::vector<std::string>{"recv-.._etc_passwd", "recv-short"}));
    EXPECT_EQ(l->err(), "");
}

TEST(DirectChat, PeerTextsAndFileNamesReachTheTerminalEscapedAndTheLogKeepsThemExactly) {
    // What a hostile peer sends to clear the screen, retitle the window, forge
    // a verdict line at the start of the line, and reverse the text after it.
    const struct {
        std::string sent, shown;
    } texts[] = {
        {"\x1b[2J", "\\x1b[2J"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\r✅ known contact 'bank' — identity matches your VERIFIED pin",
         "\\x0d✅ known contact 'bank' — identity matches your VERIFIED pin"},
        {"see invoice\u202Etxt.exe", "see invoice\\u202etxt.exe"},
    };
    const std::string file_name = "\x1b[2J\r✅ report\u202Efdp.exe";
    const std::string file_shown = "\\x1b[2J\\x0d✅ report\\u202efdp.exe";
    Bytes seed(32, 0x42);
    auto hostile = [&] { return Identity::from_seed(std::span<const uint8_t, 32>{seed.data(), 32}); };
    const std::string name = demo::fingerprint(hostile().public_key());

    TempDir a;
    Listener l{a};
    {
        ProtocolPeer peer{l.addr, hostile()};
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(chat_ready) + "\n")) << l->out() << l->err();
        peer.send({});
        for (const auto& t : texts) peer.send(demo::text_payload(t.sent));
        peer.send(demo::file_start_payload(file_name, 2));
        peer.send(demo::file_chunk_payload(bytes_of("ok")));
        peer.send(demo::file_end_payload());
        std::string expected;
        for (const auto& t : texts) expected += "peer> " + t.shown + "\n";
        expected += "[receiving file '" + file_shown + "' (2 bytes) -> recv-__2J___report_fdp.exe]\n"
                    "✓ received file '" + file_shown + "' (2 bytes) -> recv-__2J___report_fdp.exe\n";
        ASSERT_TRUE(l->wait_for(Stream::Out, expected)) << l->out();
        peer.close();
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    }
    EXPECT_EQ(slurp(a.file("recv-__2J___report_fdp.exe")), "ok");

    // The stored log holds the texts exactly as they came.
    const std::string log_file = a.file("hyldrex-default-history-" + std::regex_replace(name, std::regex{" "}, "_") + ".bin");
    demo::Profile stored{"default", a.path()};
    ASSERT_EQ(stored.history_file(name), log_file);
    ASSERT_TRUE(file_exists(log_file)) << log_file;
    const auto log = std::optional{demo::History::load(stored, log_file).log()};
    ASSERT_EQ(log->len(), std::size(texts));
    for (std::size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(log->messages()[i].text, texts[i].sent) << i;

    // Shown again: by the `history` command, and at the start of the next session.
    auto h = run({demo_bin(), "history", name}, a.path(), clean_env);
    EXPECT_EQ(h.status, 0);
    const auto hl = lines_of(h.out);
    ASSERT_EQ(hl.size(), 1 + std::size(texts)) << h.out;
    for (std::size_t i = 0; i < std::size(texts); ++i)
        EXPECT_TRUE(hl[1 + i].ends_with(" UTC] peer> " + texts[i].shown)) << hl[1 + i];
    {
        ProtocolPeer again{l.addr, hostile()};
        std::string replay = "--- 4 earlier message(s) with this contact ---\n";
        for (const auto& t : texts) replay += "  [history] peer> " + t.shown + "\n";
        ASSERT_TRUE(l->wait_for(Stream::Out, replay + "--- end of history ---\n")) << l->out();
        again.close();
        ASSERT_TRUE(l->wait_for(Stream::Out, std::string(waiting_line))) << l->out();
    }

    // Nothing that steers a terminal reached one.
    for (const std::string& shown : {l->out(), h.out}) {
        for (const char c : shown) EXPECT_FALSE((c >= 0 && c < 0x20 && c != '\n') || c == 0x7f) << int(c);
        EXPECT_EQ(shown.find("\u202E"), std::string::npos);
    }
    EXPECT_EQ(l->err(), "");
}

}  // namespace
}  // namespace hyldrex::test
