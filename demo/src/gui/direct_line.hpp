// The browser server's always-on direct listener and the directory records
// that tell its contacts where it listens.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <hyldrex/identity.hpp>

#include "base/tcp.hpp"
#include "gui/conversations.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// Where the server listens for direct chats unless told otherwise: a free
/// port on loopback, so that two servers on one machine each get their own.
constexpr std::string_view default_direct_listen = "127.0.0.1:0";
/// Environment variables for the address it listens on and the address it
/// publishes (behind NAT they differ); the settings view overrides both.
constexpr const char* direct_listen_env = "HYLDREX_DIRECT_LISTEN";
constexpr const char* direct_publish_env = "HYLDREX_DIRECT_PUBLISH";

/// A record is found during the hour it was published in and the next one:
/// publishing this often keeps one findable at all times.
constexpr std::chrono::minutes republish_every{20};
/// After a failed publication (relay down, say), the next try.
constexpr std::chrono::seconds republish_retry{60};

/// Accepts direct chats (the responder's side of the handshake, as the
/// terminal listener): a caller whose key is pinned becomes that contact's
/// conversation, anyone else a request. Publishes the address to every
/// contact with a pairwise root at start, whenever it or the relay changes or
/// a contact is added (republish()), and every republish_every.
class DirectLine : public std::enable_shared_from_this<DirectLine> {
public:
    /// `relay` gives the relay address in use ("" for none).
    DirectLine(Profile& profile, std::shared_ptr<Conversations> conversations, net::any_io_executor ex,
               std::function<std::string()> relay);

    /// Listens on `address` from now on, closing the previous listener.
    /// Throws Failure (and keeps the previous one) when it cannot bind.
    void listen(const std::string& address);
    /// The address bound ("" when none), as host:port.
    std::string bound() const;
    /// The address to publish: `address`, or "" for the one bound.
    void set_published(std::string address);
    /// What is published: the address set, else the one bound ("" for none).
    std::string published() const;
    /// Starts the publisher; publishes at once.
    void start();
    /// Publishes again soon.
    void republish();
    /// Stops listening and publishing.
    void stop();

private:
    net::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor);
    net::awaitable<void> take_call(tcp::socket socket);
    net::awaitable<void> publisher();

    Profile& profile_;
    std::shared_ptr<Conversations> conversations_;
    net::any_io_executor ex_;
    net::strand<net::any_io_executor> strand_;  // the publisher's
    std::function<std::string()> relay_;
    mutable std::mutex mu_;
    std::shared_ptr<tcp::acceptor> acceptor_;
    std::string bound_;
    std::string publish_;
    net::steady_timer timer_;
    bool kicked_ = false;    // on strand_
    bool stopped_ = false;   // on strand_
};

}  // namespace hyldrex::demo
