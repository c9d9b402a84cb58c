// Socket address texts, "host:port", read and written without the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hyldrex::demo {

/// A host (a name, an IPv4 address, or an IPv6 address without its brackets)
/// and a port.
struct SocketAddress {
    std::string host;
    uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

/// Reads "host:port": a host name or IPv4 address of letters, digits, '.',
/// '-' and '_', or an IPv6 address in square brackets (hex digits, ':', '.',
/// and a zone after '%'); then a decimal port up to 65535 without sign or
/// leading zero. Nothing for any other text, so that what is read writes
/// back to the same text.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

/// The text `parse_socket_address` reads back: an IPv6 host in brackets.
std::string socket_address_text(const SocketAddress& address);

}  // namespace hyldrex::demo
