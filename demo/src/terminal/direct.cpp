// The direct TCP commands: `listen` serves peers one after another, `connect`
// dials one, `dial` finds a contact's address by identity and connects.
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "terminal/chat_terminal.hpp"
#include "terminal/direct.hpp"
#include "terminal/relay_cmds.hpp"
#include "base/strict.hpp"
#include "clients/dir_client.hpp"
#include "base/failure.hpp"
#include "base/loop.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "session/session_setup.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view tor_rebuild_hint = "rebuild with cmake -DHYLDREX_TOR=ON once a Tor transport exists";


/// In strict mode, writes the two refusal lines and exits with status 3.
void forbid_if_strict(std::string_view what) {
    if (!strict_mode()) return;
    err("HYLDREX_STRICT is set: refusing the non-anonymous '" + std::string(what) +
        "' transport (fail-closed).\n"
        "Use the anonymous Tor path instead: tor-listen / tor-connect.\n");
    std::exit(3);
}

/// One peer of the listener, from handshake to the end of its chat.
net::awaitable<void> serve_peer(Profile& profile, tcp::socket& peer, const Identity& me, std::chrono::steady_clock::duration limit) {
    std::optional<SessionResult> session;
    std::optional<std::string> failure;
    try {
        session.emplace(co_await handshake_responder(peer, me, limit));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (!session) {
        err("handshake error: " + failure.value_or("") + "\n");
        co_return;
    }
    out(banner_lines(direct_via, session->peer_id, session->sas));
    try {
        const PinOutcome pin = check_contact(profile, key_fingerprint(session->peer_id), session->peer_id, session->root.view());
        out(pin_lines(pin));
        // A verified contact's changed key: this chat stops here, the next peer is served.
        if (pin.refused()) throw Failure{refused_text(pin)};
        co_await run_chat(profile, peer, std::move(session->ratchet), false, std::nullopt, pin.contact);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (failure) err("chat ended: " + *failure + "\n");
}

net::awaitable<void> listen_loop(Profile& profile, const std::string& address, const Identity& me) {
    tcp::acceptor acceptor = co_await listen_on(address);
    out("listening on " + address + " (direct TCP — fast, NOT anonymous); always-on, waiting for peers...\n");
    co_await serve_peers(profile, acceptor, me);
}

net::awaitable<void> connect_once(Profile& profile, const std::string& address, std::optional<std::string> first, const Identity& me,
                                  std::optional<IdentityPublic> expected) {
    tcp::socket sock = co_await dial(address);
    out("connected to " + display_safe(address) + "\n");
    SessionResult session = co_await handshake_initiator(sock, me);
    out(banner_lines(direct_via, session.peer_id, session.sas));
    require_expected_peer(session.peer_id, expected);
    const PinOutcome pin = check_contact(profile, address, session.peer_id, session.root.view());
    out(pin_lines(pin));
    // A verified contact's changed key: nothing is sent or recorded.
    if (pin.refused()) throw Failure{refused_text(pin)};
    co_await run_chat(profile, sock, std::move(session.ratchet), true, std::move(first), pin.contact);
}

}  // namespace

net::awaitable<void> serve_peers(Profile& profile, tcp::acceptor& acceptor, const Identity& me, std::chrono::steady_clock::duration limit) {
    auto ex = acceptor.get_executor();
    for (;;) {
        // Each peer's connection lives on a strand of its own: its handshake
        // deadline and its chat never touch the socket from two threads.
        tcp::socket peer = co_await acceptor.async_accept(net::make_strand(ex), net::use_awaitable);
        boost::system::error_code ec;
        const tcp::endpoint from = peer.remote_endpoint(ec);
        out("peer connected from " + (ec ? std::string{"unknown"} : endpoint_text(from)) + "\n");
        co_await net::co_spawn(peer.get_executor(), serve_peer(profile, peer, me, limit), net::use_awaitable);
        out("\n--- waiting for the next peer (Ctrl-C to stop) ---\n");
        peer.close(ec);
    }
}

void run_listener(Profile& profile, const std::string& address) {
    forbid_if_strict("listen");
    const Identity me = load_or_create_identity(profile);
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&] { return listen_loop(profile, address, me); });
}

void run_connector(Profile& profile, const std::string& address, const std::string& message, std::optional<IdentityPublic> expected) {
    forbid_if_strict("connect");
    // The dialled address becomes the contact's name: refuse one the book cannot hold
    // before anything is loaded or sent.
    check_contact_name(address);
    if (message.size() > max_text_bytes)
        throw Failure{"message too long: " + std::to_string(message.size()) + " bytes (one message holds at most " +
                      std::to_string(max_text_bytes) + ")"};
    std::optional<std::string> first;
    if (!message.empty()) first = message;
    const Identity me = load_or_create_identity(profile);
    out("your identity: " + identity_fingerprint(me) + "\n");
    run_blocking([&]() -> net::awaitable<void> {
        // One strand for the whole connection: dialling, handshake and chat.
        auto strand = net::make_strand(co_await net::this_coro::executor);
        co_await net::co_spawn(strand, connect_once(profile, address, first, me, expected), net::use_awaitable);
    });
}

void dir_dial(Profile& profile, const std::string& relay_addr, const std::string& contact) {
    const Resolution r = resolve(profile, relay_addr, contact);
    const Found* found = std::get_if<Found>(&r);
    if (found == nullptr) return print_unresolved(contact, r);
    const auto [onion, direct] = pick_addresses(found->record);
    if (onion) {
        out(quoted(contact) + " publishes a .onion, but this build has no Tor support (" +
            std::string(tor_rebuild_hint) + ").\n");
        if (!direct) return;
    }
    if (!direct) {
        out(quoted(contact) + " has no usable address in their record.\n");
        return;
    }
    // The resolution's event loop has ended; the connector builds its own.
    out("dialing " + quoted(contact) + " by identity over a direct connection → " + display_safe(*direct) + "\n");
    // Whoever answers there must hold the identity the record was signed by.
    run_connector(profile, *direct, "", found->identity);
}

}  // namespace hyldrex::demo
