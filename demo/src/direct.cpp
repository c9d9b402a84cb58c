// The direct TCP commands: `listen` serves peers one after another, `connect` dials one.
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "chat_terminal.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "direct.hpp"
#include "failure.hpp"
#include "loop.hpp"
#include "payload.hpp"
#include "profile.hpp"
#include "session_setup.hpp"
#include "tcp.hpp"

namespace hyldrex::demo {
namespace {

/// One peer of the listener, from handshake to the end of its chat.
net::awaitable<void> serve_peer(tcp::socket& peer, const Identity& me, std::chrono::steady_clock::duration limit) {
    std::optional<SessionResult> session;
    std::optional<std::string> failure;
    try {
        session.emplace(co_await handshake_responder(peer, direct_via, me, limit));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (!session) {
        err("handshake error: " + failure.value_or("") + "\n");
        co_return;
    }
    const std::string name = key_fingerprint(session->peer_id);
    try {
        check_contact(name, session->peer_id, session->root.view());
        co_await run_chat(peer, std::move(session->ratchet), false, std::nullopt, name);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure) err("chat ended: " + *failure + "\n");
}

net::awaitable<void> listen_loop(const std::string& address, const Identity& me) {
    tcp::acceptor acceptor = co_await listen_on(address);
    out("listening on " + address + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n");
    co_await serve_peers(acceptor, me);
}

net::awaitable<void> connect_once(const std::string& address, std::optional<std::string> first, const Identity& me,
                                  std::optional<IdentityPublic> expected) {
    tcp::socket sock = co_await dial(address);
    out("connected to " + display_safe(address) + "\n");
    SessionResult session = co_await handshake_initiator(sock, direct_via, me);
    if (expected && session.peer_id != *expected)
        throw Failure{"peer identity " + key_fingerprint(session.peer_id) + " is not the expected " +
                      key_fingerprint(*expected) + " — aborting (possible MITM); nothing was pinned"};
    check_contact(address, session.peer_id, session.root.view());
    co_await run_chat(sock, std::move(session.ratchet), true, std::move(first), address);
}

}  // namespace

net::awaitable<void> serve_peers(tcp::acceptor& acceptor, const Identity& me, std::chrono::steady_clock::duration limit) {
    auto ex = acceptor.get_executor();
    for (;;) {
        // Each peer's connection lives on a strand of its own: its handshake
        // deadline and its chat never touch the socket from two threads.
        tcp::socket peer = co_await acceptor.async_accept(net::make_strand(ex), net::use_awaitable);
        boost::system::error_code ec;
        const tcp::endpoint from = peer.remote_endpoint(ec);
        out("peer connected from " + (ec ? std::string{"unknown"} : endpoint_text(from)) + "\n");
        co_await net::co_spawn(peer.get_executor(), serve_peer(peer, me, limit), net::use_awaitable);
        out("\n--- waiting for the next peer (Ctrl-C to stop) ---\n");
        peer.close(ec);
    }
}

void run_listener(const std::string& address) {
    forbid_if_strict("listen");
    const Identity me = load_or_create_identity();
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&] { return listen_loop(address, me); });
}

void run_connector(const std::string& address, const std::string& message, std::optional<IdentityPublic> expected) {
    forbid_if_strict("connect");
    // The dialled address becomes the contact's name: refuse one the book cannot hold
    // before anything is loaded or sent.
    check_contact_name(address);
    std::optional<std::string> first;
    if (!message.empty()) first = message;
    const Identity me = load_or_create_identity();
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&]() -> net::awaitable<void> {
        // One strand for the whole connection: dialling, handshake and chat.
        auto strand = net::make_strand(co_await net::this_coro::executor);
        co_await net::co_spawn(strand, connect_once(address, first, me, expected), net::use_awaitable);
    });
}

}  // namespace hyldrex::demo
