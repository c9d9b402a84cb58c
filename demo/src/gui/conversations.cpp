// The server's conversations: running chats kept apart from the pages that show them.
#include "gui/conversations.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/contacts.hpp>
#include <hyldrex/crypto.hpp>

#include "base/failure.hpp"
#include "gui/gui_routes.hpp"
#include "gui/page_frames.hpp"
#include "profile/history.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

// now_ms as signed milliseconds, the unit of every at_ms and expires_ms here.
int64_t clock_ms() { return static_cast<int64_t>(now_ms()); }

std::string_view kind_of(std::string_view frame) {
    // The kind is what precedes the first newline: "sys\nhi" gives "sys", and a value without a
    // newline has an empty kind.
    const auto nl = frame.find('\n');
    return nl == std::string_view::npos ? std::string_view{} : frame.substr(0, nl);
}

std::string_view body_of(std::string_view frame) {
    const auto nl = frame.find('\n');
    // With no newline, the whole value counts as the body.
    return nl == std::string_view::npos ? frame : frame.substr(nl + 1);
}

/// The id of a delivery frame ({"id":N,...}), as written by delivery_frame.
std::optional<uint64_t> delivery_id(std::string_view body) {
    constexpr std::string_view key = "{\"id\":";
    // Only a body that starts exactly with {"id": and has at least one digit gives an id;
    // {"id":12,"state":"sent"} gives 12.
    if (!body.starts_with(key)) return std::nullopt;
    uint64_t id = 0;
    std::size_t i = key.size();
    if (i >= body.size() || body[i] < '0' || body[i] > '9') return std::nullopt;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) id = id * 10 + static_cast<uint64_t>(body[i] - '0');
    return id;
}

std::string with_delivery_id(std::string_view body, uint64_t id) {
    // Keeps everything from the first comma on and writes a new id before it. Example:
    // {"id":7,"state":"sent"} with id 2 gives delivery\n{"id":2,"state":"sent"}.
    const auto comma = body.find(',');
    return "delivery\n{\"id\":" + std::to_string(id) + std::string(body.substr(comma));
}

bool is_file_progress(std::string_view frame) {
    // A progress frame is a "file" frame whose body contains "state":"progress".
    return kind_of(frame) == "file" && body_of(frame).find("\"state\":\"progress\"") != std::string_view::npos;
}

void close_socket(tcp::socket& s) {
    // Both steps ignore errors, since the peer or the session may already have closed the socket.
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
}

}  // namespace

// One running chat. It holds its socket, the queues joining its session to pump and sends, what
// attach replays to a page, and the count of texts taken. It is shared by the contact's entry and
// both coroutines that start() spawns.
struct Conversations::Live {
    Live(tcp::socket s, net::any_io_executor ex)
        : socket(std::move(s)), incoming(std::make_shared<TextQueue>(ex)), outgoing(std::make_shared<TextQueue>(ex)) {}
    // Drawn from next_serial_, the same counter that numbers attachments.
    uint64_t serial = 0;
    tcp::socket socket;
    std::shared_ptr<TextQueue> incoming;  // session → hub
    std::shared_ptr<TextQueue> outgoing;  // hub → session
    IdentityPublic dialler{};
    PinOutcome pin;
    std::string sas;
    std::string connected_line;
    std::size_t stored = 0;                  // messages of the stored log the session gives first
    std::vector<std::string> stored_frames;  // those of them given so far
    std::size_t stored_left = 0;             // announced by the session, still to come
    struct Said {
        std::string frame;
        int64_t at_ms = 0;  // set for texts
    };
    std::deque<Said> said;  // what the chat said since it started
    uint64_t taken = 0;     // texts given to the session
    // Set by pump under mu_ once the session's incoming queue ends. From then on attach, send and
    // command refuse this chat, and dialling, unreachable and forget may change the entry.
    bool ended = false;
};

// A caller waiting for an answer. Its chat sits in `chat` until accepted or refused, and its timer
// lets it go after request_lifetime.
struct Conversations::Request {
    std::string id;
    std::optional<EstablishedChat> chat;
    std::string from;
    int64_t expires_ms = 0;
    std::shared_ptr<net::steady_timer> timer;
};

// operator[] makes a default Conversation for an unknown contact, so entry() never fails and also
// records the contact.
Conversations::Conversation& Conversations::entry(const std::string& contact) { return convs_[contact]; }

