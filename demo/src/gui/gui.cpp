// The local web server: routes, JSON answers, cross-site refusals, and the
// WebSocket that carries one chat between the page and a peer.
#include "gui/gui.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <hyldrex/contacts.hpp>

#include "gui/chat_channel.hpp"
#include "gui/chat_files.hpp"
#include "gui/file_routes.hpp"
#include "gui/page_frames.hpp"
#include "profile/history.hpp"
#include "clients/dir_client.hpp"
#include "base/address.hpp"
#include "base/failure.hpp"
#include "base/strict.hpp"
#include "gui/gui_routes.hpp"
#include "clients/invite_client.hpp"
#include "session/payload.hpp"
#include "profile/invite_ledger.hpp"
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

std::string whoami(Profile& profile) {
    const Identity me = load_or_create_identity(profile);
    return "{\"profile\":" + json_str(profile.name()) + ",\"identity\":" + json_str(identity_fingerprint(me)) + "}";
}

/// What the person chose on the settings view: kept for the server's life and
/// in a file beside the profile, where it wins over the environment at the
/// next start.
class GuiSettings {
public:
    explicit GuiSettings(const Profile& profile) : file_{profile.data_file("gui-settings")} {
        relay_ = default_relay_addr().value_or("");
        if (auto saved = read_profile_file(file_)) {
            const std::string text(saved->begin(), saved->end());
            std::size_t at = 0;
            while (at < text.size()) {
                const auto nl = text.find('\n', at);
                const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (line.starts_with("relay=")) relay_ = line.substr(6);
                at = nl == std::string::npos ? text.size() : nl + 1;
            }
        }
    }
    std::string relay() const {
        std::lock_guard lock{mu_};
        return relay_;
    }
    void set(const std::string& name, const std::string& value) {
        if (name != "relay") throw Failure{"no setting named '" + name + "'"};
        if (!value.empty() && !parse_socket_address(value))
            throw Failure{"'" + value + "' is not an address: write host:port, for example 127.0.0.1:7777"};
        std::lock_guard lock{mu_};
        relay_ = value;
        const std::string text = "relay=" + relay_ + "\n";
        write_profile_file(file_, as_bytes(text));
    }
    std::string config() const {
        return "{\"relay\":" + json_str(relay()) + ",\"strict\":" + (strict_mode() ? "true" : "false") +
               ",\"max_text\":" + std::to_string(max_text_bytes) + "}";
    }

private:
    const std::string file_;
    mutable std::mutex mu_;
    std::string relay_;
};

std::string api_contacts(Profile& profile) {
    const Contacts book = load_contacts(profile);
    // Contacts made from a request whose accept has not been seen yet.
    std::vector<std::string> waiting;
    for (const SentRequest& s : load_invite_ledger(profile).sent) waiting.push_back(s.name);
    std::string body = "{\"contacts\":[";
    bool first = true;
    for (const ContactView& c : book.entries()) {
        if (!first) body += ",";
        first = false;
        body += "{\"name\":" + json_str(c.name) + ",\"fp\":" + json_str(key_fingerprint(c.pubkey)) +
                ",\"verified\":" + (c.verified ? "true" : "false") +
                ",\"ready\":" + (book.root(std::string{c.name}) ? "true" : "false") +
                ",\"waiting\":" + (std::find(waiting.begin(), waiting.end(), c.name) != waiting.end() ? "true" : "false") +
                "}";
    }
    return body + "]}";
}

std::string api_invite_create(Profile& profile) { return "{\"invite\":" + json_str(create_invite_hex(profile)) + "}"; }

