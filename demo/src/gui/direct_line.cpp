// The always-on direct listener of the browser server and its directory records.
#include "gui/direct_line.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/contacts.hpp>

#include "base/address.hpp"
#include "base/failure.hpp"
#include "base/loop.hpp"
#include "clients/dir_client.hpp"
#include "clients/relay_client.hpp"

namespace hyldrex::demo {
namespace {

/// A pause after a failed accept (no file descriptor left, say), so as not to spin.
constexpr std::chrono::milliseconds accept_pause{200};

// Seconds since the Unix epoch, handed to dir_publish_async as the publication time of each
// record.
uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The timer is built on strand_, the strand publisher() runs on, so the timer, kicked_ and
// stopped_ are only touched from that strand.
DirectLine::DirectLine(Profile& profile, std::shared_ptr<Conversations> conversations, net::any_io_executor ex,
                       std::function<std::string()> relay)
    : profile_(profile),
      conversations_(std::move(conversations)),
      ex_(ex),
      strand_(net::make_strand(ex)),
      relay_(std::move(relay)),
      timer_(strand_) {}

// Tries each endpoint the host resolves to and keeps the first that opens, binds and listens.
// acceptor_ and bound_ change only after a bind succeeds, so a throw leaves the previous listener
// in place.
void DirectLine::listen(const std::string& address) {
    const std::optional<SocketAddress> parsed = parse_socket_address(address);
    if (!parsed) throw Failure{"'" + address + "' is not an address: write host:port, for example 127.0.0.1:0"};
    auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(ex_));
    boost::system::error_code ec;
    tcp::resolver resolver{ex_};
    const auto found = resolver.resolve(parsed->host, std::to_string(parsed->port), tcp::resolver::numeric_service, ec);
    if (ec) throw caused("listening on " + address, ec.message());
    // Starts as host_not_found so that a resolve returning no endpoints still throws a readable
    // message.
    boost::system::error_code last = net::error::host_not_found;
    bool bound = false;
    for (const auto& e : found) {
        boost::system::error_code step;
        // Closes the socket left open by the previous endpoint's failed attempt before opening
        // again.
        if (acceptor->is_open()) acceptor->close(step);
        acceptor->open(e.endpoint().protocol(), step);
        if (!step) acceptor->set_option(tcp::acceptor::reuse_address(true), step);
        if (!step) acceptor->bind(e.endpoint(), step);
        if (!step) acceptor->listen(net::socket_base::max_listen_connections, step);
        if (!step) {
            bound = true;
            break;
        }
        last = step;
    }
    if (!bound) throw caused("listening on " + address, last.message());
    std::shared_ptr<tcp::acceptor> old;
    {
        std::lock_guard lock{mu_};
        old = std::exchange(acceptor_, acceptor);
        bound_ = endpoint_text(acceptor->local_endpoint(ec));
    }
    // The old acceptor is closed on its own strand, where its accept_loop runs. That loop then
    // sees it closed or gets operation_aborted, and returns.
    if (old) net::post(old->get_executor(), [old] {
            boost::system::error_code ignored;
            old->close(ignored);
        });
    // The completion handler holds self, keeping this object alive while the loop runs. Any
    // exception from the loop is dropped.
    net::co_spawn(acceptor->get_executor(), accept_loop(acceptor), [self = shared_from_this()](std::exception_ptr) {});
}

std::string DirectLine::bound() const {
    std::lock_guard lock{mu_};
    return bound_;
}

void DirectLine::set_published(std::string address) {
    std::lock_guard lock{mu_};
    publish_ = std::move(address);
}

std::string DirectLine::published() const {
    std::lock_guard lock{mu_};
    return publish_.empty() ? bound_ : publish_;
}

void DirectLine::start() {
    net::co_spawn(strand_, publisher(), [self = shared_from_this()](std::exception_ptr) {});
}

// Setting kicked_ as well as cancelling covers a publisher that is in the middle of publishing.
// The cancel then hits no pending wait, but the flag makes it skip the next wait and publish again
// at once.
void DirectLine::republish() {
    net::post(strand_, [self = shared_from_this()] {
        self->kicked_ = true;
        self->timer_.cancel();
    });
}

// bound_ is cleared, so published() gives only a set address from now on. stopped_ ends the
// publisher at the top of its loop, and the cancel wakes it if it is waiting.
void DirectLine::stop() {
    std::shared_ptr<tcp::acceptor> old;
    {
        std::lock_guard lock{mu_};
        old = std::move(acceptor_);
        bound_.clear();
    }
    if (old) net::post(old->get_executor(), [old] {
            boost::system::error_code ignored;
            old->close(ignored);
        });
    net::post(strand_, [self = shared_from_this()] {
        self->stopped_ = true;
        self->timer_.cancel();
    });
}

// A closed acceptor or operation_aborted ends the loop. Any other accept error is logged and
// followed by a pause of accept_pause before the next accept.
net::awaitable<void> DirectLine::accept_loop(std::shared_ptr<tcp::acceptor> acceptor) {
    net::steady_timer pause{acceptor->get_executor()};
    while (acceptor->is_open()) {
        // Each caller on a strand of its own.
        auto [ec, sock] = co_await acceptor->async_accept(net::any_io_executor{net::make_strand(ex_)}, net::as_tuple(net::use_awaitable));
        if (!acceptor->is_open() || ec == net::error::operation_aborted) co_return;
        if (ec) {
            err("gui: accepting a direct chat failed: " + ec.message() + " (still listening)\n");
            pause.expires_after(accept_pause);
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        auto ex = sock.get_executor();
        net::co_spawn(ex, take_call(std::move(sock)), [self = shared_from_this()](std::exception_ptr) {});
    }
}

net::awaitable<void> DirectLine::take_call(tcp::socket socket) {
    boost::system::error_code pe;
    const tcp::endpoint peer = socket.remote_endpoint(pe);
    // remote_endpoint can fail when the caller has already gone; the log then names it "unknown".
    const std::string from = pe ? std::string{"unknown"} : endpoint_text(peer);
    std::optional<SessionResult> s;
    std::string failure;
    try {
        // Read for each call: the profile's identity may be replaced (rotation) while the server runs.
        const Identity me = load_or_create_identity(profile_);
        // On failure s stays empty, and returning drops the socket, which ends the call.
        s.emplace(co_await handshake_responder(socket, me));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (!s) {
        err("gui: handshake error (direct chat from " + from + "): " + failure + "\n");
        co_return;
    }
    EstablishedChat chat{std::move(socket), std::move(s->ratchet)};
    // The caller dialled this side, so the dialler is the peer's key; adopt compares it when two
    // chats with one contact meet.
    chat.is_initiator = false;
    chat.dialler = s->peer_id;
    chat.peer = s->peer_id;
    chat.sas = s->sas;
    chat.root = std::move(s->root);
    chat.from = from;
    // A caller whose key is pinned is that contact, whatever address it came from.
    std::optional<std::string> name;
    // When several entries hold the same key, the last one's name wins. A book that cannot be read
    // drops the call.
    try {
        const Contacts book = load_contacts(profile_);
        for (const ContactView& c : book.entries())
            if (c.pubkey == s->peer_id) name = std::string{c.name};
    } catch (const std::exception& e) {
        err("gui: direct chat from " + from + " dropped: " + error_text(e) + "\n");
        co_return;
    }
    if (!name) {
        // Nothing is pinned or recorded until the person accepts.
        chat.pin.state = PinState::New;
        chat.pin.fingerprint = key_fingerprint(s->peer_id);
        chat.pin.contact = chat.pin.fingerprint;
        if (!conversations_->add_request(std::move(chat), from))
            err("gui: direct chat from " + from + " dropped: " + std::to_string(request_limit) +
                " chat requests already wait for an answer\n");
        co_return;
    }
    try {
        chat.pin = check_contact(profile_, *name, s->peer_id, chat.root.view());
    } catch (const std::exception& e) {
        err("gui: direct chat from " + from + " dropped: " + error_text(e) + "\n");
        co_return;
    }
    // adopt's result is not needed here: when this chat loses to a running one, adopt closes it
    // itself.
    conversations_->adopt(std::move(chat));
}

// Each round reads the relay and the address afresh, so changes take effect on the next round.
// When either is empty nothing is published and ok stays true, so the next round comes after
// republish_every. A failure waits only republish_retry, for example 60 s instead of 20 minutes.
net::awaitable<void> DirectLine::publisher() {
    for (;;) {
        if (stopped_) co_return;
        const std::string relay = relay_();
        const std::string address = published();
        bool ok = true;
        if (!relay.empty() && !address.empty()) {
            std::string failure;
            try {
                const RelayAccess access = relay_access_from_env();
                const Published p = co_await dir_publish_async(profile_, relay, "", address, unix_now(), access);
                if (p.published > 0)
                    out("gui: published your direct address " + address + " to " + std::to_string(p.published) +
                        " contact(s)\n");
            } catch (const std::exception& e) {
                failure = error_text(e);
                ok = false;
            }
            if (!ok)
                err("gui: publishing your direct address failed: " + failure + " (trying again in " +
                    std::to_string(republish_retry.count()) + " s)\n");
        }
        if (!kicked_ && !stopped_) {
            if (ok)
                timer_.expires_after(republish_every);
            else
                timer_.expires_after(republish_retry);
            co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
        }
        // Cleared after the skipped or cancelled wait, so one republish() call causes just one
        // extra round.
        kicked_ = false;
    }
}

}  // namespace hyldrex::demo