bool Conversations::adopt(EstablishedChat chat) {
    const std::string contact = chat.pin.contact;
    auto ex = chat.socket.get_executor();
    auto live = std::make_shared<Live>(std::move(chat.socket), ex);
    live->dialler = chat.dialler;
    live->pin = chat.pin;
    live->sas = chat.sas;
    // Read before the session starts, so the count attach shows is the number of stored messages
    // the session replays first.
    live->stored = profile_.history(contact)->log().len();
    live->connected_line = chat.is_initiator ? "✓ connected; verified peer " + chat.pin.fingerprint
                                             : "✓ peer " + (chat.from.empty() ? std::string{"unknown"} : chat.from) +
                                                   " connected; verified " + chat.pin.fingerprint;
    std::shared_ptr<Live> replaced;
    {
        std::lock_guard lock{mu_};
        Conversation& c = entry(contact);
        // When a chat for this contact still runs, both servers must keep the same one. The same
        // dialler means a reconnect from the same side, and the newer chat wins. Otherwise the
        // chat whose dialler identity sorts first wins.
        if (c.live && !c.live->ended) {
            const bool same_side = c.live->dialler == live->dialler;
            const bool keep_new = same_side || std::lexicographical_compare(live->dialler.begin(), live->dialler.end(),
                                                                            c.live->dialler.begin(), c.live->dialler.end());
            if (!keep_new) {
                // The losing chat is closed on its socket's executor and never reaches start.
                net::post(live->socket.get_executor(), [live] { close_socket(live->socket); });
                return false;
            }
            // Its outgoing queue is closed after the lock, which ends its session. Its pump then
            // finds it is no longer current and leaves the entry alone.
            replaced = c.live;
        }
        live->serial = next_serial_++;
        c.live = live;
        c.state = State::Connected;
        // A page shown the replaced chat is let go: it attaches to this one.
        if (c.page) {
            c.page->close();
            c.page.reset();
        }
    }
    if (replaced) replaced->outgoing->close();
    start(contact, live, std::move(chat.ratchet), chat.is_initiator);
    return true;
}

void Conversations::start(const std::string& contact, std::shared_ptr<Live> live, Ratchet ratchet, bool is_initiator) {
    auto self = shared_from_this();
    auto ex = live->socket.get_executor();
    // The session and pump run on the socket's executor. Their handlers ignore exceptions but hold
    // self and live, so the Conversations object and the socket outlive both coroutines.
    net::co_spawn(ex,
                  run_channel_chat(profile_, live->socket, std::move(ratchet), is_initiator, contact, live->incoming,
                                   live->outgoing, files_),
                  [self, live](std::exception_ptr) {});
    net::co_spawn(ex, pump(contact, live), [self, live](std::exception_ptr) {});
}

net::awaitable<void> Conversations::pump(std::string contact, std::shared_ptr<Live> live) {
    bool said_end = false;
    while (std::optional<std::string> v = co_await live->incoming->pop()) {
        const std::string_view kind = kind_of(*v);
        std::shared_ptr<TextQueue> page;
        std::optional<std::string> to_page;
        bool over = false;
        {
            std::lock_guard lock{mu_};
            Conversation& c = entry(contact);
            // A replaced chat's pump runs until its session ends, but with current false none of
            // its frames reach a page, last or unread.
            const bool current = c.live == live;
            if (current) page = c.page;
            // The count says how many of the next "you" and "peer" values belong to the stored
            // log; those go to stored_frames, not said.
            if (kind == "history") {
                // Announced by the replay each page gets on attaching.
                live->stored_left = static_cast<std::size_t>(std::strtoull(std::string(body_of(*v)).c_str(), nullptr, 10));
            } else if ((kind == "you" || kind == "peer") && live->stored_left > 0) {
                --live->stored_left;
                live->stored_frames.push_back(*v);
                if (current) c.last = Last{kind == "you", std::string(body_of(*v)), 0};
                to_page = *v;
            } else if (kind == "delivery") {
                const std::optional<uint64_t> id = delivery_id(body_of(*v));
                if (id && page && *id > c.page_base) to_page = with_delivery_id(body_of(*v), *id - c.page_base);
            } else {
                // Only the peer's texts are stamped and counted unread here; the person's own
                // texts get their time in send.
                const bool text = kind == "peer";
                if (kind == "end") {
                    said_end = true;
                    over = true;
                } else if (!is_file_progress(*v)) {
                    // A file's progress is live only: a page attaching later gets its outcome.
                    live->said.push_back({*v, text ? clock_ms() : 0});
                    // said holds at most transcript_limit frames; the oldest is dropped first.
                    if (live->said.size() > transcript_limit) live->said.pop_front();
                }
                if (text && current) {
                    c.last = Last{false, std::string(body_of(*v)), clock_ms()};
                    if (!page) ++c.unread;
                }
                to_page = *v;
            }
        }
        // Pushing without waiting keeps mu_ free of waits. Waiting for room afterwards means a
        // slow page stops this loop, so incoming fills and the session stops reading from the
        // peer.
        if (page && to_page) {
            page->push_now(std::move(*to_page));
            co_await page->room();
        }
        // The peer left: the chat ends, and the page with it.
        if (over) live->outgoing->close();
    }
    std::shared_ptr<TextQueue> page;
    {
        std::lock_guard lock{mu_};
        live->ended = true;
        Conversation& c = entry(contact);
        // Only the current chat marks the entry Offline and takes its page; a replaced chat's end
        // changes nothing.
        if (c.live == live) {
            c.state = State::Offline;
            page = std::move(c.page);
            c.page.reset();
        }
    }
    if (page) {
        // The page gets a closing frame only when the session's own "end" has not already reached
        // it.
        if (!said_end) page->push_now(end_frame("chat ended"));
        page->close();
    }
}

