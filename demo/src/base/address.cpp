// Socket address texts, "host:port", read and written without the network.
#include "base/address.hpp"

namespace hyldrex::demo {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_name_char(char c) { return is_alnum(c) || c == '.' || c == '-' || c == '_'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
    for (const char c : s)
        if (!pred(c)) return false;
    return true;
}

/// An IPv6 address text as it stands between brackets: hex digits, ':' and
/// '.' (an embedded IPv4 tail), then an optional zone after '%'.
bool is_ipv6_text(std::string_view s) {
    const auto zone = s.find('%');
    const std::string_view addr = s.substr(0, zone);
    if (addr.find(':') == std::string_view::npos) return false;
    if (!all_of(addr, [](char c) { return is_hex(c) || c == ':' || c == '.'; })) return false;
    if (zone == std::string_view::npos) return true;
    const std::string_view name = s.substr(zone + 1);
    return !name.empty() && all_of(name, is_name_char);
}

std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5 || !all_of(s, is_digit)) return std::nullopt;
    if (s.size() > 1 && s.front() == '0') return std::nullopt;
    unsigned value = 0;
    for (const char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (!is_ipv6_text(host)) return std::nullopt;
    } else if (host.empty() || !all_of(host, is_name_char)) {
        return std::nullopt;
    }
    return SocketAddress{std::string{host}, *port};
}

std::string socket_address_text(const SocketAddress& address) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

}  // namespace hyldrex::demo
