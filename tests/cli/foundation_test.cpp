// The command line and profile storage, through the built program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "testing.hpp"

namespace hyldrex::test {
namespace {


EnvChanges with(EnvChanges extra) {
    EnvChanges env = clean_env;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}


std::string read_all(const std::string& path) { return slurp(path); }

void write_file(const std::string& path, const std::string& content) {
    std::ofstream f{path, std::ios::binary | std::ios::trunc};
    f << content;
}

/// The names in `dir` that `name` was set aside as.
std::vector<std::string> set_aside_as(const TempDir& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : list_dir(dir.path()))
        if (entry.starts_with(name + ".unreadable-")) out.push_back(entry);
    return out;
}

TEST(Usage, MissingOrUnknownWordsPrintUsageWithStatus2) {
    TempDir dir;
    const std::vector<std::vector<std::string>> calls = {
        {}, {"help"}, {"Whoami"}, {"history"}, {"send", "r", "p"}, {"dir-lookup", "127.0.0.1:1"},
        {"invite-request", "r", "i"}, {"listen"}, {"connect"},
    };
    for (const auto& words : calls) {
        std::vector<std::string> argv{demo_bin()};
        argv.insert(argv.end(), words.begin(), words.end());
        auto r = run(argv, dir.path(), clean_env);
        EXPECT_EQ(r.status, 2) << words.size();
        EXPECT_EQ(r.out, "");
        auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 22u);
        EXPECT_EQ(lines[0], "usage (set HYLDREX_PROFILE to pick an identity):");
        EXPECT_EQ(lines[21], "  hyldrex-demo gui [bind-addr]                  (browser chat UI; default 127.0.0.1:8088)");
        EXPECT_EQ(r.err.back(), '\n');
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(Usage, TorWordsReportNoTorSupport) {
    TempDir dir;
    auto without = run({demo_bin(), "tor-connect"}, dir.path(), clean_env);
    EXPECT_EQ(without.status, 2);
    EXPECT_EQ(lines_of(without.err).size(), 22u);

    for (auto argv : {std::vector<std::string>{demo_bin(), "tor-connect", "abc.onion", "hi"},
                      std::vector<std::string>{demo_bin(), "tor-listen"}}) {
        auto r = run(argv, dir.path(), clean_env);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "This build has no Tor support.");
        EXPECT_EQ(lines[1].rfind("Rebuild with: ", 0), 0u);
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(StrictMode, RefusesDirectTransportsBeforeTouchingTheProfile) {
    TempDir dir;
    const uint16_t port = free_port();
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    for (const char* value : {"1", "yes", "00"}) {
        for (auto argv : {std::vector<std::string>{demo_bin(), "listen", addr},
                          std::vector<std::string>{demo_bin(), "connect", addr, "hi"}}) {
            auto r = run(argv, dir.path(), with({{"HYLDREX_STRICT", value}}));
            EXPECT_EQ(r.status, 3) << value;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err,
                      "HYLDREX_STRICT is set: refusing the non-anonymous '" + argv[1] +
                          "' transport (fail-closed).\n"
                          "Use the anonymous Tor path instead: tor-listen / tor-connect.\n");
        }
    }
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(StrictMode, ZeroOrEmptyMeansOff) {
    TempDir dir;
    // Nothing listens on this port, so a connect that is let through fails with status 1.
    const std::string addr = "127.0.0.1:" + std::to_string(free_port());
    for (const char* value : {"0", ""}) {
        auto r = run({demo_bin(), "connect", addr}, dir.path(), with({{"HYLDREX_STRICT", value}}));
        EXPECT_EQ(r.status, 1) << "'" << value << "'";
        EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
        EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
    }
}

TEST(Whoami, CreatesKeyAndIdentityOnceAndPrintsTheSameKeyAgain) {
    TempDir dir;
    auto first = run({demo_bin(), "whoami", "extra", "words"}, dir.path(), clean_env);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    auto lines = lines_of(first.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "profile:         default");
    ASSERT_EQ(lines[2].size(), std::string("full public key: ").size() + 64);
    const std::string key = lines[2].substr(17);
    EXPECT_EQ(lines[1], "your identity:   " + key.substr(0, 4) + " " + key.substr(4, 4) + " " +
                            key.substr(8, 4) + " " + key.substr(12, 4));

    const std::string devkey = dir.file("hyldrex-default-devkey.bin");
    const std::string identity = dir.file("hyldrex-default-identity.bin");
    EXPECT_EQ(read_all(devkey).size(), 32u);
    EXPECT_EQ(file_mode(devkey), 0600);
    EXPECT_EQ(read_all(identity).size(), 60u);  // nonce, sealed seed, tag
    EXPECT_EQ(file_mode(identity), 0600);
    EXPECT_EQ(list_dir(dir.path()), (std::vector<std::string>{"hyldrex-default-devkey.bin",
                                                              "hyldrex-default-identity.bin", "hyldrex-default-lock.bin"}));

    const std::string key_bytes = read_all(devkey), id_bytes = read_all(identity);
    auto second = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    EXPECT_EQ(second.out, first.out);
    EXPECT_EQ(read_all(devkey), key_bytes);
    EXPECT_EQ(read_all(identity), id_bytes);
}

TEST(Whoami, ProfilesAreKeptApart) {
    TempDir dir;
    auto plain = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    const std::string default_key = read_all(dir.file("hyldrex-default-devkey.bin"));
    auto alice = run({demo_bin(), "whoami"}, dir.path(), with({{"HYLDREX_PROFILE", "alice"}}));
    ASSERT_EQ(alice.status, 0);
    EXPECT_EQ(lines_of(alice.out)[0], "profile:         alice");
    EXPECT_NE(lines_of(alice.out)[2], lines_of(plain.out)[2]);
    EXPECT_TRUE(file_exists(dir.file("hyldrex-alice-devkey.bin")));
    EXPECT_TRUE(file_exists(dir.file("hyldrex-alice-identity.bin")));
    EXPECT_EQ(read_all(dir.file("hyldrex-default-devkey.bin")), default_key);
    EXPECT_EQ(run({demo_bin(), "whoami"}, dir.path(), clean_env).out, plain.out);
}

TEST(Whoami, KeyFileOfWrongLengthIsSetAsideWithTheIdentityItSealed) {
    for (std::size_t len : {31, 33}) {
        TempDir dir;
        const std::string devkey = "hyldrex-default-devkey.bin", identity = "hyldrex-default-identity.bin";
        auto before = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        const std::string old_identity = read_all(dir.file(identity));
        const std::string damaged(len, 'k');
        write_file(dir.file(devkey), damaged);

        auto after = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        ASSERT_EQ(after.status, 0) << after.err;
        EXPECT_NE(lines_of(after.out)[2], lines_of(before.out)[2]) << len;
        const auto warnings = lines_of(after.err);
        ASSERT_EQ(warnings.size(), 2u) << after.err;
        const std::regex key_warning{"warning: key file " + devkey + " does not hold a 32-byte key; kept as " +
                                     devkey + R"(\.unreadable-\d+)"};
        const std::regex id_warning{"warning: identity " + identity +
                                    " does not open with this profile's key; kept as " + identity +
                                    R"(\.unreadable-\d+)"};
        EXPECT_TRUE(std::regex_match(warnings[0], key_warning)) << warnings[0];
        EXPECT_TRUE(std::regex_match(warnings[1], id_warning)) << warnings[1];

        // Both old files are kept whole beside the new ones.
        const auto key_aside = set_aside_as(dir, devkey), id_aside = set_aside_as(dir, identity);
        ASSERT_EQ(key_aside.size(), 1u);
        ASSERT_EQ(id_aside.size(), 1u);
        EXPECT_EQ(read_all(dir.file(key_aside[0])), damaged);
        EXPECT_EQ(read_all(dir.file(id_aside[0])), old_identity);
        EXPECT_EQ(read_all(dir.file(devkey)).size(), 32u);
        EXPECT_EQ(file_mode(dir.file(devkey)), 0600);
        // The new identity is stable from then on.
        auto again = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        EXPECT_EQ(again.out, after.out);
        EXPECT_EQ(again.err, "");
    }
}

TEST(Whoami, KeyFileThatCannotBeReadStopsTheCommandAndTheProfileSurvives) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&, const std::string&)> put;
        std::string cause;
    };
    const std::vector<Case> cases = {
        {"link to /dev/zero", [](const TempDir&, const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "it is a symbolic link"},
        {"link to the real key",
         [](const TempDir& d, const std::string& p) { ASSERT_EQ(::symlink(d.file("saved-key").c_str(), p.c_str()), 0); },
         "it is a symbolic link"},
        {"directory", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
         "it is not a regular file"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string devkey = dir.file("hyldrex-default-devkey.bin");
        const std::string identity = dir.file("hyldrex-default-identity.bin");
        auto first = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        ASSERT_EQ(first.status, 0);
        const std::string id_bytes = read_all(identity);
        ASSERT_EQ(::rename(devkey.c_str(), dir.file("saved-key").c_str()), 0);
        c.put(dir, devkey);
        const auto files = list_dir(dir.path());

        auto r = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, "error: cannot read the key file hyldrex-default-devkey.bin: " + c.cause + "\n") << c.what;
        EXPECT_EQ(list_dir(dir.path()), files) << c.what;
        EXPECT_EQ(read_all(identity), id_bytes) << c.what;

        // With the key back in place the profile is what it was.
        std::filesystem::remove_all(devkey);
        ASSERT_EQ(::rename(dir.file("saved-key").c_str(), devkey.c_str()), 0);
        EXPECT_EQ(run({demo_bin(), "whoami"}, dir.path(), clean_env).out, first.out) << c.what;
    }
}

TEST(Whoami, KeyFileOpenToOthersIsNarrowedWithAWarning) {
    TempDir dir;
    const std::string devkey = dir.file("hyldrex-default-devkey.bin");
    auto first = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    ASSERT_EQ(::chmod(devkey.c_str(), 0644), 0);
    auto r = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, first.out);
    EXPECT_EQ(r.err, "warning: the key file hyldrex-default-devkey.bin was open to other users; its mode is now 0600\n");
    EXPECT_EQ(file_mode(devkey), 0600);
}

