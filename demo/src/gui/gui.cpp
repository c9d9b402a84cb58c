// The local web server: routes, JSON answers, cross-site refusals, and the
// WebSocket that carries one chat between the page and a peer.
#include "gui/gui.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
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
#include "gui/conversations.hpp"
#include "gui/file_routes.hpp"
#include "gui/direct_line.hpp"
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
/// next start. The relay, the address the direct listener binds and the
/// address published for it ("" for the one bound).
class GuiSettings {
public:
    explicit GuiSettings(const Profile& profile) : file_{profile.data_file("gui-settings")} {
        relay_ = default_relay_addr().value_or("");
        if (const char* v = std::getenv(direct_listen_env); v != nullptr && *v != '\0') listen_ = v;
        if (const char* v = std::getenv(direct_publish_env); v != nullptr) publish_ = v;
        if (auto saved = read_profile_file(file_)) {
            const std::string text(saved->begin(), saved->end());
            std::size_t at = 0;
            while (at < text.size()) {
                const auto nl = text.find('\n', at);
                const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
                if (line.starts_with("relay=")) relay_ = line.substr(6);
                if (line.starts_with("direct-listen=") && line.size() > 14) listen_ = line.substr(14);
                if (line.starts_with("direct-publish=")) publish_ = line.substr(15);
                at = nl == std::string::npos ? text.size() : nl + 1;
            }
        }
    }
    std::string relay() const {
        std::lock_guard lock{mu_};
        return relay_;
    }
    std::string listen() const {
        std::lock_guard lock{mu_};
        return listen_;
    }
    std::string publish() const {
        std::lock_guard lock{mu_};
        return publish_;
    }
    /// From now on a new listening address is bound before it is kept (a
    /// failure refuses it), and every change is published.
    void set_publish_hook(const std::shared_ptr<DirectLine>& line) {
        // Held weakly: the listener reads the relay setting through these
        // settings, so a strong hold both ways would keep both alive for ever.
        std::weak_ptr<DirectLine> weak = line;
        applying = [weak](const std::string& name, const std::string& value) {
            if (auto line = weak.lock(); line && name == "direct-listen") line->listen(value);
        };
        applied = [this, weak](const std::string& name) {
            auto line = weak.lock();
            if (!line) return;
            if (name == "direct-publish") line->set_published(publish());
            line->republish();
        };
        direct = [weak] {
            auto line = weak.lock();
            return line ? std::pair{line->bound(), line->published()} : std::pair<std::string, std::string>{};
        };
    }

