// The local web server: routes, JSON answers, cross-site refusals, and the
// WebSocket that carries one chat between the page and a peer.
#include "gui/gui.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <hyldrex/contacts.hpp>

#include "gui/chat_channel.hpp"
#include "gui/page_frames.hpp"
#include "profile/history.hpp"
#include "clients/dir_client.hpp"
#include "base/failure.hpp"
#include "gui/gui_routes.hpp"
#include "clients/invite_client.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"
#include "clients/rotate_client.hpp"
#include "session/session_setup.hpp"
#include "gui/ws_command.hpp"

extern char** environ;

namespace hyldrex::demo {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using WebSocket = websocket::stream<beast::tcp_stream>;

/// A request's header and body must arrive within this time.
constexpr std::chrono::seconds request_limit{60};
/// Largest message the page may send on the WebSocket: more than a chat frame holds.
constexpr std::size_t ws_message_limit = 128 * 1024;

#ifdef HYLDREX_WEB_PAGE
constexpr unsigned char embedded_page[] = {
#include "web_page.inc"
};
const std::string& page() {
    static const std::string p(std::begin(embedded_page), std::end(embedded_page));
    return p;
}
#else
const std::string& page() {
    // This build was configured without demo/web/index.html.
    static const std::string p =
        "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>hyldrex</title></head>\n"
        "<body><p>hyldrex: this build carries no page.</p></body></html>\n";
    return p;
}
#endif

// ---------------------------------------------------------------------------
// What the routes do with the profile

std::string whoami() {
    const Identity me = load_or_create_identity();
    return "{\"profile\":" + json_str(profile()) + ",\"identity\":" + json_str(identity_fingerprint(me)) + "}";
}

std::string api_config() { return "{\"relay\":" + json_str(default_relay_addr().value_or("")) + "}"; }

std::string api_contacts() {
    const Contacts book = load_contacts();
    std::string body = "{\"contacts\":[";
    bool first = true;
    for (const ContactView& c : book.entries()) {
        if (!first) body += ",";
        first = false;
        body += "{\"name\":" + json_str(c.name) + ",\"fp\":" + json_str(key_fingerprint(c.pubkey)) +
                ",\"verified\":" + (c.verified ? "true" : "false") +
                ",\"ready\":" + (book.root(std::string{c.name}) ? "true" : "false") + "}";
    }
    return body + "]}";
}

std::string api_invite_create() { return "{\"invite\":" + json_str(create_invite_hex()) + "}"; }

net::awaitable<std::string> api_invite_request(std::string relay, std::string invite, std::string name) {
    const RequestSent sent = co_await request_async(relay, invite, name);
    co_return "{\"peer\":" + json_str(sent.fingerprint) + ",\"sas\":" + json_str(sent.emoji) + "}";
}

net::awaitable<std::string> run_relay_flow(RelayFlow flow, std::string relay) {
    std::string body;
    switch (flow) {
    case RelayFlow::Accept: {
        const std::vector<AcceptedRequest> accepted = co_await accept_async(relay);
        body = "{\"accepted\":[";
        bool first = true;
        for (const AcceptedRequest& a : accepted) {
            if (!first) body += ",";
            first = false;
            body += "{\"name\":" + json_str(a.name) + ",\"sas\":" + json_str(a.emoji) + "}";
        }
        co_return body + "]}";
    }
    case RelayFlow::Rotate: {
        const Rotated r = co_await rotate_async(relay);
        co_return "{\"new\":" + json_str(r.fingerprint) + ",\"notified\":" + std::to_string(r.notified) + "}";
    }
    case RelayFlow::RotateCheck: {
        const std::vector<RePinned> applied = co_await rotate_check_async(relay);
        body = "{\"applied\":[";
        bool first = true;
        for (const RePinned& p : applied) {
            if (!first) body += ",";
            first = false;
            body += "{\"name\":" + json_str(p.name) + ",\"new\":" + json_str(p.fingerprint) + "}";
        }
        co_return body + "]}";
    }
    }
    co_return body;
}

/// The routes' handlers on the profile of this process.
RouteHandlers profile_handlers() {
    RouteHandlers h;
    h.page = [] { return page(); };
    h.whoami = whoami;
    h.config = api_config;
    h.contacts = api_contacts;
    h.verify = [](const std::string& name) {
        return update_contacts([&](Contacts& book) { return book.mark_verified(name); });
    };
    h.accept_key = accept_new_key;
    h.invite_create = api_invite_create;
    h.invite_request = api_invite_request;
    h.invites_pending = [] { return !load_invite_secrets().empty(); };
    h.relay_flow = run_relay_flow;
    return h;
}

// ---------------------------------------------------------------------------
// The WebSocket chat

/// A status line for the page.
std::string sys(std::string_view text) { return sys_frame(text); }

/// Sends one text frame; a page that is gone is not an error here.
net::awaitable<void> send_text(WebSocket& ws, std::string text) {
    co_await ws.async_write(net::buffer(text), net::as_tuple(net::use_awaitable));
}

/// Hands every value of `incoming` to the page until it closes or a send fails.
net::awaitable<void> page_writer(WebSocket& ws, std::shared_ptr<TextQueue> incoming) {
    while (auto v = co_await incoming->pop()) {
        auto [ec, n] = co_await ws.async_write(net::buffer(*v), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
}

using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;

/// Runs the chat session between the page and the peer until one side ends.
net::awaitable<void> bridge(WebSocket& ws, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                            std::string contact) {
    auto ex = co_await net::this_coro::executor;
    auto incoming = std::make_shared<TextQueue>(ex);
    auto outgoing = std::make_shared<TextQueue>(ex);
    auto chat_done = std::make_shared<Done>(ex, 1);
    auto writer_done = std::make_shared<Done>(ex, 1);
    net::co_spawn(ex, run_channel_chat(stream, std::move(ratchet), is_initiator, contact, incoming, outgoing),
                  [chat_done](std::exception_ptr) { chat_done->try_send(boost::system::error_code{}); });
    net::co_spawn(ex, page_writer(ws, incoming),
                  [writer_done](std::exception_ptr) { writer_done->try_send(boost::system::error_code{}); });

    bool page_gone = false;
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec) {
            page_gone = true;
            break;
        }
        if (!ws.got_text()) continue;
        // While the chat has not taken what came before, this waits and the
        // page's socket is not read: the page's sends slow down, nothing piles up.
        if (!co_await outgoing->push(beast::buffers_to_string(buf.data()))) break;
    }
    // Ends the chat (and so its connection) whatever it waits on, a full
    // queue to the page included.
    outgoing->close();
    if (page_gone) incoming->close();
    boost::system::error_code ignored;
    stream.cancel(ignored);
    co_await chat_done->async_receive(net::as_tuple(net::use_awaitable));
    if (page_gone) beast::get_lowest_layer(ws).cancel();
    co_await writer_done->async_receive(net::as_tuple(net::use_awaitable));
    if (!page_gone) co_await send_text(ws, end_frame("chat ended"));
}

/// Awaits `step`. When it fails, tells the page "WHAT failed: MESSAGE" and
/// gives nothing: a catch block cannot co_await, so the message is taken
/// there and sent after it.
template <typename T>
net::awaitable<std::optional<T>> step_or_report(WebSocket& ws, std::string what, net::awaitable<T> step) {
    std::string failure;
    try {
        co_return co_await std::move(step);
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    co_await send_text(ws, sys(what + " failed: " + failure));
    co_return std::nullopt;
}

/// Where a dialled contact is, and the key that signed its record: whoever
/// answers there must hold it.
struct DialTarget {
    std::string address;
    IdentityPublic identity{};
};

net::awaitable<std::optional<DialTarget>> resolve_dial(WebSocket& ws, const std::string& contact) {
    const std::string relay = default_relay_addr().value_or("");
    if (relay.empty()) {
        co_await send_text(ws, sys("set HYLDREX_RELAY to a relay address to dial by identity"));
        co_return std::nullopt;
    }
    co_await send_text(ws, sys("resolving '" + contact + "' by identity via the relay…"));
    const std::optional<Resolution> res = co_await step_or_report(ws, "resolve", resolve_async(relay, contact));
    if (!res) co_return std::nullopt;
    const Found* found = std::get_if<Found>(&*res);
    if (!found) {
        co_await send_text(ws, sys("could not resolve '" + contact +
                                   "' (unknown contact, no pairwise root, or no record)"));
        co_return std::nullopt;
    }
    // Only a direct address serves this build; an onion one gives nothing to run.
    const auto [onion, direct] = pick_addresses(found->record);
    if (!direct) {
        co_await send_text(ws, sys("resolved '" + contact + "', but no usable address for this build"));
        co_return std::nullopt;
    }
    co_await send_text(ws, sys("resolved '" + contact + "' → connect " + *direct));
    co_return DialTarget{*direct, found->identity};
}

/// After the handshake: tells the page what trust on first use found and the
/// safety emoji. Gives the contact to chat as, or nothing when the chat must
/// not go on: a changed key is never bridged (the page blocks until the
/// person accepts the new key or leaves), so nothing is sent or recorded.
net::awaitable<std::optional<std::string>> report_pin(WebSocket& ws, const PinOutcome& pin, const std::string& sas) {
    std::size_t history = 0;
    if (pin.state != PinState::Changed) history = shared_history(history_file(pin.contact))->log().len();
    co_await send_text(ws, pin_frame(pin, history));
    co_await send_text(ws, sas_frame(sas));
    if (pin.state != PinState::Changed) co_return pin.contact;
    co_await send_text(ws, sys("identity for '" + pin.contact + "' has CHANGED since you pinned it: previously " +
                               pin.previous.value_or("") + ", now " + pin.fingerprint +
                               ". Chat stopped: nothing was sent or recorded."));
    co_await send_text(ws, end_frame(pin.refused() ? "the key of a verified contact changed"
                                                   : "the contact's key changed"));
    co_return std::nullopt;
}

net::awaitable<void> ws_connect(WebSocket& ws, const std::string& address, const Identity& me,
                                std::optional<IdentityPublic> expected) {
    co_await send_text(ws, sys("connecting to " + address + " …"));
    std::optional<tcp::socket> sock = co_await step_or_report(ws, "connect", dial(address));
    if (!sock) co_return;
    auto handshake = [&]() -> net::awaitable<std::pair<SessionResult, PinOutcome>> {
        SessionResult s = co_await handshake_initiator(*sock, me);
        // A dialled contact's record names its key: anyone else is refused before anything is pinned.
        require_expected_peer(s.peer_id, expected);
        PinOutcome pin = check_contact(address, s.peer_id, s.root.view());
        co_return std::pair{std::move(s), std::move(pin)};
    };
    auto session = co_await step_or_report(ws, "handshake", handshake());
    if (!session) co_return;
    const std::optional<std::string> contact = co_await report_pin(ws, session->second, session->first.sas);
    if (!contact) co_return;
    co_await send_text(ws, sys("✓ connected; verified peer " + key_fingerprint(session->first.peer_id)));
    co_await bridge(ws, *sock, std::move(session->first.ratchet), true, *contact);
}

net::awaitable<void> ws_listen(WebSocket& ws, const std::string& address, const Identity& me) {
    co_await send_text(ws, sys("listening on " + address + " — share this address; waiting for a peer…"));
    std::optional<tcp::acceptor> acceptor = co_await step_or_report(ws, "listen", listen_on(address));
    if (!acceptor) co_return;
    // Accepted onto this session's strand, where the page's socket lives too.
    auto [ec, sock] = co_await acceptor->async_accept(co_await net::this_coro::executor,
                                                       net::as_tuple(net::use_awaitable));
    acceptor->close();
    if (ec) {
        co_await send_text(ws, sys("accept failed: " + ec.message()));
        co_return;
    }
    auto handshake = [&]() -> net::awaitable<std::pair<SessionResult, PinOutcome>> {
        SessionResult s = co_await handshake_responder(sock, me);
        PinOutcome pin = check_contact(key_fingerprint(s.peer_id), s.peer_id, s.root.view());
        co_return std::pair{std::move(s), std::move(pin)};
    };
    auto session = co_await step_or_report(ws, "handshake", handshake());
    if (!session) co_return;
    const std::optional<std::string> contact = co_await report_pin(ws, session->second, session->first.sas);
    if (!contact) co_return;
    const std::string name = key_fingerprint(session->first.peer_id);
    boost::system::error_code pe;
    const tcp::endpoint peer = sock.remote_endpoint(pe);
    // Built before the await: g++ 12 destroys a conditional's temporary twice inside co_await.
    const std::string from = pe ? std::string{"unknown"} : endpoint_text(peer);
    co_await send_text(ws, sys("✓ peer " + from + " connected; verified " + name));
    co_await bridge(ws, sock, std::move(session->first.ratchet), false, *contact);
}

/// One WebSocket: waits for the page's command, sets up the chat, bridges it.
net::awaitable<void> ws_session(WebSocket& ws) {
    const Identity me = load_or_create_identity();
    std::optional<WsCommand> cmd;
    while (!cmd) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        if (ws.got_text()) cmd = parse_ws_command(beast::buffers_to_string(buf.data()));
    }
    switch (cmd->kind) {
    case WsCommand::Kind::Tor:
        co_await send_text(ws, sys(no_tor_text));
        co_return;
    case WsCommand::Kind::Dial:
        if (std::optional<DialTarget> target = co_await resolve_dial(ws, cmd->arg))
            co_await ws_connect(ws, target->address, me, target->identity);
        co_return;
    case WsCommand::Kind::Connect: co_await ws_connect(ws, cmd->arg, me, std::nullopt); co_return;
    case WsCommand::Kind::Listen: co_await ws_listen(ws, cmd->arg, me); co_return;
    }
}

/// Takes over the connection of an upgrade request and runs the session on it.
net::awaitable<void> ws_upgrade(beast::tcp_stream stream, HttpRequest req) {
    WebSocket ws{std::move(stream)};
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(ws_message_limit);
    ws.text(true);
    auto [ec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await ws_session(ws);
}

// ---------------------------------------------------------------------------
// HTTP

net::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<const Site> site,
                                  std::shared_ptr<const RouteHandlers> handlers) {
    beast::tcp_stream stream{std::move(socket)};
    beast::flat_buffer buffer;
    for (;;) {
        HttpRequestParser parser;
        limit_request(parser);
        stream.expires_after(request_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (ec == http::error::body_limit) {
            const HttpResponse res = too_large(parser.get());
            co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
            break;
        }
        if (ec) break;
        HttpRequest req = parser.release();

        auto screened = screen(*site, req);
        if (std::holds_alternative<Route>(screened) && std::get<Route>(screened) == Route::WebSocket) {
            co_await ws_upgrade(std::move(stream), std::move(req));
            co_return;
        }
        if (const Route* route = std::get_if<Route>(&screened)) {
            // The relay flows may take long (proof of work): no deadline while they run.
            stream.expires_never();
            screened = co_await answer(req, *route, *handlers);
        }
        const HttpResponse& res = std::get<HttpResponse>(screened);
        stream.expires_after(request_limit);
        auto [wec, wn] = co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
        if (wec || !res.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

/// Starts the program that opens `url` in the user's browser, without a shell
/// and without waiting; a failure to start it is ignored.
void open_browser(const std::string& url) {
    if (std::getenv(no_browser_env) != nullptr) return;
    std::string prog = "xdg-open";
    std::string arg = url;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    // Reaped in the background so that it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace

net::awaitable<void> serve_gui(tcp::acceptor& acceptor, std::string bind) {
    auto site = std::make_shared<const Site>(bind, acceptor.local_endpoint().port());
    auto handlers = std::make_shared<const RouteHandlers>(profile_handlers());
    auto ex = acceptor.get_executor();
    for (;;) {
        // Each connection on a strand of its own: its HTTP exchanges, and a
        // chat's page socket, peer socket and queues, never run on two threads at once.
        tcp::socket sock = co_await acceptor.async_accept(net::make_strand(ex), net::use_awaitable);
        auto conn_ex = sock.get_executor();
        // A connection's failure ends that connection only.
        net::co_spawn(conn_ex, http_session(std::move(sock), site, handlers), [](std::exception_ptr) {});
    }
}

void run_gui(const std::string& bind) {
    run_blocking([&]() -> net::awaitable<void> {
        tcp::acceptor acceptor = co_await listen_on(bind);
        const std::string url = "http://" + bind;
        out("\n  hyldrex GUI ready — opening your browser:\n      " + url +
            "\n  (keep this window open while you use it; close it to quit)\n\n");
        open_browser(url);
        std::optional<std::string> failure;
        try {
            co_await serve_gui(acceptor, bind);
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
        if (failure) throw caused("web server", *failure);
    });
}

}  // namespace hyldrex::demo
