// Dialling and listening on "host:port" addresses.
#include "base/tcp.hpp"

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/address.hpp"
#include "base/failure.hpp"
#include "base/frames.hpp"
#include "base/loop.hpp"

namespace hyldrex::demo {

net::awaitable<tcp::resolver::results_type> resolve(const std::string& address) {
    // A text that is no address never reaches the name service.
    const std::optional<SocketAddress> parsed = parse_socket_address(address);
    if (!parsed) throw Failure{"invalid socket address"};
    tcp::resolver resolver{co_await net::this_coro::executor};
    co_return co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                              tcp::resolver::numeric_service, net::use_awaitable);
}

namespace {

/// A failure of the network naming the address it concerns: "connecting to
/// 127.0.0.1:9: Connection refused". Only addresses `resolve` accepted reach
/// it, so the text is safe to show.
Failure at_address(std::string_view doing, const std::string& address, const boost::system::system_error& e) {
    return caused(std::string(doing) + " " + address, error_text(e));
}

net::awaitable<tcp::socket> connect_any(std::string address) {
    tcp::socket sock{co_await net::this_coro::executor};
    std::optional<Failure> failure;
    try {
        co_await net::async_connect(sock, co_await resolve(address), net::use_awaitable);
    } catch (const boost::system::system_error& e) {
        failure = at_address("connecting to", address, e);
    }
    if (failure) throw *failure;
    co_return sock;
}

}  // namespace

net::awaitable<tcp::socket> dial(const std::string& address, std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, connect_any(address), "connecting to " + address + " timed out");
}

net::awaitable<tcp::acceptor> listen_on(const std::string& address) {
    std::optional<tcp::resolver::results_type> resolved;
    std::optional<Failure> failure;
    try {
        resolved = co_await resolve(address);
    } catch (const boost::system::system_error& e) {
        failure = at_address("listening on", address, e);
    }
    if (failure) throw *failure;
    const auto& addrs = *resolved;
    auto ex = co_await net::this_coro::executor;
    boost::system::error_code last = net::error::host_not_found;
    for (const auto& entry : addrs) {
        tcp::acceptor acceptor{ex};
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) co_return acceptor;
        last = ec;
    }
    throw at_address("listening on", address, boost::system::system_error{last});
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

}  // namespace hyldrex::demo
