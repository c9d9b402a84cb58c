// The chat session driven through two in-process queues of text, for the
// browser: values from the page are sent as text messages, and what arrives
// leaves as "kind\ntext" values.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <hyldrex/ratchet.hpp>

#include "base/tcp.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// An unbounded queue of text values with one reader, usable from any thread.
/// Pushing never waits. Once closed, pushes are refused and the reader gets
/// what is left, then the end.
class TextQueue {
public:
    explicit TextQueue(net::any_io_executor ex);
    TextQueue(const TextQueue&) = delete;
    TextQueue& operator=(const TextQueue&) = delete;

    /// Adds a value; false (the value discarded) once the queue is closed.
    bool push(std::string value);
    /// The next value; nothing once the queue is closed and empty. One reader at a time.
    net::awaitable<std::optional<std::string>> pop();
    /// Refuses further values and wakes the reader.
    void close();
    bool closed() const;

private:
    void wake();
    mutable std::mutex mu_;
    std::deque<std::string> items_;
    bool closed_ = false;
    // One stored permit: a wake given while nobody waits satisfies the next wait.
    net::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

/// Kinds of the values a channel chat gives its owner.
constexpr std::string_view peer_disconnected_value = "sys\n[peer disconnected]";
constexpr std::string_view undecryptable_value = "sys\n[undecryptable message dropped]";

/// The chat on an established connection, driven by queues. With a contact,
/// its stored log is given first on `incoming` ("history\n{count}", then
/// "you\n{text}" or "peer\n{text}" per message, oldest first); then each text from the peer
/// arrives as "peer\n{text}", and a message that does not open or the end of
/// the connection as a "sys\n..." value. Every value taken from `outgoing` is
/// one text message (empty ones are skipped; before the responder can send,
/// values are dropped). Incoming files are saved as in the terminal chat.
/// Runs until `outgoing` is closed (success) or a send fails (thrown); in
/// either case the connection is closed and both queues are closed on return.
net::awaitable<void> run_channel_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                      std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                      std::shared_ptr<TextQueue> outgoing);

}  // namespace hyldrex::demo
