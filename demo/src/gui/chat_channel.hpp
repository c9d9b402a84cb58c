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

/// A bounded queue of text values with one reader, usable from any thread.
/// When it holds `limit` values, a producer waits in push() until the reader
/// has taken one: whoever feeds it (the page's socket, the peer's connection)
/// is then simply not read from meanwhile, so the queue never grows past its
/// limit by waiting producers. Once closed, pushes are refused, waiting
/// producers are released, and the reader gets what is left, then the end.
class TextQueue {
public:
    static constexpr std::size_t default_limit = 64;
    explicit TextQueue(net::any_io_executor ex, std::size_t limit = default_limit);
    TextQueue(const TextQueue&) = delete;
    TextQueue& operator=(const TextQueue&) = delete;

    /// Adds a value, first waiting while the queue is full; false (the value
    /// discarded) once the queue is closed.
    net::awaitable<bool> push(std::string value);
    /// Adds a value without waiting, even past the limit: for a producer that
    /// waits for room() itself at its own pace (a session reports the events
    /// of one frame, then waits). False once closed.
    bool push_now(std::string value);
    /// Waits until the queue holds fewer than `limit` values, or is closed.
    net::awaitable<void> room();
    std::size_t size() const;
    /// The next value; nothing once the queue is closed and empty. One reader at a time.
    net::awaitable<std::optional<std::string>> pop();
    /// Refuses further values and wakes the reader.
    void close();
    bool closed() const;

private:
    void wake();
    mutable std::mutex mu_;
    std::deque<std::string> items_;
    std::size_t limit_;
    bool closed_ = false;
    // One stored permit each: a wake given while nobody waits satisfies the
    // next wait. `wake_` tells the reader a value came, `room_` a producer
    // that a value left.
    net::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
    net::experimental::concurrent_channel<void(boost::system::error_code)> room_;
};

/// The chat on an established connection, driven by queues. With a contact,
/// its stored log is given first on `incoming` ("history\n{count}", then
/// "you\n{text}" or "peer\n{text}" per message, oldest first); then every
/// session event arrives as the page's frames (event_frames). Every value
/// taken from `outgoing` is one text message, numbered from 1 in the order
/// taken, and its fate is reported as a delivery frame: sent, or failed
/// (empty, given before the responder can send, or its send failed). Incoming
/// files are saved as in the terminal chat. While `incoming` is full the chat
/// stops reading from the peer.
/// Runs until `outgoing` is closed (success) or a send fails (thrown); in
/// either case the connection is closed and both queues are closed on return.
net::awaitable<void> run_channel_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                      std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                      std::shared_ptr<TextQueue> outgoing);

}  // namespace hyldrex::demo