std::optional<Conversations::Attachment> Conversations::attach(const std::string& contact, net::any_io_executor ex) {
    std::shared_ptr<TextQueue> old;
    Attachment a;
    // The pin is shown as it stands now: the person may have marked the
    // contact verified since the chat connected.
    const bool verified_now = load_contacts(profile_).is_verified(contact);
    {
        std::lock_guard lock{mu_};
        auto it = convs_.find(contact);
        // Only a running chat can be attached to.
        if (it == convs_.end() || !it->second.live || it->second.live->ended) return std::nullopt;
        Conversation& c = it->second;
        const Live& live = *c.live;
        // The previous page is taken out and closed after the lock, so one page shows the chat at
        // a time.
        old = std::move(c.page);
        // Drawn from the same counter as serials; send, command and detach must pass this id.
        a.id = next_serial_++;
        a.to_page = std::make_shared<TextQueue>(ex);
        c.page = a.to_page;
        c.page_id = a.id;
        c.page_base = live.taken;
        // Attaching counts as having read everything.
        c.unread = 0;
        PinOutcome shown = live.pin;
        // A changed key stays shown as changed, even for a contact marked verified.
        if (verified_now && shown.state != PinState::Changed) shown.state = PinState::Verified;
        a.replay.push_back(pin_frame(shown, live.stored));
        a.replay.push_back(sas_frame(live.sas));
        a.replay.push_back(sys_frame(live.connected_line));
        // The replay runs pin, sas, the connected line, the stored log after its count, then said,
        // with an "at" value before each stamped text.
        if (live.stored > 0) a.replay.push_back("history\n" + std::to_string(live.stored));
        a.replay.insert(a.replay.end(), live.stored_frames.begin(), live.stored_frames.end());
        for (const Live::Said& s : live.said) {
            if (s.at_ms != 0) a.replay.push_back("at\n" + std::to_string(s.at_ms));
            a.replay.push_back(s.frame);
        }
    }
    // Another page showed this chat: it is let go.
    if (old) old->close();
    return a;
}

Conversations::Conversation* Conversations::attached_locked(const std::string& contact, uint64_t attachment) {
    auto it = convs_.find(contact);
    if (it == convs_.end()) return nullptr;
    Conversation& c = it->second;
    // Gives nothing unless this attachment is still the chat's page and the chat runs, so a page
    // that was let go cannot send.
    if (c.page_id != attachment || !c.page || !c.live || c.live->ended) return nullptr;
    return &c;
}

net::awaitable<bool> Conversations::send(const std::string& contact, uint64_t attachment, std::string text) {
    std::shared_ptr<TextQueue> outgoing;
    {
        std::lock_guard lock{mu_};
        Conversation* found = attached_locked(contact, attachment);
        if (!found) co_return false;
        Conversation& c = *found;
        Live& live = *c.live;
        // Counts texts in the order they are pushed, matching the session's numbering, which is
        // what pump renumbers deliveries against.
        ++live.taken;
        const int64_t at = clock_ms();
        // Recorded before the session takes it, so a page attaching later shows the text; its fate
        // arrives as a delivery frame.
        live.said.push_back({"you\n" + text, at});
        if (live.said.size() > transcript_limit) live.said.pop_front();
        c.last = Last{true, text, at};
        outgoing = live.outgoing;
        // Pushed under the lock, so the order in outgoing matches the order of taken.
        if (!outgoing->push_now(std::move(text))) co_return false;
    }
    // While the chat has not taken what came before, the page's socket is not read.
    co_await outgoing->room();
    // True means queued, not delivered.
    co_return true;
}