net::awaitable<std::string> api_invite_request(Profile& profile, std::string relay, std::string invite, std::string name,
                                               std::string offered) {
    // The invite's own faults are thrown as they are; a relay that does not
    // take the request is said in plain words, with what to do about it.
    const PreparedRequest prepared = prepare_request(profile, invite, std::move(name));
    std::optional<std::string> failure;
    try {
        const RequestSent sent = co_await send_request(profile, relay, prepared, std::move(offered));
        co_return "{\"peer\":" + json_str(sent.fingerprint) + ",\"sas\":" + json_str(sent.emoji) + "}";
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    throw Failure{"the relay at " + relay + " did not take the request (" + *failure +
                  "), so nothing was sent and no contact was added. Try again once the relay is reachable."};
}

/// Lists `items` as a JSON array, each written by `one`.
template <typename T, typename F>
std::string json_array(const std::vector<T>& items, F one) {
    std::string body = "[";
    for (std::size_t i = 0; i < items.size(); ++i) body += (i ? "," : "") + one(items[i]);
    return body + "]";
}

net::awaitable<std::string> run_relay_flow(Profile& profile, RelayFlow flow, std::string relay) {
    switch (flow) {
    case RelayFlow::Accept: {
        const AcceptRun run = co_await accept_async(profile, relay);
        const std::vector<AcceptSeen> seen = co_await accepts_seen_async(profile, relay);
        co_return "{\"accepted\":" + json_array(run.accepted, [](const AcceptedRequest& a) {
            return "{\"name\":" + json_str(a.name) + ",\"sas\":" + json_str(a.emoji) +
                   ",\"offered\":" + json_str(a.offered_name) + "}";
        }) + ",\"refused\":" + json_array(run.refused, [](const std::string& fp) { return json_str(fp); }) +
                  ",\"seen\":" + json_array(seen, [](const AcceptSeen& a) { return "{\"name\":" + json_str(a.name) + "}"; }) +
                  "}";
    }
    case RelayFlow::Rotate: {
        const Rotated r = co_await rotate_async(profile, relay);
        co_return "{\"new\":" + json_str(r.fingerprint) + ",\"notified\":" + std::to_string(r.notified) + "}";
    }
    case RelayFlow::RotateCheck: {
        const std::vector<RePinned> applied = co_await rotate_check_async(profile, relay);
        co_return "{\"applied\":" + json_array(applied, [](const RePinned& p) {
            return "{\"name\":" + json_str(p.name) + ",\"new\":" + json_str(p.fingerprint) + "}";
        }) + "}";
    }
    }
    co_return std::string{};
}

/// Gives a contact another name: its key, verified flag and root move to the
/// new name, and so does its conversation log.
void rename_contact(Profile& profile, const std::string& from, const std::string& to) {
    check_contact_name(to);
    if (from == to) return;
    update_contacts(profile, [&](Contacts& book) {
        const std::optional<IdentityPublic> key = book.get(from);
        if (!key) throw Failure{"no pinned contact named '" + from + "'"};
        if (book.get(to)) throw Failure{"there is already a contact named '" + to + "'"};
        const bool verified = book.is_verified(from);
        const std::optional<PairwiseRoot> root = book.root(from);
        book.remove(from);
        book.verify_or_pin(to, *key);
        if (root) book.establish_root(to, *root);
        if (verified) book.mark_verified(to);
        std::error_code ec;
        if (std::filesystem::exists(profile.history_file(from), ec) && !std::filesystem::exists(profile.history_file(to), ec))
            std::filesystem::rename(profile.history_file(from), profile.history_file(to), ec);
        return true;
    });
}

/// The routes' handlers on the profile of this process.
RouteHandlers profile_handlers(Profile& profile, std::shared_ptr<GuiSettings> settings) {
    RouteHandlers h;
    h.page = [] { return page(); };
    h.whoami = [&profile] { return whoami(profile); };
    h.config = [settings] { return settings->config(); };
    h.set = [settings](const std::string& name, const std::string& value) {
        settings->set(name, value);
        return settings->config();
    };
    h.contacts = [&profile] { return api_contacts(profile); };
    h.verify = [&profile](const std::string& name) {
        return update_contacts(profile, [&](Contacts& book) { return book.mark_verified(name); });
    };
    h.invite_create = [&profile] { return api_invite_create(profile); };
    h.invite_request = [&profile](std::string relay, std::string invite, std::string name, std::string offered) {
        return api_invite_request(profile, std::move(relay), std::move(invite), std::move(name), std::move(offered));
    };
    h.rename = [&profile](const std::string& from, const std::string& to) { rename_contact(profile, from, to); };
    h.invites_pending = [&profile] {
        return !load_invite_secrets(profile).empty() || !load_invite_ledger(profile).sent.empty();
    };
    // One accept run at a time per server: a poll that finds one under way
    // answers with nothing new rather than answering the same requests twice.
    auto accepting = std::make_shared<std::atomic<bool>>(false);
    h.relay_flow = [&profile, accepting](RelayFlow flow, std::string relay) -> net::awaitable<std::string> {
        if (flow != RelayFlow::Accept) co_return co_await run_relay_flow(profile, flow, std::move(relay));
        if (accepting->exchange(true)) co_return "{\"accepted\":[],\"refused\":[],\"seen\":[]}";
        std::exception_ptr failure;
        std::string body;
        try {
            body = co_await run_relay_flow(profile, flow, std::move(relay));
        } catch (...) {
            failure = std::current_exception();
        }
        accepting->store(false);
        if (failure) std::rethrow_exception(failure);
        co_return body;
    };
    h.accept_key = [&profile](const std::string& name) { return accept_new_key(profile, name); };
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
net::awaitable<void> bridge(Profile& profile, WebSocket& ws, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                            std::string contact, std::shared_ptr<const ChatFiles> files) {
    auto ex = co_await net::this_coro::executor;
    auto incoming = std::make_shared<TextQueue>(ex);
    auto outgoing = std::make_shared<TextQueue>(ex);
    auto chat_done = std::make_shared<Done>(ex, 1);
    auto writer_done = std::make_shared<Done>(ex, 1);
    net::co_spawn(ex, run_channel_chat(profile, stream, std::move(ratchet), is_initiator, contact, incoming, outgoing, files),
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
        if (!ws.got_text()) {
            // Binary messages carry the page's file commands.
            const std::optional<std::string> command =
                files ? page_file_command(beast::buffers_to_string(buf.data()), *files->uploads) : std::nullopt;
            if (command && !co_await outgoing->push(*command)) break;
            continue;
        }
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

net::awaitable<std::optional<DialTarget>> resolve_dial(Profile& profile, WebSocket& ws, const std::string& contact,
                                                       const std::string& relay) {
    if (relay.empty()) {
        co_await send_text(ws, sys("set HYLDREX_RELAY to a relay address to dial by identity"));
        co_return std::nullopt;
    }
    co_await send_text(ws, sys("resolving '" + contact + "' by identity via the relay…"));
    const std::optional<Resolution> res = co_await step_or_report(ws, "resolve", resolve_async(profile, relay, contact));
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
net::awaitable<std::optional<std::string>> report_pin(Profile& profile, WebSocket& ws, const PinOutcome& pin,
                                                      const std::string& sas) {
    std::size_t history = 0;
    if (pin.state != PinState::Changed) history = profile.history(pin.contact)->log().len();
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

net::awaitable<void> ws_connect(Profile& profile, WebSocket& ws, const std::string& address, const Identity& me,
                                std::optional<IdentityPublic> expected, std::shared_ptr<const ChatFiles> files) {
    co_await send_text(ws, sys("connecting to " + address + " …"));
    std::optional<tcp::socket> sock = co_await step_or_report(ws, "connect", dial(address));
    if (!sock) co_return;
    auto handshake = [&]() -> net::awaitable<std::pair<SessionResult, PinOutcome>> {
        SessionResult s = co_await handshake_initiator(*sock, me);
        // A dialled contact's record names its key: anyone else is refused before anything is pinned.
        require_expected_peer(s.peer_id, expected);
        PinOutcome pin = check_contact(profile, address, s.peer_id, s.root.view());
        co_return std::pair{std::move(s), std::move(pin)};
    };
    auto session = co_await step_or_report(ws, "handshake", handshake());
    if (!session) co_return;
    const std::optional<std::string> contact = co_await report_pin(profile, ws, session->second, session->first.sas);
    if (!contact) co_return;
    co_await send_text(ws, sys("✓ connected; verified peer " + key_fingerprint(session->first.peer_id)));
    co_await bridge(profile, ws, *sock, std::move(session->first.ratchet), true, *contact, std::move(files));
}

net::awaitable<void> ws_listen(Profile& profile, WebSocket& ws, const std::string& address, const Identity& me,
                               std::shared_ptr<const ChatFiles> files) {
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
        PinOutcome pin = check_contact(profile, key_fingerprint(s.peer_id), s.peer_id, s.root.view());
        co_return std::pair{std::move(s), std::move(pin)};
    };
    auto session = co_await step_or_report(ws, "handshake", handshake());
    if (!session) co_return;
    const std::optional<std::string> contact = co_await report_pin(profile, ws, session->second, session->first.sas);
    if (!contact) co_return;
    const std::string name = key_fingerprint(session->first.peer_id);
    boost::system::error_code pe;
    const tcp::endpoint peer = sock.remote_endpoint(pe);
    // Built before the await: g++ 12 destroys a conditional's temporary twice inside co_await.
    const std::string from = pe ? std::string{"unknown"} : endpoint_text(peer);
    co_await send_text(ws, sys("✓ peer " + from + " connected; verified " + name));
    co_await bridge(profile, ws, sock, std::move(session->first.ratchet), false, *contact, std::move(files));
}

/// One WebSocket: waits for the page's command, sets up the chat, bridges it.
net::awaitable<void> ws_session(Profile& profile, WebSocket& ws, const GuiSettings& settings,
                                std::shared_ptr<const ChatFiles> files) {
    const Identity me = load_or_create_identity(profile);
    std::optional<WsCommand> cmd;
    while (!cmd) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        if (ws.got_text()) cmd = parse_ws_command(beast::buffers_to_string(buf.data()));
    }
    if (cmd->kind != WsCommand::Kind::Tor && strict_mode()) {
        co_await send_text(ws, sys(strict_refusal_text));
        co_return;
    }
    switch (cmd->kind) {
    case WsCommand::Kind::Tor:
        co_await send_text(ws, sys(no_tor_text));
        co_return;
    case WsCommand::Kind::Dial:
        if (std::optional<DialTarget> target = co_await resolve_dial(profile, ws, cmd->arg, settings.relay()))
            co_await ws_connect(profile, ws, target->address, me, target->identity, files);
        co_return;
    case WsCommand::Kind::Connect: co_await ws_connect(profile, ws, cmd->arg, me, std::nullopt, files); co_return;
    case WsCommand::Kind::Listen: co_await ws_listen(profile, ws, cmd->arg, me, files); co_return;
    }
}

/// Takes over the connection of an upgrade request and runs the session on it.
net::awaitable<void> ws_upgrade(Profile& profile, beast::tcp_stream stream, HttpRequest req, std::shared_ptr<GuiSettings> settings,
                                std::shared_ptr<const ChatFiles> files) {
    WebSocket ws{std::move(stream)};
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(ws_message_limit);
    ws.text(true);
    auto [ec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await ws_session(profile, ws, *settings, std::move(files));
}

// ---------------------------------------------------------------------------
// HTTP

net::awaitable<void> http_session(Profile& profile, tcp::socket socket, std::shared_ptr<const Site> site,
                                  std::shared_ptr<const Access> access, std::shared_ptr<const RouteHandlers> handlers,
                                  std::shared_ptr<GuiSettings> settings, std::shared_ptr<const ChatFiles> files) {
    beast::tcp_stream stream{std::move(socket)};
    beast::flat_buffer buffer;
    for (;;) {
        // The header first: an upload's body is streamed to disk, not held.
        HttpHeadParser head;
        head.header_limit(header_limit);
        head.body_limit(boost::none);  // bounded below, by route
        stream.expires_after(request_limit);
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, head, net::as_tuple(net::use_awaitable));
        if (hec) break;
        if (std::optional<bool> keep = co_await serve_file_route(stream, buffer, head, *site, *access, *files)) {
            if (!*keep) break;
            continue;
        }
        HttpRequestParser parser{std::move(head)};
        limit_request(parser);
        // The length was read with the header, before this limit was set.
        const bool too_long = parser.content_length().value_or(0) > body_limit;
        stream.expires_after(request_limit);
        boost::system::error_code ec = http::error::body_limit;
        if (!too_long) {
            auto [rec, n] = co_await http::async_read(stream, buffer, parser, net::as_tuple(net::use_awaitable));
            ec = rec;
        }
        if (ec == http::error::body_limit) {
            const HttpResponse res = too_large(parser.get());
            co_await http::async_write(stream, res, net::as_tuple(net::use_awaitable));
            break;
        }
        if (ec) break;
        HttpRequest req = parser.release();

        auto screened = screen(*site, *access, req);
        if (std::holds_alternative<Route>(screened) && std::get<Route>(screened) == Route::WebSocket) {
            co_await ws_upgrade(profile, std::move(stream), std::move(req), settings, files);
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
/// and without waiting; whether it could be started.
bool open_browser(const std::string& url) {
    std::string prog = "xdg-open";
    std::string arg = url;
    char* argv[] = {prog.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // Reaped in the background so that it leaves no zombie behind.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    return true;
}

/// A pause after a failed accept: the cause (no file descriptor left, say)
/// usually lasts a moment, and retrying at once would only spin.
constexpr std::chrono::milliseconds accept_retry_pause{200};

}  // namespace

net::awaitable<void> serve_gui(Profile& profile, tcp::acceptor& acceptor, std::string bind, const Access& access) {
    auto site = std::make_shared<const Site>(bind, acceptor.local_endpoint().port());
    auto admitted = std::make_shared<const Access>(access);
    auto settings = std::make_shared<GuiSettings>(profile);
    auto handlers = std::make_shared<const RouteHandlers>(profile_handlers(profile, settings));
    auto files = std::make_shared<ChatFiles>(ChatFiles{std::make_shared<Uploads>(profile),
                                                        std::make_shared<Downloads>(profile.downloads_folder())});
    if (!files->downloads->error().empty())
        err("gui: received files cannot be kept: " + files->downloads->error() + "\n");
    auto ex = acceptor.get_executor();
    net::steady_timer pause{ex};
    while (acceptor.is_open()) {
        // Each connection on a strand of its own: its HTTP exchanges, and a
        // chat's page socket, peer socket and queues, never run on two threads at once.
        auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ex), net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            err("gui: accepting a connection failed: " + ec.message() + " (still serving)\n");
            pause.expires_after(accept_retry_pause);
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        auto conn_ex = sock.get_executor();
        // A connection's failure ends that connection only.
        net::co_spawn(conn_ex, http_session(profile, std::move(sock), site, admitted, handlers, settings, files),
                      [](std::exception_ptr) {});
    }
}

void run_gui(Profile& profile, const std::string& bind) {
    run_blocking([&]() -> net::awaitable<void> {
        tcp::acceptor acceptor = co_await listen_on(bind);
        const Access access = Access::random(acceptor.local_endpoint().port());
        const std::string url = "http://" + bind + access.entry_target();
        std::string said;
        if (std::getenv(no_browser_env) != nullptr)
            said = "hyldrex GUI ready — open this address in your browser:";
        else if (open_browser(url))
            said = "hyldrex GUI ready — opening your browser on:";
        else
            said = "hyldrex GUI ready — no browser could be started (xdg-open); open this address in your browser:";
        out("\n  " + said + "\n      " + url +
            "\n  (only this address opens the page, for as long as this server runs;"
            "\n   keep this window open while you use it; close it to quit)\n\n");
        co_await serve_gui(profile, acceptor, bind, access);
    });
}

}  // namespace hyldrex::demo
