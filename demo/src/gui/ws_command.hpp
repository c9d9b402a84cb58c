// The command a page sends first on its chat WebSocket, read without the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace hyldrex::demo {

/// Where a bare "listen" from the page listens.
constexpr std::string_view default_ws_listen = "0.0.0.0:9000";

/// A command from the page: connect to an address, listen on one, dial a
/// contact through the address directory, or one of the Tor commands this
/// build refuses.
struct WsCommand {
    enum class Kind { Connect, Listen, Dial, Tor } kind;
    std::string arg;  // the address, or the contact's name; empty for Tor
    bool operator==(const WsCommand&) const = default;
};

/// Trims white space at both ends of `frame` and reads it as "connect ADDR",
/// "listen", "listen ADDR", "dial NAME", "tor-connect ..." or "tor-listen"
/// (case-sensitive, the argument trimmed too). Nothing for any other text:
/// the page's session ignores it and waits for a command.
std::optional<WsCommand> parse_ws_command(std::string_view frame);

/// The frame text that `parse_ws_command` reads back as `command`
/// ("tor-listen" for a Tor command).
std::string ws_command_text(const WsCommand& command);

/// The status line a Tor command is refused with.
constexpr std::string_view no_tor_text =
    "this build has no Tor support (rebuild with cmake -DHYLDREX_TOR=ON; this source tree has no Tor transport yet)";

/// The status line a direct chat is refused with in strict mode.
constexpr std::string_view strict_refusal_text =
    "strict mode is on (HYLDREX_STRICT): direct chats are refused, since a direct connection shows your IP "
    "address to the other side, and this build has no anonymous transport";

}  // namespace hyldrex::demo