TEST(Whoami, IdentityThatDoesNotOpenIsSetAsideBeforeANewOneIsMade) {
    TempDir dir;
    const std::string identity = "hyldrex-default-identity.bin";
    auto first = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    std::string bytes = read_all(dir.file(identity));
    bytes[bytes.size() / 2] ^= 0x01;
    write_file(dir.file(identity), bytes);

    auto r = run({demo_bin(), "whoami"}, dir.path(), clean_env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(lines_of(r.out)[2], lines_of(first.out)[2]);
    EXPECT_TRUE(std::regex_match(r.err, std::regex{"warning: identity " + identity +
                                                   " does not open with this profile's key; kept as " + identity +
                                                   R"(\.unreadable-\d+\n)"}))
        << r.err;
    const auto aside = set_aside_as(dir, identity);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(dir.file(aside[0])), bytes);
}

TEST(Whoami, TwoStartedTogetherOnAFreshProfileMakeOneIdentity) {
    for (int round = 0; round < 20; ++round) {
        TempDir dir;
        Process a{{demo_bin(), "whoami"}, dir.path(), clean_env};
        Process b{{demo_bin(), "whoami"}, dir.path(), clean_env};
        ASSERT_EQ(a.wait_exit(), 0) << a.err();
        ASSERT_EQ(b.wait_exit(), 0) << b.err();
        const auto a_lines = lines_of(a.out()), b_lines = lines_of(b.out());
        ASSERT_EQ(a_lines.size(), 3u);
        ASSERT_EQ(b_lines.size(), 3u);
        EXPECT_EQ(a_lines[2], b_lines[2]) << "round " << round;
        EXPECT_EQ(a.err() + b.err(), "") << "round " << round;
        EXPECT_EQ(list_dir(dir.path()),
                  (std::vector<std::string>{"hyldrex-default-devkey.bin", "hyldrex-default-identity.bin",
                                            "hyldrex-default-lock.bin"}))
            << "round " << round;
        EXPECT_EQ(run({demo_bin(), "whoami"}, dir.path(), clean_env).out, a.out()) << "round " << round;
    }
}

