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
#include "gui/chat_files.hpp"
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

/// Values of a chat's `outgoing` queue that start with this byte are
/// commands about files, not texts: a text from the page is UTF-8, which
/// never holds this byte.
constexpr char file_command_mark = '\xFF';

/// The command that sends the upload `upload_id` to the peer.
std::string send_file_command(std::string_view upload_id);
/// The command that stops saving the incoming file `id`.
std::string refuse_file_command(uint64_t id);

/// A file command from the page (a binary WebSocket message): "send UPLOAD",
/// "cancel UPLOAD" or "refuse ID". A cancel acts on `uploads` at once, even
/// while the chat is busy sending; send and refuse give the value for the
/// chat's `outgoing` queue. Nothing for a cancel and for anything else.
std::optional<std::string> page_file_command(std::string_view command, Uploads& uploads);

/// The chat on an established connection, driven by queues. With a contact,
/// its stored log is given first on `incoming` ("history\n{count}", then
/// "you\n{text}" or "peer\n{text}" per message, oldest first); then every
/// session event arrives as the page's frames (event_frames). Every value
/// taken from `outgoing` is one text message, numbered from 1 in the order
/// taken, and its fate is reported as a delivery frame: sent, or failed
/// (empty, longer than one message holds, given before the responder can
/// send, or its send failed). While `incoming` is full the chat stops reading
/// from the peer.
///
/// Without `files`, incoming files are saved as in the terminal chat and file
/// commands are ignored. With them, incoming files go to the downloads
/// folder; one saved whole is registered there and its "file" frame carries
/// its "url"; one that stops short (the sender stopped it, the chat ended) is
/// removed and reported refused. The send command sends a complete upload
/// (its progress and fate as sent_file_frame values; a cancelled upload
/// stops after the batch under way and is reported failed), the refuse
/// command stops saving an incoming file.
/// Runs until `outgoing` is closed (success) or a send fails (thrown); in
/// either case the connection is closed and both queues are closed on return.
net::awaitable<void> run_channel_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                      std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                      std::shared_ptr<TextQueue> outgoing,
                                      std::shared_ptr<const ChatFiles> files = nullptr);

}  // namespace hyldrex::demo