    void set(const std::string& name, std::string value) {
        if (name != "relay" && name != "direct-listen" && name != "direct-publish")
            throw Failure{"no setting named '" + name + "'"};
        if (name == "direct-listen" && value.empty()) value = std::string{default_direct_listen};
        if (!value.empty() && !parse_socket_address(value))
            throw Failure{"'" + value + "' is not an address: write host:port, for example 127.0.0.1:7777"};
        if (applying) applying(name, value);
        {
            std::lock_guard lock{mu_};
            (name == "relay" ? relay_ : name == "direct-listen" ? listen_ : publish_) = value;
            const std::string text = "relay=" + relay_ + "\ndirect-listen=" + listen_ + "\ndirect-publish=" + publish_ + "\n";
            write_profile_file(file_, as_bytes(text));
        }
        if (applied) applied(name);
    }
    std::string config() const {
        const auto [bound, published] = direct ? direct() : std::pair<std::string, std::string>{};
        return "{\"relay\":" + json_str(relay()) + ",\"strict\":" + (strict_mode() ? "true" : "false") +
               ",\"directListen\":" + json_str(listen()) + ",\"directPublish\":" + json_str(publish()) +
               ",\"directBound\":" + json_str(bound) + ",\"directPublished\":" + json_str(published) +
               ",\"max_text\":" + std::to_string(max_text_bytes) + "}";
    }

private:
    std::function<void(const std::string& name, const std::string& value)> applying;
    std::function<void(const std::string& name)> applied;
    std::function<std::pair<std::string, std::string>()> direct;
    const std::string file_;
    mutable std::mutex mu_;
    std::string relay_;
    std::string listen_{default_direct_listen};
    std::string publish_;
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
RouteHandlers profile_handlers(Profile& profile, std::shared_ptr<GuiSettings> settings,
                               std::shared_ptr<Conversations> conversations, std::function<void()> contacts_changed) {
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
    h.invite_request = [&profile, contacts_changed](std::string relay, std::string invite, std::string name,
                                                     std::string offered) -> net::awaitable<std::string> {
        std::string body = co_await api_invite_request(profile, std::move(relay), std::move(invite), std::move(name),
                                                       std::move(offered));
        contacts_changed();
        co_return body;
    };
    h.rename = [&profile, conversations](const std::string& from, const std::string& to) {
        rename_contact(profile, from, to);
        conversations->forget(from);
    };
    h.conversations = [conversations] { return conversations->json(); };
    h.request_accept = [conversations, contacts_changed](const std::string& id, const std::string& name) {
        check_contact_name(name);
        std::string contact = conversations->accept_request(id, name);
        contacts_changed();
        return contact;
    };
    h.request_refuse = [conversations](const std::string& id) { return conversations->refuse_request(id); };
    h.invites_pending = [&profile] {
        return !load_invite_secrets(profile).empty() || !load_invite_ledger(profile).sent.empty();
    };
    // One accept run at a time per server: a poll that finds one under way
    // answers with nothing new rather than answering the same requests twice.
    auto accepting = std::make_shared<std::atomic<bool>>(false);
    h.relay_flow = [&profile, accepting, contacts_changed](RelayFlow flow, std::string relay) -> net::awaitable<std::string> {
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
        // A contact made or confirmed: it learns where to reach this server.
        if (body.find("{\"name\":") != std::string::npos) contacts_changed();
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

/// Hands every value of `to_page` to the page until it closes or a send
/// fails; then closes the page's socket, which ends its reader too.
net::awaitable<void> page_writer(WebSocket& ws, std::shared_ptr<TextQueue> to_page) {
    while (auto v = co_await to_page->pop()) {
        auto [ec, n] = co_await ws.async_write(net::buffer(*v), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
    }
    co_await ws.async_close(websocket::close_code::normal, net::as_tuple(net::use_awaitable));
}

using Done = net::experimental::concurrent_channel<void(boost::system::error_code)>;

/// Shows `contact`'s running chat on the page: what it said so far, then
/// live, with the page's texts going to it, until the chat ends (the socket
/// is closed after its end frame) or the page goes (the chat goes on).
/// False when no chat runs for the contact.
net::awaitable<bool> attach_page(WebSocket& ws, Conversations& conversations, const std::string& contact) {
    Uploads* uploads = conversations.files() ? conversations.files()->uploads.get() : nullptr;
    auto ex = co_await net::this_coro::executor;
    std::optional<Conversations::Attachment> att = conversations.attach(contact, ex);
    if (!att) co_return false;
    for (std::string& f : att->replay) {
        auto [ec, n] = co_await ws.async_write(net::buffer(f), net::as_tuple(net::use_awaitable));
        if (ec) {
            conversations.detach(contact, att->id);
            co_return true;
        }
    }
    auto writer_done = std::make_shared<Done>(ex, 1);
    net::co_spawn(ex, page_writer(ws, att->to_page),
                  [writer_done](std::exception_ptr) { writer_done->try_send(boost::system::error_code{}); });
    for (;;) {
        beast::flat_buffer buf;
        auto [ec, n] = co_await ws.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec) break;
        if (!ws.got_text()) {
            // Binary messages carry the page's file commands.
            const std::optional<std::string> command =
                uploads ? page_file_command(beast::buffers_to_string(buf.data()), *uploads) : std::nullopt;
            if (command && !co_await conversations.command(contact, att->id, *command)) break;
            continue;
        }
        // Over, or taken by another page: the writer closes the socket after the end frame.
        if (!co_await conversations.send(contact, att->id, beast::buffers_to_string(buf.data()))) break;
    }
    // The chat goes on without the page; the writer stops.
    conversations.detach(contact, att->id);
    co_await writer_done->async_receive(net::as_tuple(net::use_awaitable));
    co_return true;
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

/// A changed key is never bridged: the page is told what trust on first use
/// found and the emoji, the warning, and the end; nothing is sent or recorded
/// and the page blocks until the person accepts the new key or leaves.
net::awaitable<void> report_changed(WebSocket& ws, const PinOutcome& pin, const std::string& sas) {
    co_await send_text(ws, pin_frame(pin, 0));
    co_await send_text(ws, sas_frame(sas));
    co_await send_text(ws, sys("identity for '" + pin.contact + "' has CHANGED since you pinned it: previously " +
                               pin.previous.value_or("") + ", now " + pin.fingerprint +
                               ". Chat stopped: nothing was sent or recorded."));
    co_await send_text(ws, end_frame(pin.refused() ? "the key of a verified contact changed"
                                                   : "the contact's key changed"));
}

/// Hands an established chat to the conversations and shows it on the page.
net::awaitable<void> run_established(WebSocket& ws, Conversations& conversations, EstablishedChat chat) {
    const std::string contact = chat.pin.contact;
    // When a chat with the contact already ran and was kept, the page shows that one.
    conversations.adopt(std::move(chat));
    const bool shown = co_await attach_page(ws, conversations, contact);
    if (!shown) co_await send_text(ws, end_frame("chat ended"));
}

/// Whether the peer answered (the handshake was done).
net::awaitable<bool> ws_connect(Profile& profile, WebSocket& ws, Conversations& conversations, const std::string& address,
                                const Identity& me, std::optional<IdentityPublic> expected) {
    co_await send_text(ws, sys("connecting to " + address + " …"));
    std::optional<tcp::socket> sock = co_await step_or_report(ws, "connect", dial(address));
    if (!sock) co_return false;
    auto handshake = [&]() -> net::awaitable<std::pair<SessionResult, PinOutcome>> {
        SessionResult s = co_await handshake_initiator(*sock, me);
        // A dialled contact's record names its key: anyone else is refused before anything is pinned.
        require_expected_peer(s.peer_id, expected);
        PinOutcome pin = check_contact(profile, address, s.peer_id, s.root.view());
        co_return std::pair{std::move(s), std::move(pin)};
    };
    auto session = co_await step_or_report(ws, "handshake", handshake());
    if (!session) co_return false;
    if (session->second.state == PinState::Changed) {
        co_await report_changed(ws, session->second, session->first.sas);
        co_return true;
    }
    EstablishedChat chat{std::move(*sock), std::move(session->first.ratchet)};
    chat.is_initiator = true;
    chat.dialler = me.public_key();
    chat.peer = session->first.peer_id;
    chat.pin = std::move(session->second);
    chat.sas = session->first.sas;
    co_await run_established(ws, conversations, std::move(chat));
    co_return true;
}

net::awaitable<void> ws_listen(Profile& profile, WebSocket& ws, Conversations& conversations, const std::string& address,
                               const Identity& me) {
    co_await send_text(ws, sys("listening on " + address + " — share this address; waiting for a peer…"));
    std::optional<tcp::acceptor> acceptor = co_await step_or_report(ws, "listen", listen_on(address));
    if (!acceptor) co_return;
    // Accepted onto a strand of its own: the chat outlives this page's socket.
    auto [ec, sock] = co_await acceptor->async_accept(net::any_io_executor{net::make_strand(acceptor->get_executor())},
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
    if (session->second.state == PinState::Changed) {
        co_await report_changed(ws, session->second, session->first.sas);
        co_return;
    }
    boost::system::error_code pe;
    const tcp::endpoint peer = sock.remote_endpoint(pe);
    // Built before any await: g++ 12 destroys a conditional's temporary twice inside co_await.
    std::string from = pe ? std::string{"unknown"} : endpoint_text(peer);
    EstablishedChat chat{std::move(sock), std::move(session->first.ratchet)};
    chat.from = std::move(from);
    chat.is_initiator = false;
    chat.dialler = session->first.peer_id;
    chat.peer = session->first.peer_id;
    chat.pin = std::move(session->second);
    chat.sas = session->first.sas;
    co_await run_established(ws, conversations, std::move(chat));
}

/// One WebSocket: waits for the page's command, sets up the chat, bridges it.
net::awaitable<void> ws_session(Profile& profile, WebSocket& ws, const GuiSettings& settings,
                                Conversations& conversations) {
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
    case WsCommand::Kind::Dial: {
        // A chat with the contact already runs (it called, or another page
        // dialled): the page shows it. Otherwise it is dialled.
        if (co_await attach_page(ws, conversations, cmd->arg)) co_return;
        conversations.dialling(cmd->arg);
        std::optional<DialTarget> target = co_await resolve_dial(profile, ws, cmd->arg, settings.relay());
        if (!target || !co_await ws_connect(profile, ws, conversations, target->address, me, target->identity))
            conversations.unreachable(cmd->arg);
        co_return;
    }
    case WsCommand::Kind::Connect: co_await ws_connect(profile, ws, conversations, cmd->arg, me, std::nullopt); co_return;
    case WsCommand::Kind::Listen: co_await ws_listen(profile, ws, conversations, cmd->arg, me); co_return;
    }
}

/// Takes over the connection of an upgrade request and runs the session on it.
net::awaitable<void> ws_upgrade(Profile& profile, beast::tcp_stream stream, HttpRequest req,
                                std::shared_ptr<GuiSettings> settings, std::shared_ptr<Conversations> conversations) {
    WebSocket ws{std::move(stream)};
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(ws_message_limit);
    ws.text(true);
    auto [ec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    co_await ws_session(profile, ws, *settings, *conversations);
}

// ---------------------------------------------------------------------------
// HTTP

net::awaitable<void> http_session(Profile& profile, tcp::socket socket, std::shared_ptr<const Site> site,
                                  std::shared_ptr<const Access> access, std::shared_ptr<const RouteHandlers> handlers,
                                  std::shared_ptr<GuiSettings> settings, std::shared_ptr<Conversations> conversations,
                                  std::shared_ptr<const ChatFiles> files) {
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
            co_await ws_upgrade(profile, std::move(stream), std::move(req), settings, conversations);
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
    auto ex = acceptor.get_executor();
    auto files = std::make_shared<ChatFiles>(ChatFiles{std::make_shared<Uploads>(profile),
                                                        std::make_shared<Downloads>(profile.downloads_folder())});
    if (!files->downloads->error().empty())
        err("gui: received files cannot be kept: " + files->downloads->error() + "\n");
    auto conversations = std::make_shared<Conversations>(profile, files);
    // Direct chats are refused in strict mode: no listener, nothing published.
    std::shared_ptr<DirectLine> direct;
    if (!strict_mode()) {
        direct = std::make_shared<DirectLine>(profile, conversations, ex, [settings] { return settings->relay(); });
        try {
            direct->listen(settings->listen());
        } catch (const std::exception& e) {
            err("gui: no direct chats: " + error_text(e) + " (change the address in the page's settings)\n");
        }
        const std::string relay = settings->relay();
        if (!direct->bound().empty())
            out("gui: direct chats on " + direct->bound() + "; " +
                (relay.empty() ? std::string{"no relay set, so contacts are not told where (set one in the page's settings)"}
                               : "your contacts find " + direct->published() + " through the relay " + relay) +
                "\n");
        settings->set_publish_hook(direct);
        direct->set_published(settings->publish());
        direct->start();
    }
    auto handlers = std::make_shared<const RouteHandlers>(
        profile_handlers(profile, settings, conversations, [direct] {
            if (direct) direct->republish();
        }));
    net::steady_timer pause{ex};
    while (acceptor.is_open()) {
        // Each connection on a strand of its own: its HTTP exchanges, and a
        // chat's page socket, never run on two threads at once.
        auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ex), net::as_tuple(net::use_awaitable));
        if (ec == net::error::operation_aborted || !acceptor.is_open()) break;
        if (ec) {
            err("gui: accepting a connection failed: " + ec.message() + " (still serving)\n");
            pause.expires_after(accept_retry_pause);
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        auto conn_ex = sock.get_executor();
        // A connection's failure ends that connection only.
        net::co_spawn(conn_ex, http_session(profile, std::move(sock), site, admitted, handlers, settings, conversations, files),
                      [](std::exception_ptr) {});
    }
    if (direct) direct->stop();
    conversations->close_all();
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