// ---------------------------------------------------------------------------
// Several processes of one profile, through direct chats on loopback

constexpr std::string_view waiting_line = "--- waiting for the next peer (Ctrl-C to stop) ---\n";

/// A listener of the profile in `dir` on a fresh loopback port, ready to accept.
struct Listener {
    std::string addr = "127.0.0.1:" + std::to_string(free_port());
    Process p;
    explicit Listener(const TempDir& dir) : p({demo_bin(), "listen", addr}, dir.path(), clean_env) {
        if (!p.wait_for(Process::Stream::Out, "always-on, waiting for peers...\n"))
            throw std::runtime_error("listener did not start: " + p.err());
    }
};

/// The name the listener gave its peer (the peer's fingerprint), from its output.
std::string peer_name(const Process& listener) {
    const std::string prefix = "verified peer identity: ";
    for (const auto& l : lines_of(listener.out()))
        if (l.starts_with(prefix)) return l.substr(prefix.size());
    return "";
}

/// The message lines of a `history` listing (without the heading).
std::vector<std::string> history_lines(const TempDir& dir, const std::string& contact) {
    auto r = run({demo_bin(), "history", contact}, dir.path(), clean_env);
    auto lines = lines_of(r.out);
    if (!lines.empty()) lines.erase(lines.begin());
    for (auto& l : lines) l = l.substr(l.find("] ") + 2);  // drop the time stamp
    return lines;
}

