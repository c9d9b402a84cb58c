// The command line and profile storage, through the built program.
#include <gtest/gtest.h>

#include <fstream>

#include "testing.hpp"

namespace hyldrex::test {
namespace {


EnvChanges with(EnvChanges extra) {
    EnvChanges env = clean_env;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}


std::string read_all(const std::string& path) { return slurp(path); }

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
    EXPECT_EQ(list_dir(dir.path()),
              (std::vector<std::string>{"hyldrex-default-devkey.bin", "hyldrex-default-identity.bin"}));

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

TEST(Whoami, KeyFileOfWrongLengthIsReplacedAndANewIdentityMade) {
    for (std::size_t len : {31, 33}) {
        TempDir dir;
        auto before = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        {
            std::ofstream f{dir.file("hyldrex-default-devkey.bin"), std::ios::binary | std::ios::trunc};
            f << std::string(len, 'k');
        }
        auto after = run({demo_bin(), "whoami"}, dir.path(), clean_env);
        ASSERT_EQ(after.status, 0);
        EXPECT_NE(lines_of(after.out)[2], lines_of(before.out)[2]) << len;
        const std::string key = read_all(dir.file("hyldrex-default-devkey.bin"));
        EXPECT_EQ(key.size(), 32u);
        EXPECT_NE(key, std::string(32, 'k'));
        EXPECT_EQ(file_mode(dir.file("hyldrex-default-devkey.bin")), 0600);
        // The new identity is stable from then on.
        EXPECT_EQ(run({demo_bin(), "whoami"}, dir.path(), clean_env).out, after.out);
    }
}

}  // namespace
}  // namespace hyldrex::test