net::awaitable<bool> Conversations::command(const std::string& contact, uint64_t attachment, std::string command) {
    std::shared_ptr<TextQueue> outgoing;
    {
        std::lock_guard lock{mu_};
        Conversation* c = attached_locked(contact, attachment);
        if (!c) co_return false;
        outgoing = c->live->outgoing;
        // Unlike texts, commands are neither counted in taken nor kept in said.
        if (!outgoing->push_now(std::move(command))) co_return false;
    }
    co_await outgoing->room();
    co_return true;
}

void Conversations::detach(const std::string& contact, uint64_t attachment) {
    std::shared_ptr<TextQueue> page;
    {
        std::lock_guard lock{mu_};
        auto it = convs_.find(contact);
        // A stale id from a page already let go does nothing.
        if (it == convs_.end() || it->second.page_id != attachment) return;
        page = std::move(it->second.page);
        it->second.page.reset();
    }
    if (page) page->close();
}

void Conversations::dialling(const std::string& contact) {
    std::lock_guard lock{mu_};
    Conversation& c = entry(contact);
    // Only while no chat runs, so a dial result that comes late never hides a connected chat.
    if (!c.live || c.live->ended) c.state = State::Connecting;
}

void Conversations::unreachable(const std::string& contact) {
    std::lock_guard lock{mu_};
    Conversation& c = entry(contact);
    if (!c.live || c.live->ended) c.state = State::Unreachable;
}

void Conversations::forget(const std::string& contact) {
    std::lock_guard lock{mu_};
    auto it = convs_.find(contact);
    // The entry of a running chat is kept.
    if (it != convs_.end() && (!it->second.live || it->second.live->ended)) convs_.erase(it);
}

bool Conversations::add_request(EstablishedChat chat, std::string from) {
    auto r = std::make_shared<Request>();
    std::array<uint8_t, 8> raw{};
    random_fill(raw);
    // The request id is 8 random bytes in hex.
    r->id = hex(raw);
    r->from = std::move(from);
    // expires_ms only filters the listing in json; the timer is what lets the caller go.
    r->expires_ms = clock_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(request_lifetime).count();
    auto ex = chat.socket.get_executor();
    r->timer = std::make_shared<net::steady_timer>(ex, request_lifetime);
    r->chat.emplace(std::move(chat));
    {
        std::lock_guard lock{mu_};
        // At request_limit, each further caller is closed at once.
        if (requests_.size() >= request_limit) {
            // On the caller's strand, where nothing else uses its socket.
            close_socket(r->chat->socket);
            return false;
        }
        requests_[r->id] = r;
    }
    // Not answered in time: the caller is let go, and nothing of it stays.
    auto self = shared_from_this();
    // The handler also runs when the timer is cancelled. It acts only while this same request is
    // still listed, so one already accepted or refused is left alone.
    r->timer->async_wait([self, r](boost::system::error_code) {
        std::shared_ptr<Request> mine;
        {
            std::lock_guard lock{self->mu_};
            auto it = self->requests_.find(r->id);
            if (it == self->requests_.end() || it->second != r) return;
            mine = it->second;
            self->requests_.erase(it);
        }
        // The timer runs on the socket's executor, so the socket is closed where it is used.
        if (mine->chat) close_socket(mine->chat->socket);
    });
    return true;
}

std::string Conversations::accept_request(const std::string& id, const std::string& name) {
    std::shared_ptr<Request> r;
    {
        std::lock_guard lock{mu_};
        auto it = requests_.find(id);
        if (it == requests_.end()) throw Failure{"no such request (it was answered, or it expired)"};
        r = it->second;
        // Taken out while it is pinned, so that the expiry leaves it alone.
        requests_.erase(it);
    }
    // Lists the request again under its id, so the page can answer it again, for example with
    // another name.
    auto put_back = [&] {
        std::lock_guard lock{mu_};
        requests_[id] = r;
    };
    EstablishedChat& chat = *r->chat;
    PinOutcome pin;
    try {
        // One person, one contact: a key pinned meanwhile under another name is that contact.
        pin = check_contact(profile_, name, chat.peer, chat.root.view());
    } catch (...) {
        put_back();
        throw;
    }
    // The name already pins a different key.
    if (pin.state == PinState::Changed) {
        put_back();
        throw Failure{"'" + name + "' is already a contact with another key (" + pin.previous.value_or("?") +
                      "); choose another name"};
    }
    // Cancelled on the socket's executor; the handler then finds the request gone and does
    // nothing.
    net::post(chat.socket.get_executor(), [r] { r->timer->cancel(); });
    chat.pin = pin;
    // adopt may still close the chat when another running chat wins; the contact's name is
    // returned either way.
    adopt(std::move(chat));
    return pin.contact;
}

