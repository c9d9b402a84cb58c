// Dialling and listening on "host:port" addresses.
#include "tcp.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "failure.hpp"
#include "frames.hpp"

namespace hyldrex::demo {

net::awaitable<tcp::resolver::results_type> resolve(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw Failure{"invalid socket address"};
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver{co_await net::this_coro::executor};
    co_return co_await resolver.async_resolve(host, port, net::use_awaitable);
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