TEST(ProfileWriters, TwoListenersOfOneProfileLoseNoMessage) {
    // Two listeners of one profile, each chatting with a connector of another
    // (shared) profile: both record into the one log of that peer.
    TempDir listeners, connectors;
    Listener l1{listeners}, l2{listeners};
    constexpr int each = 30;
    Process c1{{demo_bin(), "connect", l1.addr}, connectors.path(), clean_env};
    Process c2{{demo_bin(), "connect", l2.addr}, connectors.path(), clean_env};
    std::string lines1, lines2;
    for (int i = 0; i < each; ++i) {
        lines1 += "one " + std::to_string(i) + "\n";
        lines2 += "two " + std::to_string(i) + "\n";
    }
    c1.write(lines1);
    c2.write(lines2);
    ASSERT_TRUE(l1.p.wait_for(Process::Stream::Out, "peer> one " + std::to_string(each - 1) + "\n")) << l1.p.out();
    ASSERT_TRUE(l2.p.wait_for(Process::Stream::Out, "peer> two " + std::to_string(each - 1) + "\n")) << l2.p.out();
    c1.close_stdin();
    c2.close_stdin();
    ASSERT_EQ(c1.wait_exit(), 0) << c1.err();
    ASSERT_EQ(c2.wait_exit(), 0) << c2.err();
    // A listener takes its next peer only after the last message was recorded.
    ASSERT_TRUE(l1.p.wait_for(Process::Stream::Out, waiting_line)) << l1.p.out();
    ASSERT_TRUE(l2.p.wait_for(Process::Stream::Out, waiting_line)) << l2.p.out();

    const std::string peer = peer_name(l1.p);
    ASSERT_EQ(peer.size(), 19u) << l1.p.out();
    EXPECT_EQ(peer_name(l2.p), peer) << "the two connectors made two identities";
    const auto got = history_lines(listeners, peer);
    EXPECT_EQ(got.size(), 2u * each);
    for (int i = 0; i < each; ++i) {
        for (const char* tag : {"one ", "two "}) {
            const std::string line = "peer> " + std::string(tag) + std::to_string(i);
            EXPECT_EQ(std::count(got.begin(), got.end(), line), 1) << line;
        }
    }
    EXPECT_EQ(l1.p.err() + l2.p.err(), "");
}

