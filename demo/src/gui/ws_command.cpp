// The command a page sends first on its chat WebSocket, read without the network.
#include "gui/ws_command.hpp"

#include "session/payload.hpp"

namespace hyldrex::demo {

std::optional<WsCommand> parse_ws_command(std::string_view frame) {
    const std::string_view t = trim(frame);
    auto rest = [&](std::size_t n) { return std::string{trim(t.substr(n))}; };
    if (t.starts_with("connect ")) return WsCommand{WsCommand::Kind::Connect, rest(8)};
    if (t == "listen") return WsCommand{WsCommand::Kind::Listen, std::string{default_ws_listen}};
    if (t.starts_with("listen ")) return WsCommand{WsCommand::Kind::Listen, rest(7)};
    if (t.starts_with("dial ")) return WsCommand{WsCommand::Kind::Dial, rest(5)};
    if (t.starts_with("tor-connect ") || t == "tor-listen") return WsCommand{WsCommand::Kind::Tor, {}};
    return std::nullopt;
}

std::string ws_command_text(const WsCommand& command) {
    switch (command.kind) {
    case WsCommand::Kind::Connect: return "connect " + command.arg;
    case WsCommand::Kind::Listen: return "listen " + command.arg;
    case WsCommand::Kind::Dial: return "dial " + command.arg;
    case WsCommand::Kind::Tor: break;
    }
    return "tor-listen";
}

}  // namespace hyldrex::demo
