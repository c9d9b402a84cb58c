// The terminal's answers where a fault used to pass silently: lines too long
// for one message, unknown contacts, unsafe profile names, environment values
// that are not what they should be, and relay refusals with what to change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "relay_process.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;

std::string addr_of(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

constexpr std::string_view chat_ready =
    "--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n";

/// The longest text one message holds: a frame of 65,536 bytes less the
/// ratchet header (40), the tag (16) and the payload's kind byte.
constexpr std::size_t longest_text = 65479;

/// Every path under `root`, relative to it, in a stable order.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        out.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

EnvChanges with(EnvChanges env, const EnvChanges& extra) {
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// ---------------------------------------------------------------------------

TEST(TerminalChat, ALineTooLongForOneMessageIsRefusedAndTheChatGoesOn) {
    TempDir a, b;
    const std::string addr = addr_of(free_port());
    Process l{{demo_bin(), "listen", addr}, a.path(), clean_env};
    ASSERT_TRUE(l.wait_for(Stream::Out, "always-on, waiting for peers...\n")) << l.err();
    Process c{{demo_bin(), "connect", addr}, b.path(), clean_env};
    ASSERT_TRUE(c.wait_for(Stream::Out, chat_ready)) << c.out() << c.err();
    ASSERT_TRUE(l.wait_for(Stream::Out, chat_ready)) << l.out() << l.err();

    c.write(std::string(70000, 'x') + "\n");
    ASSERT_TRUE(c.wait_for(Stream::Out, "[line not sent: 70000 bytes, and one message holds at most " +
                                            std::to_string(longest_text) + " bytes]\n"))
        << c.err();
    // One byte over the limit is refused, the limit itself goes through.
    c.write(std::string(longest_text + 1, 'z') + "\n");
    ASSERT_TRUE(c.wait_for(Stream::Out, "[line not sent: " + std::to_string(longest_text + 1) + " bytes"));
    c.write(std::string(longest_text, 'y') + "\nafter the long ones\n");
    ASSERT_TRUE(l.wait_for(Stream::Out, "peer> " + std::string(longest_text, 'y') + "\n"));
    ASSERT_TRUE(l.wait_for(Stream::Out, "peer> after the long ones\n")) << l.err();
    EXPECT_EQ(l.out().find("xxx"), std::string::npos);
    EXPECT_EQ(l.out().find("zzz"), std::string::npos);

    c.close_stdin();
    EXPECT_EQ(c.wait_exit(), 0);
    EXPECT_EQ(c.err(), "");
    const auto history = run({demo_bin(), "history", addr}, b.path(), clean_env);
    // The header and the two lines sent; nothing of the refused ones.
    EXPECT_EQ(lines_of(history.out).size(), 3u);
    EXPECT_EQ(history.out.find("xxx"), std::string::npos);
    EXPECT_EQ(history.out.find("zzz"), std::string::npos);

    // A first message given on the command line that is too long: refused
    // before anything is dialled.
    const auto first = run({demo_bin(), "connect", addr, std::string(70000, 'w')}, b.path(), clean_env);
    EXPECT_EQ(first.status, 1);
    EXPECT_EQ(first.err, "error: message too long: 70000 bytes (one message holds at most " +
                             std::to_string(longest_text) + ")\n");
    std::size_t connections = 0;
    for (const auto& line : lines_of(l.out())) connections += line.starts_with("peer connected from ");
    EXPECT_EQ(connections, 1u);
}

TEST(ContactCommands, VerifyAndRemoveOfAContactThatDoesNotExistFailWithTheirLine) {
    TempDir dir;
    struct Case {
        const char* word;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"verify", "no pinned contact named 'ghost' (run 'contacts' to list them).\n"},
        {"remove", "no pinned contact named 'ghost'.\n"},
    };
    for (const Case& c : cases) {
        const auto r = run({demo_bin(), c.word, "ghost"}, dir.path(), clean_env);
        EXPECT_EQ(r.status, 1) << c.word;
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Profiles, ANameThatCouldLeaveTheWorkingDirectoryIsRefusedBeforeAnyFileIsTouched) {
    TempDir dir;
    // Directories that would make each name a working path if it were used.
    std::filesystem::create_directory(dir.file("hyldrex-a"));
    std::filesystem::create_directory(dir.file("hyldrex-.."));
    std::filesystem::create_directory(dir.file("hyldrex-x"));
    const std::vector<std::string> before = tree(dir.path());
    for (const std::string name : {"a/b", "../up", "..", "x/../y", "/tmp/abs", "a/"}) {
        for (const std::vector<std::string>& words :
             std::vector<std::vector<std::string>>{{"whoami"}, {"contacts"}, {"verify", "bob"}, {"invite-create"}}) {
            std::vector<std::string> argv{demo_bin()};
            argv.insert(argv.end(), words.begin(), words.end());
            const auto r = run(argv, dir.path(), with(clean_env, {{"HYLDREX_PROFILE", name}}));
            EXPECT_EQ(r.status, 1) << name << " " << words[0];
            EXPECT_EQ(r.err, "error: HYLDREX_PROFILE must be a plain name, without '/' or '..'\n") << name;
            EXPECT_EQ(r.out, "");
        }
    }
    EXPECT_EQ(tree(dir.path()), before);
    // A plain name with dots and dashes is still a profile.
    const auto ok = run({demo_bin(), "whoami"}, dir.path(), with(clean_env, {{"HYLDREX_PROFILE", "al.ice-2"}}));
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(file_exists(dir.file("hyldrex-al.ice-2-devkey.bin")));
}

TEST(RelaySettings, AValueOutOfRangeOrNotANumberKeepsTheDefaultWithAWarning) {
    struct Case {
        const char* name;
        std::string value;
        std::string warning;
    };
    const std::string pow_rule = " is not a whole number of bits from 0 to 255; using the default 20\n";
    const std::string ttl_rule = " is not a whole number of seconds; using the default 1209600\n";
    const std::vector<Case> cases = {
        {"HYLDREX_RELAY_POW", "300", "warning: HYLDREX_RELAY_POW=300" + pow_rule},
        {"HYLDREX_RELAY_POW", "abc", "warning: HYLDREX_RELAY_POW=abc" + pow_rule},
        {"HYLDREX_RELAY_POW", "-1", "warning: HYLDREX_RELAY_POW=-1" + pow_rule},
        {"HYLDREX_RELAY_POW", " 8", "warning: HYLDREX_RELAY_POW= 8" + pow_rule},
        {"HYLDREX_RELAY_TTL", "1h", "warning: HYLDREX_RELAY_TTL=1h" + ttl_rule},
        {"HYLDREX_RELAY_TTL", "99999999999999999999", "warning: HYLDREX_RELAY_TTL=99999999999999999999" + ttl_rule},
        {"HYLDREX_RELAY_TTL", "\x1b[2J", "warning: HYLDREX_RELAY_TTL=\\x1b[2J" + ttl_rule},
        {"HYLDREX_RELAY_KEY", std::string(63, 'a') + "g", "relay key must be 64 hex chars (32 bytes); ignoring.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string addr = addr_of(free_port());
        EnvChanges env = with(clean_env, {{"HYLDREX_RELAY_POW", std::nullopt},
                                          {"HYLDREX_RELAY_TTL", std::nullopt},
                                          {"HYLDREX_RELAY_KEY", std::nullopt},
                                          {"HYLDREX_RELAY_DATA", std::nullopt}});
        env.emplace_back(c.name, c.value);
        Process relay{{demo_bin(), "relay", addr}, dir.path(), env};
        ASSERT_TRUE(relay.wait_for(Stream::Out, "persists to ")) << c.name << "=" << c.value << relay.err();
        ASSERT_TRUE(relay.wait_for(Stream::Err, c.warning)) << relay.err();
        // The default stands: difficulty 20, and an open relay.
        EXPECT_EQ(lines_of(relay.out()).at(0), "oblivious relay on " + addr + " — OPEN access, PoW 20 bits, 0 msg(s) restored");
        EXPECT_EQ(relay.err().find(c.warning), relay.err().rfind(c.warning)) << "warned once";
    }

    // A client keeps the default too, says so once, and is served.
    RelayProcess relay;
    TempDir dir;
    const auto r = run({demo_bin(), "send", relay.addr(), "pp", "hello"}, dir.path(),
                       with(relay_client_env(), {{"HYLDREX_RELAY_POW", "300"}}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "warning: HYLDREX_RELAY_POW=300" + pow_rule);
    EXPECT_EQ(lines_of(r.out).at(0), "computing proof of work (20 bits)…");
}

TEST(RelayRefusals, KeepTheirLineAndSayWhatToChange) {
    const std::string key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    struct Case {
        EnvChanges relay_env;
        EnvChanges client_env;
        std::vector<std::string> words;
        std::string error;
        std::string hint_names;
    };
    const std::vector<Case> cases = {
        {{{"HYLDREX_RELAY_POW", "16"}}, {{"HYLDREX_RELAY_POW", "0"}}, {"send", "", "pp", "m"},
         "error: relay rejected the deposit: BadPow", "HYLDREX_RELAY_POW"},
        {{{"HYLDREX_RELAY_KEY", key}}, {}, {"recv", "", "pp"},
         "error: relay rejected the request: BadCapability", "HYLDREX_RELAY_KEY"},
        {{{"HYLDREX_RELAY_KEY", key}}, {}, {"send", "", "pp", "m"},
         "error: relay rejected the deposit: BadCapability", "HYLDREX_RELAY_KEY"},
    };
    for (const Case& c : cases) {
        TempDir relay_dir, dir;
        const std::string addr = addr_of(free_port());
        EnvChanges renv = with(clean_env, {{"HYLDREX_RELAY_POW", "0"},
                                           {"HYLDREX_RELAY_KEY", std::nullopt},
                                           {"HYLDREX_RELAY_DATA", std::nullopt}});
        Process relay{{demo_bin(), "relay", addr}, relay_dir.path(), with(renv, c.relay_env)};
        ASSERT_TRUE(relay.wait_for(Stream::Out, "persists to ")) << relay.err();
        std::vector<std::string> argv{demo_bin()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        argv[2] = addr;
        const EnvChanges cenv = with(clean_env, {{"HYLDREX_RELAY_POW", "0"}, {"HYLDREX_RELAY_KEY", std::nullopt}});
        const auto r = run(argv, dir.path(), with(cenv, c.client_env));
        EXPECT_EQ(r.status, 1) << c.error;
        const auto lines = lines_of(r.err);
        ASSERT_EQ(lines.size(), 2u) << r.err;
        EXPECT_EQ(lines[0], c.error);
        EXPECT_TRUE(lines[1].starts_with("hint: ")) << lines[1];
        EXPECT_NE(lines[1].find(c.hint_names), std::string::npos) << lines[1];
    }
}

TEST(NetworkErrors, NameTheAddressTheyConcern) {
    TempDir dir;
    const std::string nobody = addr_of(free_port());
    struct Case {
        std::vector<std::string> words;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"connect", nobody}, "error: connecting to " + nobody + ": Connection refused\n"},
        {{"send", nobody, "pp", "m"}, "error: connecting to " + nobody + ": Connection refused\n"},
        {{"recv", nobody, "pp"}, "error: connecting to " + nobody + ": Connection refused\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{demo_bin()};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto r = run(argv, dir.path(), with(relay_client_env(), {}));
        EXPECT_EQ(r.err, c.error) << c.words[0];
        EXPECT_EQ(r.status, 1) << c.words[0];
    }
}

}  // namespace
}  // namespace hyldrex::test
