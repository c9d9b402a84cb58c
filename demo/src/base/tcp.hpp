// Dialling and listening on "host:port" addresses.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/loop.hpp"

namespace hyldrex::demo {

using tcp = net::ip::tcp;

/// How long dialling (name lookup and connecting) may take.
constexpr std::chrono::seconds dial_limit{30};

/// Resolves "host:port" (an IPv6 address in square brackets). Throws Failure
/// "invalid socket address" when `parse_socket_address` refuses the text.
net::awaitable<tcp::resolver::results_type> resolve(const std::string& address);

/// A connection to the first resolved address of `address` that answers,
/// made on the calling coroutine's executor within `limit`; throws Failure
/// "connecting to {address} timed out" after it, or the last connect error.
net::awaitable<tcp::socket> dial(const std::string& address, std::chrono::steady_clock::duration limit = dial_limit);

/// A listening socket on the first resolved address that can be bound.
net::awaitable<tcp::acceptor> listen_on(const std::string& address);

/// "address:port", an IPv6 address in square brackets.
std::string endpoint_text(const tcp::endpoint& ep);

}  // namespace hyldrex::demo