TEST(ProfileWriters, RemoveDuringASessionDoesNotBringTheOldHistoryBack) {
    TempDir listener_dir, connector_dir;
    Listener l{listener_dir};
    Process c{{demo_bin(), "connect", l.addr, "before"}, connector_dir.path(), clean_env};
    // The listener reads "marker" only after it recorded "before".
    c.write("marker\n");
    ASSERT_TRUE(l.p.wait_for(Process::Stream::Out, "peer> marker\n")) << l.p.out() << l.p.err();
    const std::string peer = peer_name(l.p);
    ASSERT_EQ(peer.size(), 19u);

    auto removed = run({demo_bin(), "remove", peer}, listener_dir.path(), clean_env);
    EXPECT_EQ(removed.out, "removed contact '" + peer + "' and its message history.\n");

    c.write("after\n");
    ASSERT_TRUE(l.p.wait_for(Process::Stream::Out, "peer> after\n")) << l.p.out();
    c.close_stdin();
    ASSERT_EQ(c.wait_exit(), 0) << c.err();
    ASSERT_TRUE(l.p.wait_for(Process::Stream::Out, waiting_line)) << l.p.out();

    // "marker" may have been recorded on either side of the removal; "before" is gone.
    const auto got = history_lines(listener_dir, peer);
    EXPECT_EQ(std::count(got.begin(), got.end(), "peer> before"), 0) << removed.out;
    EXPECT_EQ(std::count(got.begin(), got.end(), "peer> after"), 1);
    EXPECT_LE(got.size(), 2u);
}

TEST(ProfileWriters, ContactBookThatDoesNotOpenStopsTheConnectionBeforeAnyPin) {
    TempDir listener_dir, connector_dir;
    Listener l{listener_dir};
    {
        Process c{{demo_bin(), "connect", l.addr, "hello"}, connector_dir.path(), clean_env};
        ASSERT_TRUE(l.p.wait_for(Process::Stream::Out, "peer> hello\n")) << l.p.out() << l.p.err();
        c.close_stdin();
        ASSERT_EQ(c.wait_exit(), 0) << c.err();
        ASSERT_TRUE(l.p.wait_for(Process::Stream::Out, waiting_line)) << l.p.out();
    }
    const std::string book = "hyldrex-default-contacts.bin";
    std::string bytes = read_all(connector_dir.file(book));
    bytes[bytes.size() / 2] ^= 0x04;
    write_file(connector_dir.file(book), bytes);

    Process c{{demo_bin(), "connect", l.addr, "again"}, connector_dir.path(), clean_env};
    EXPECT_EQ(c.wait_exit(), 1);
    EXPECT_EQ(c.out().find("new contact"), std::string::npos) << c.out();
    EXPECT_EQ(c.out().find("chat ready"), std::string::npos) << c.out();
    const auto err = lines_of(c.err());
    ASSERT_EQ(err.size(), 2u) << c.err();
    EXPECT_TRUE(std::regex_match(err[0], std::regex{"warning: contact book " + book +
                                                    " does not open with this profile's key; kept as " + book +
                                                    R"(\.unreadable-\d+)"}))
        << err[0];
    EXPECT_EQ(err[1],
              "error: the contact book does not open, so nothing was pinned or changed; the next command starts a "
              "new book");
    EXPECT_FALSE(file_exists(connector_dir.file(book)));
    const auto aside = set_aside_as(connector_dir, book);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(connector_dir.file(aside[0])), bytes);
}

}  // namespace
}  // namespace hyldrex::test
