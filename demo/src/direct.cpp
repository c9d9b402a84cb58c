// The direct TCP commands: `listen` serves peers one after another, `connect` dials one.
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "chat.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "failure.hpp"
#include "loop.hpp"
#include "profile.hpp"

namespace hyldrex::demo {
namespace {

/// Resolves "host:port" (an IPv6 address in square brackets).
net::awaitable<tcp::resolver::results_type> resolve(const std::string& address) {
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) throw Failure{"invalid socket address"};
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver{co_await net::this_coro::executor};
    co_return co_await resolver.async_resolve(host, port, net::use_awaitable);
}

/// A listening socket on the first resolved address that can be bound.
tcp::acceptor bind_first(const net::any_io_executor& ex, const tcp::resolver::results_type& addrs) {
    boost::system::error_code last = net::error::host_not_found;
    for (const auto& entry : addrs) {
        tcp::acceptor acceptor{ex};
        boost::system::error_code ec;
        acceptor.open(entry.endpoint().protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(entry.endpoint(), ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        last = ec;
    }
    throw boost::system::system_error{last};
}

/// "address:port", an IPv6 address in square brackets.
std::string endpoint_text(const tcp::endpoint& ep) {
    const auto a = ep.address();
    const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    return host + ":" + std::to_string(ep.port());
}

net::awaitable<void> listen_loop(const std::string& address, const Identity& me) {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acceptor = bind_first(ex, co_await resolve(address));
    out("listening on " + address + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n");
    for (;;) {
        tcp::socket peer = co_await acceptor.async_accept(net::use_awaitable);
        boost::system::error_code ec;
        const tcp::endpoint from = peer.remote_endpoint(ec);
        out("peer connected from " + (ec ? std::string{"unknown"} : endpoint_text(from)) + "\n");

        std::optional<SessionResult> session;
        std::optional<std::string> failure;
        try {
            session.emplace(co_await handshake_responder(peer, direct_via, me));
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
        if (!session) {
            err("handshake error: " + failure.value_or("") + "\n");
        } else {
            const std::string name = key_fingerprint(session->peer_id);
            try {
                check_contact(name, session->peer_id, session->root.view());
                co_await run_chat(peer, std::move(session->ratchet), false, std::nullopt, name);
            } catch (const std::exception& e) {
                failure = error_text(e);
            }
            if (failure) err("chat ended: " + *failure + "\n");
        }
        out("\n--- waiting for the next peer (Ctrl-C to stop) ---\n");
        peer.close(ec);
    }
}

net::awaitable<void> connect_once(const std::string& address, std::optional<std::string> first, const Identity& me) {
    tcp::socket sock{co_await net::this_coro::executor};
    co_await net::async_connect(sock, co_await resolve(address), net::use_awaitable);
    out("connected to " + address + "\n");
    SessionResult session = co_await handshake_initiator(sock, direct_via, me);
    check_contact(address, session.peer_id, session.root.view());
    co_await run_chat(sock, std::move(session.ratchet), true, std::move(first), address);
}

}  // namespace

void run_listener(const std::string& address) {
    forbid_if_strict("listen");
    const Identity me = load_or_create_identity();
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&] { return listen_loop(address, me); });
}

void run_connector(const std::string& address, const std::string& message) {
    forbid_if_strict("connect");
    // The dialled address becomes the contact's name: refuse one the book cannot hold
    // before anything is loaded or sent.
    check_contact_name(address);
    std::optional<std::string> first;
    if (!message.empty()) first = message;
    const Identity me = load_or_create_identity();
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&] { return connect_once(address, first, me); });
}

}  // namespace hyldrex::demo
