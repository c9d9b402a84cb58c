// The local web server: routes, JSON answers, cross-site refusals, and the
// WebSocket that carries one chat between the page and a peer.
#include "gui.hpp"

#include <algorithm>
#include <cctype>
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

#include "chat_channel.hpp"
#include "dir_client.hpp"
#include "failure.hpp"
#include "invite_client.hpp"
#include "payload.hpp"
#include "profile.hpp"
#include "relay_client.hpp"
#include "rotate_client.hpp"
#include "session_setup.hpp"

extern char** environ;

namespace hyldrex::demo {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using WebSocket = websocket::stream<beast::tcp_stream>;

/// Request bodies are short texts (an invite is 2,688 characters).
constexpr std::size_t body_limit = 64 * 1024;
/// A request's header and body must arrive within this time.
constexpr std::chrono::seconds request_limit{60};
/// Largest message the page may send on the WebSocket: more than a chat frame holds.
constexpr std::size_t ws_message_limit = 128 * 1024;

constexpr std::string_view csp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'none'; base-uri 'none'; form-action 'none'";

/// The transport label the handshake prints for the page's chats.
constexpr std::string_view gui_via = " — direct (GUI)";
/// Where a bare "listen" from the page listens.
constexpr std::string_view default_ws_listen = "0.0.0.0:9000";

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

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

bool valid_utf8(std::string_view s) {
    // Decoding with replacement changes exactly the texts that are not valid UTF-8.
    return utf8_lossy(as_bytes(s)) == s;
}

// ---------------------------------------------------------------------------
// Responses

Response respond(const Request& req, http::status status, std::string body, std::string_view type) {
    Response res{status, req.version()};
    if (!type.empty()) res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response json_ok(const Request& req, std::string body) {
    return respond(req, http::status::ok, std::move(body), "application/json");
}

Response json_err(const Request& req, std::string_view msg, http::status status = http::status::bad_request) {
    return respond(req, status, "{\"error\":" + json_str(msg) + "}", "application/json");
}

// ---------------------------------------------------------------------------
// Who may ask

/// The Host values this server answers to: the bind address text, and the
/// bind host and loopback names with the bound port. Anything else is
/// another site's name pointed at this address.
struct Site {
    std::vector<std::string> hosts;  // lower case

    Site(const std::string& bind, uint16_t port) {
        const std::string p = std::to_string(port);
        std::string host = bind;
        if (const auto colon = bind.rfind(':'); colon != std::string::npos) host = bind.substr(0, colon);
        for (const std::string& h : {host, std::string{"localhost"}, std::string{"127.0.0.1"}, std::string{"[::1]"}})
            hosts.push_back(lower(h + ":" + p));
        hosts.push_back(lower(bind));
    }

    /// Nothing when the request may be served; otherwise the refusal's message.
    std::optional<std::string_view> refusal(const Request& req) const {
        const std::string host = lower(req[http::field::host]);
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return "unknown host";
        // The page's own origin is this server under the name the browser used.
        const auto origin = req.find(http::field::origin);
        if (origin != req.end() && lower(origin->value()) != "http://" + host) return "cross-origin request refused";
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------
// API handlers

Response index(const Request& req) {
    Response res = respond(req, http::status::ok, page(), "text/html; charset=utf-8");
    res.set("content-security-policy", csp);
    return res;
}

Response whoami(const Request& req) {
    const Identity me = load_or_create_identity();
    return json_ok(req, "{\"profile\":" + json_str(profile()) + ",\"identity\":" + json_str(identity_fingerprint(me)) + "}");
}

Response api_config(const Request& req) {
    return json_ok(req, "{\"relay\":" + json_str(default_relay_addr().value_or("")) + "}");
}

Response api_contacts(const Request& req) {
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
    return json_ok(req, body + "]}");
}

Response api_invite_create(const Request& req) {
    return json_ok(req, "{\"invite\":" + json_str(create_invite_hex()) + "}");
}

net::awaitable<Response> api_invite_request(const Request& req) {
    // Relay, invite and name, one a line; the name keeps any further lines.
    const std::string_view body = req.body();
    const auto first = body.find('\n');
    const auto second = first == std::string_view::npos ? first : body.find('\n', first + 1);
    if (second == std::string_view::npos) co_return json_err(req, "need relay, invite and name");
    const std::string relay{trim(body.substr(0, first))};
    const std::string invite{trim(body.substr(first + 1, second - first - 1))};
    const std::string name{trim(body.substr(second + 1))};
    std::optional<std::string> failure;
    try {
        const RequestSent sent = co_await request_async(relay, invite, name);
        co_return json_ok(req, "{\"peer\":" + json_str(sent.fingerprint) + ",\"sas\":" + json_str(sent.emoji) + "}");
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    co_return json_err(req, *failure);
}

/// The relay flows that take only a relay address as their body.
enum class RelayFlow { Accept, Rotate, RotateCheck };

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

net::awaitable<Response> api_relay_flow(const Request& req, RelayFlow flow) {
    const std::string relay{trim(req.body())};
    if (relay.empty()) co_return json_err(req, "need a relay address");
    // With no pending invites there is nothing to ask the relay.
    if (flow == RelayFlow::Accept && load_invite_secrets().empty()) co_return json_ok(req, "{\"accepted\":[]}");
    std::optional<std::string> failure;
    try {
        co_return json_ok(req, co_await run_relay_flow(flow, relay));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    co_return json_err(req, *failure);
}

// ---------------------------------------------------------------------------
// Routing

enum class Route {
    Index, Whoami, Config, Contacts, InviteCreate, InviteRequest, InviteAccept, Rotate, RotateCheck, WebSocket
};

struct RouteEntry {
    std::string_view path;
    std::optional<http::verb> method;  // nothing: any method
    Route route;
};

constexpr RouteEntry routes[] = {
    {"/", http::verb::get, Route::Index},
    {"/api/whoami", http::verb::get, Route::Whoami},
    {"/api/config", http::verb::get, Route::Config},
    {"/api/contacts", http::verb::get, Route::Contacts},
    {"/api/invite/create", http::verb::post, Route::InviteCreate},
    {"/api/invite/request", http::verb::post, Route::InviteRequest},
    {"/api/invite/accept", http::verb::post, Route::InviteAccept},
    {"/api/rotate", http::verb::post, Route::Rotate},
    {"/api/rotate/check", http::verb::post, Route::RotateCheck},
    {"/ws", std::nullopt, Route::WebSocket},
};

/// The route of a request, or the status that refuses it (404 or 405).
std::variant<Route, http::status> find_route(const Request& req) {
    for (const RouteEntry& r : routes) {
        if (req.target() != r.path) continue;
        if (r.method && req.method() != *r.method) return http::status::method_not_allowed;
        return r.route;
    }
    return http::status::not_found;
}

net::awaitable<Response> handle(const Request& req, Route route) {
    switch (route) {
    case Route::Index: co_return index(req);
    case Route::Whoami: co_return whoami(req);
    case Route::Config: co_return api_config(req);
    case Route::Contacts: co_return api_contacts(req);
    case Route::InviteCreate: co_return api_invite_create(req);
    case Route::InviteRequest: co_return co_await api_invite_request(req);
    case Route::InviteAccept: co_return co_await api_relay_flow(req, RelayFlow::Accept);
    case Route::Rotate: co_return co_await api_relay_flow(req, RelayFlow::Rotate);
    case Route::RotateCheck: co_return co_await api_relay_flow(req, RelayFlow::RotateCheck);
    case Route::WebSocket: break;
    }
    co_return json_err(req, "expected a WebSocket upgrade");
}

// ---------------------------------------------------------------------------
// The WebSocket chat

/// A status line for the page.
std::string sys(std::string_view text) { return "sys\n" + std::string(text); }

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
        if (!outgoing->push(beast::buffers_to_string(buf.data()))) break;
    }
    // Ends the chat (and so its connection) whatever it waits on.
    outgoing->close();
    boost::system::error_code ignored;
    stream.cancel(ignored);
    co_await chat_done->async_receive(net::as_tuple(net::use_awaitable));
    if (page_gone) beast::get_lowest_layer(ws).cancel();
    co_await writer_done->async_receive(net::as_tuple(net::use_awaitable));
}

/// A command from the page, as the table of commands reads it.
struct Command {
    enum class Kind { Connect, Listen, Dial, Tor } kind;
    std::string arg;
};

std::optional<Command> parse_command(std::string_view frame) {
    const std::string_view t = trim(frame);
    auto rest = [&](std::size_t n) { return std::string{trim(t.substr(n))}; };
    if (t.starts_with("connect ")) return Command{Command::Kind::Connect, rest(8)};
    if (t == "listen") return Command{Command::Kind::Listen, std::string{default_ws_listen}};
    if (t.starts_with("listen ")) return Command{Command::Kind::Listen, rest(7)};
    if (t.starts_with("dial ")) return Command{Command::Kind::Dial, rest(5)};
    if (t.starts_with("tor-connect ") || t == "tor-listen") return Command{Command::Kind::Tor, {}};
    return std::nullopt;
}

/// The outermost message of a failure, as the page shows it.
std::string message_of(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_text(ex);
    }
}

/// Resolves a dialled contact to a connect command; nothing (after telling the page) when it cannot.
net::awaitable<std::optional<Command>> resolve_dial(WebSocket& ws, const std::string& contact) {
    const std::string relay = default_relay_addr().value_or("");
    if (relay.empty()) {
        co_await send_text(ws, sys("set HYLDREX_RELAY to a relay address to dial by identity"));
        co_return std::nullopt;
    }
    co_await send_text(ws, sys("resolving '" + contact + "' by identity via the relay…"));
    std::optional<Resolution> res;
    std::exception_ptr failure;
    try {
        res = co_await resolve_async(relay, contact);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await send_text(ws, sys("resolve failed: " + message_of(failure)));
        co_return std::nullopt;
    }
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
    co_return Command{Command::Kind::Connect, *direct};
}

net::awaitable<void> ws_connect(WebSocket& ws, const std::string& address, const Identity& me) {
    co_await send_text(ws, sys("connecting to " + address + " …"));
    std::optional<tcp::socket> sock;
    std::exception_ptr failure;
    try {
        sock.emplace(co_await dial(address));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await send_text(ws, sys("connect failed: " + message_of(failure)));
        co_return;
    }
    std::optional<SessionResult> session;
    try {
        session.emplace(co_await handshake_initiator(*sock, gui_via, me));
        check_contact(address, session->peer_id, session->root.view());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await send_text(ws, sys("handshake failed: " + message_of(failure)));
        co_return;
    }
    co_await send_text(ws, sys("✓ connected; verified peer " + key_fingerprint(session->peer_id)));
    co_await bridge(ws, *sock, std::move(session->ratchet), true, address);
}

net::awaitable<void> ws_listen(WebSocket& ws, const std::string& address, const Identity& me) {
    co_await send_text(ws, sys("listening on " + address + " — share this address; waiting for a peer…"));
    std::optional<tcp::acceptor> acceptor;
    std::exception_ptr failure;
    try {
        acceptor.emplace(co_await listen_on(address));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await send_text(ws, sys("listen failed: " + message_of(failure)));
        co_return;
    }
    // Accepted onto this session's strand, where the page's socket lives too.
    auto [ec, sock] = co_await acceptor->async_accept(co_await net::this_coro::executor,
                                                       net::as_tuple(net::use_awaitable));
    acceptor->close();
    if (ec) {
        co_await send_text(ws, sys("accept failed: " + ec.message()));
        co_return;
    }
    std::optional<SessionResult> session;
    std::string name;
    try {
        session.emplace(co_await handshake_responder(sock, gui_via, me));
        name = key_fingerprint(session->peer_id);
        check_contact(name, session->peer_id, session->root.view());
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await send_text(ws, sys("handshake failed: " + message_of(failure)));
        co_return;
    }
    boost::system::error_code pe;
    const tcp::endpoint peer = sock.remote_endpoint(pe);
    // Built before the await: g++ 12 destroys a conditional's temporary twice inside co_await.
    const std::string from = pe ? std::string{"unknown"} : endpoint_text(peer);
    co_await send_text(ws, sys("✓ peer " + from + " connected; verified " + name));
    co_await bridge(ws, sock, std::move(session->ratchet), false, name);
}

/// One WebSocket: waits for the page's command, sets up the chat, bridges it.
net::awaitable<void> ws_session(WebSocket& ws) {
    const Identity me = load_or_create_identity();
    std::optional<Command> cmd;
    while (!cmd) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        if (ws.got_text()) cmd = parse_command(beast::buffers_to_string(buf.data()));
    }
    if (cmd->kind == Command::Kind::Dial) {
        cmd = co_await resolve_dial(ws, cmd->arg);
        if (!cmd) co_return;
    }
    switch (cmd->kind) {
    case Command::Kind::Tor:
        co_await send_text(ws, sys("this build has no Tor support (rebuild with cmake -DHYLDREX_TOR=ON; "
                                   "this source tree has no Tor transport yet)"));
        co_return;
    case Command::Kind::Connect: co_await ws_connect(ws, cmd->arg, me); co_return;
    case Command::Kind::Listen: co_await ws_listen(ws, cmd->arg, me); co_return;
    case Command::Kind::Dial: co_return;
    }
}

/// Takes over the connection of an upgrade request and runs the session on it.
net::awaitable<void> ws_upgrade(beast::tcp_stream stream, Request req) {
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

net::awaitable<void> http_session(tcp::socket socket, std::shared_ptr<const Site> site) {
    beast::tcp_stream stream{std::move(socket)};
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        stream.expires_after(request_limit);
        auto [ec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (ec == http::error::body_limit) {
            Request head{parser.get().method(), parser.get().target(), parser.get().version()};
            Response res = respond(head, http::status::payload_too_large, "", "");
            res.keep_alive(false);
            co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
            break;
        }
        if (ec) break;
        Request req = parser.release();

        std::optional<Response> res;
        const auto route = find_route(req);
        if (auto why = site->refusal(req)) {
            res = json_err(req, *why, http::status::forbidden);
        } else if (const auto* status = std::get_if<http::status>(&route)) {
            res = respond(req, *status, "", "");
        } else if (std::get<Route>(route) == Route::WebSocket && websocket::is_upgrade(req)) {
            co_await ws_upgrade(std::move(stream), std::move(req));
            co_return;
        } else if (!valid_utf8(req.body())) {
            res = json_err(req, "request body is not valid UTF-8");
        } else {
            // The relay flows may take long (proof of work): no deadline while they run.
            stream.expires_never();
            std::optional<std::string> failure;
            try {
                res = co_await handle(req, std::get<Route>(route));
            } catch (const std::exception& e) {
                // The profile could not be read: the page shows why.
                failure = error_text(e);
            }
            if (failure) res = json_err(req, *failure, http::status::internal_server_error);
        }
        stream.expires_after(request_limit);
        auto [wec, wn] = co_await http::async_write(stream, *res, net::as_tuple(net::use_awaitable));
        if (wec || !res->keep_alive()) break;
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

std::string json_str(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    return out + "\"";
}

net::awaitable<void> serve_gui(tcp::acceptor& acceptor, std::string bind) {
    auto site = std::make_shared<const Site>(bind, acceptor.local_endpoint().port());
    auto ex = acceptor.get_executor();
    for (;;) {
        // Each connection on a strand of its own: its HTTP exchanges, and a
        // chat's page socket, peer socket and queues, never run on two threads at once.
        tcp::socket sock = co_await acceptor.async_accept(net::make_strand(ex), net::use_awaitable);
        auto conn_ex = sock.get_executor();
        // A connection's failure ends that connection only.
        net::co_spawn(conn_ex, http_session(std::move(sock), site), [](std::exception_ptr) {});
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
