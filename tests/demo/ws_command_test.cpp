// The page's first WebSocket text read as a command, and the socket address
// texts that commands and the terminal carry.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/address.hpp"
#include "gui/ws_command.hpp"

namespace hyldrex::demo {
namespace {

using Kind = WsCommand::Kind;

TEST(WsCommand, ReadsTheTableOfCommandsAndNothingElse) {
    const struct {
        std::string frame;
        std::optional<WsCommand> command;
    } cases[] = {
        {"connect 127.0.0.1:9000", WsCommand{Kind::Connect, "127.0.0.1:9000"}},
        {" \tconnect   a b \r\n", WsCommand{Kind::Connect, "a b"}},
        {"listen", WsCommand{Kind::Listen, "0.0.0.0:9000"}},
        {"listen   ", WsCommand{Kind::Listen, "0.0.0.0:9000"}},
        {"listen [::1]:9100", WsCommand{Kind::Listen, "[::1]:9100"}},
        {"dial  bob smith ", WsCommand{Kind::Dial, "bob smith"}},
        {"tor-listen", WsCommand{Kind::Tor, ""}},
        {"tor-connect x.onion:80", WsCommand{Kind::Tor, ""}},
        {"connect", std::nullopt},  // no address: "connect " trims to the bare word
        {"connect\t1.2.3.4:5", std::nullopt},
        {"listening", std::nullopt},
        {"LISTEN", std::nullopt},
        {"dial", std::nullopt},
        {"tor-listen now", std::nullopt},
        {"tor-dial bob", std::nullopt},
        {"hello there", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // Writing a parsed command back to text and parsing that again gives the same command,
        // including a defaulted listen address and the argument-less Tor kind.
        EXPECT_EQ(parse_ws_command(c.frame), c.command) << c.frame;
        if (c.command) EXPECT_EQ(parse_ws_command(ws_command_text(*c.command)), c.command) << c.frame;
    }
}

// Bracketed IPv6 hosts are stored without brackets, zone suffix included, and written back with
// them; ports 0 and 65535 bound the accepted range.
TEST(SocketAddress, ReadsHostAndPortAndWritesTheSameText) {
    const struct {
        std::string text, host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:9000", "127.0.0.1", 9000},
        {"localhost:0", "localhost", 0},
        {"relay-1.example_net:65535", "relay-1.example_net", 65535},
        {"[::1]:80", "::1", 80},
        {"[fe80::1%eth0]:7", "fe80::1%eth0", 7},
        {"[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1},
    };
    for (const auto& c : cases) {
        const auto a = parse_socket_address(c.text);
        ASSERT_TRUE(a.has_value()) << c.text;
        EXPECT_EQ(*a, (SocketAddress{c.host, c.port})) << c.text;
        EXPECT_EQ(socket_address_text(*a), c.text);
    }
}

// Refused: a missing host or port, ports outside 0..65535, a sign, leading zero or name for the
// port, whitespace, an IPv6 host without brackets, brackets around IPv4, an empty or bad zone,
// text after the closing bracket, and user or path parts.
TEST(SocketAddress, RefusesWhatWouldNotWriteBackOrReachTheNameServiceAsSomethingElse) {
    const std::string refused[] = {
        "localhost", "127.0.0.1:", ":9000", "host:65536", "host:99999", "host:-1", "host:+1",
        "host:09000", "host:http", "host: 80", "host:80 ", "a b:80", "a\nb:80", "::1:80",
        "[::1]", "[]:80", "[1.2.3.4]:80", "[::1%]:80", "[::g]:80", "[::1]x:80", "user@host:80",
        "host/path:80", std::string{"ho\0st:80", 8},
    };
    // The last entry is built with an explicit length so its NUL byte is part of the text rather
    // than its end.
    for (const auto& text : refused) EXPECT_EQ(parse_socket_address(text), std::nullopt) << text;
}

}  // namespace
}  // namespace hyldrex::demo
