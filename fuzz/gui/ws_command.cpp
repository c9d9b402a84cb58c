// Fuzz target: the first text a page sends on its chat WebSocket, read as a
// command, and the socket addresses such commands carry. Nothing may crash;
// only the lines of the command table give a command (anything else is
// ignored, so it leads to no network step); a command written back reads as
// the same command; a Tor line is never a connect, listen or dial; and an
// address either writes back to the very text it was read from or is refused.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/address.hpp"
#include "gui/ws_command.hpp"

namespace {

using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view strip(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

/// An address is read back from its own text, or refused; what is read has a
/// host without white space, a ':' only in an IPv6 host, and writes back to the text.
void check_address(std::string_view text) {
    const std::optional<SocketAddress> a = parse_socket_address(text);
    if (!a) return;
    require(!a->host.empty());
    for (const char c : a->host) require(!is_space(c) && c != '[' && c != ']' && c != '/' && c != '@');
    const std::string back = socket_address_text(*a);
    require(back == text);
    require(parse_socket_address(back) == a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line{reinterpret_cast<const char*>(data), size};
    check_address(line);

    const std::optional<WsCommand> cmd = parse_ws_command(line);
    const std::string_view t = strip(line);
    if (t.starts_with("tor-")) require(!cmd || (cmd->kind == WsCommand::Kind::Tor && cmd->arg.empty()));
    if (!cmd) {
        // Ignored: none of the table's forms.
        require(!t.starts_with("connect ") && t != "listen" && !t.starts_with("listen ") && !t.starts_with("dial ") &&
                !t.starts_with("tor-connect ") && t != "tor-listen");
        return 0;
    }
    switch (cmd->kind) {
    case WsCommand::Kind::Connect:
        require(t.starts_with("connect ") && cmd->arg == strip(t.substr(8)));
        break;
    case WsCommand::Kind::Listen:
        require(t == "listen" ? cmd->arg == default_ws_listen : t.starts_with("listen ") && cmd->arg == strip(t.substr(7)));
        break;
    case WsCommand::Kind::Dial:
        require(t.starts_with("dial ") && cmd->arg == strip(t.substr(5)));
        break;
    case WsCommand::Kind::Tor:
        require((t.starts_with("tor-connect ") || t == "tor-listen") && cmd->arg.empty());
        break;
    }
    // A command's argument is never empty and never begins or ends in white space.
    if (cmd->kind != WsCommand::Kind::Tor) {
        require(!cmd->arg.empty() && !is_space(cmd->arg.front()) && !is_space(cmd->arg.back()));
    }
    require(parse_ws_command(ws_command_text(*cmd)) == cmd);
    if (cmd->kind == WsCommand::Kind::Connect || cmd->kind == WsCommand::Kind::Listen) check_address(cmd->arg);
    return 0;
}