bool Conversations::refuse_request(const std::string& id) {
    std::shared_ptr<Request> r;
    {
        std::lock_guard lock{mu_};
        auto it = requests_.find(id);
        if (it == requests_.end()) return false;
        r = it->second;
        requests_.erase(it);
    }
    net::post(r->chat->socket.get_executor(), [r] {
        r->timer->cancel();
        close_socket(r->chat->socket);
    });
    return true;
}

std::string Conversations::json() {
    const Contacts book = load_contacts(profile_);
    std::vector<std::string> names;
    // Only contacts in the book are listed, in the book's order.
    for (const ContactView& c : book.entries()) names.emplace_back(c.name);
    // The last stored message of contacts not seen yet, read once each, outside the lock.
    std::vector<std::pair<std::string, std::optional<Last>>> loaded;
    {
        std::lock_guard lock{mu_};
        for (const std::string& n : names) {
            auto it = convs_.find(n);
            if (it == convs_.end() || !it->second.last_loaded) loaded.emplace_back(n, std::nullopt);
        }
    }
    for (auto& [n, last] : loaded) {
        // The stored logs are read without holding mu_.
        const MessageLog log = profile_.history(n)->log();
        if (!log.messages().empty()) {
            const Message& m = log.messages().back();
            last = Last{m.direction == Direction::Sent, m.text, 0};
        }
    }
    const int64_t now = clock_ms();
    std::string body = "{\"conversations\":[";
    std::lock_guard lock{mu_};
    for (auto& [n, last] : loaded) {
        Conversation& c = entry(n);
        // Another call may have loaded this contact meanwhile, and a last message set by a running
        // chat wins over the stored one.
        if (c.last_loaded) continue;
        c.last_loaded = true;
        if (!c.last) c.last = std::move(last);
    }
    bool first = true;
    for (const std::string& n : names) {
        const Conversation& c = entry(n);
        const char* state = c.state == State::Connected    ? "connected"
                            : c.state == State::Connecting ? "connecting"
                            : c.state == State::Unreachable ? "unreachable"
                                                            : "offline";
        body += std::string(first ? "" : ",") + "{\"name\":" + json_str(n) + ",\"state\":\"" + state +
                "\",\"unread\":" + std::to_string(c.unread) + ",\"last\":";
        if (c.last)
            body += "{\"from\":\"" + std::string(c.last->own ? "you" : "peer") + "\",\"text\":" + json_str(c.last->text) +
                    ",\"at\":" + std::to_string(c.last->at_ms) + "}";
        else
            body += "null";
        body += "}";
        first = false;
    }
    body += "],\"requests\":[";
    first = true;
    for (const auto& [id, r] : requests_) {
        // Requests past their expiry whose timer has not run yet are left out.
        if (r->expires_ms <= now) continue;
        body += std::string(first ? "" : ",") + "{\"id\":" + json_str(id) + ",\"fingerprint\":" +
                json_str(r->chat->pin.fingerprint) + ",\"from\":" + json_str(r->from) + ",\"sas\":" +
                json_str(r->chat->sas) + ",\"expires\":" + std::to_string(r->expires_ms) + "}";
        first = false;
    }
    return body + "]}";
}

void Conversations::close_all() {
    std::vector<std::shared_ptr<Live>> lives;
    std::vector<std::shared_ptr<Request>> reqs;
    {
        std::lock_guard lock{mu_};
        for (auto& [n, c] : convs_)
            if (c.live) lives.push_back(c.live);
        for (auto& [id, r] : requests_) reqs.push_back(r);
        requests_.clear();
    }
    // Each running chat's outgoing is closed, so its session returns and its pump ends the page.
    // Entries stay in convs_, and each waiting caller is closed on its socket's executor.
    for (auto& l : lives) l->outgoing->close();
    for (auto& r : reqs) {
        net::post(r->chat->socket.get_executor(), [r] {
            r->timer->cancel();
            close_socket(r->chat->socket);
        });
    }
}

}  // namespace hyldrex::demo
