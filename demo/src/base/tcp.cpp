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

net::awaitable<tcp::socket> connect_any(std::string address) {
    tcp::socket sock{co_await net::this_coro::executor};
    co_await net::async_connect(sock, co_await resolve(address), net::use_awaitable);
    co_return sock;
}

}  // namespace

net::awaitable<tcp::socket> dial(const std::string& address, std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, connect_any(address), "connecting to " + address + " timed out");
}

net::awaitable<tcp::acceptor> listen_on(const std::string& address) {
    const auto addrs = co_await resolve(address);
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
    throw boost::system::system_error{last};
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

}  // namespace hyldrex::demo
