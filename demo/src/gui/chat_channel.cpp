// The channel chat: the chat session between a connection and two text queues.
#include "gui/chat_channel.hpp"

#include <charconv>
#include <exception>
#include <system_error>
#include <unistd.h>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/failure.hpp"
#include "gui/page_frames.hpp"
#include "session/chat.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {

TextQueue::TextQueue(net::any_io_executor ex, std::size_t limit)
    : limit_(limit == 0 ? 1 : limit), wake_(ex, 1), room_(ex, 1) {}

bool TextQueue::push_now(std::string value) {
    {
        std::lock_guard lock{mu_};
        if (closed_) return false;
        items_.push_back(std::move(value));
    }
    wake();
    return true;
}

net::awaitable<bool> TextQueue::push(std::string value) {
    co_await room();
    co_return push_now(std::move(value));
}

net::awaitable<void> TextQueue::room() {
    for (;;) {
        {
            std::lock_guard lock{mu_};
            if (closed_ || items_.size() < limit_) co_return;
        }
        auto [ec] = co_await room_.async_receive(net::as_tuple(net::use_awaitable));
        if (ec && !closed()) throw boost::system::system_error{ec};  // the producer's task is being stopped
    }
}

std::size_t TextQueue::size() const {
    std::lock_guard lock{mu_};
    return items_.size();
}

net::awaitable<std::optional<std::string>> TextQueue::pop() {
    for (;;) {
        {
            std::lock_guard lock{mu_};
            if (!items_.empty()) {
                std::string v = std::move(items_.front());
                items_.pop_front();
                // Full means a permit is already stored: a producer will look again.
                room_.try_send(boost::system::error_code{});
                co_return v;
            }
            if (closed_) co_return std::nullopt;
        }
        // A cancelled wait is thrown: the reader's task is being stopped.
        auto [ec] = co_await wake_.async_receive(net::as_tuple(net::use_awaitable));
        if (ec) throw boost::system::system_error{ec};
    }
}

void TextQueue::close() {
    {
        std::lock_guard lock{mu_};
        closed_ = true;
    }
    wake();
    // Releases every producer waiting for room.
    room_.close();
}

bool TextQueue::closed() const {
    std::lock_guard lock{mu_};
    return closed_;
}

void TextQueue::wake() {
    // Full means a permit is already stored: the reader will look again.
    wake_.try_send(boost::system::error_code{});
}

std::string send_file_command(std::string_view upload_id) {
    return std::string(1, file_command_mark) + "send " + std::string(upload_id);
}

std::string refuse_file_command(uint64_t id) {
    return std::string(1, file_command_mark) + "refuse " + std::to_string(id);
}

std::optional<std::string> page_file_command(std::string_view command, Uploads& uploads) {
    if (command.starts_with("send ") && is_file_id(command.substr(5))) return send_file_command(command.substr(5));
    if (command.starts_with("cancel ") && is_file_id(command.substr(7))) {
        uploads.cancel(std::string{command.substr(7)});
        return std::nullopt;
    }
    if (command.starts_with("refuse ")) {
        uint64_t id = 0;
        const std::string_view digits = command.substr(7);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (ec == std::errc{} && end == digits.data() + digits.size()) return refuse_file_command(id);
    }
    return std::nullopt;
}

namespace {

/// Turns what the session receives into the page's frames. Values the owner
/// no longer takes (queue closed) are dropped. With files, a received file is
/// kept only whole: it is then registered for download.
struct ChannelSink final : ChatSink {
    ChannelSink(std::shared_ptr<TextQueue> q, std::shared_ptr<const ChatFiles> f)
        : incoming(std::move(q)), files(std::move(f)) {}
    std::shared_ptr<TextQueue> incoming;
    std::shared_ptr<const ChatFiles> files;
    /// The file coming now, and where it is written.
    std::optional<FileOffered> coming;

    void push(std::string frame) { incoming->push_now(std::move(frame)); }

    void report(const SessionEvent& event) override {
        if (files) {
            if (const auto* o = std::get_if<FileOffered>(&event)) coming = *o;
            if (std::holds_alternative<FileRefused>(event)) coming.reset();
            if (const auto* s = std::get_if<FileSaved>(&event)) {
                coming.reset();
                push(saved_frame(*s));
                return;
            }
            if (std::holds_alternative<Disconnected>(event)) drop_coming("the chat ended before the file was complete");
        }
        for (std::string& f : event_frames(event)) push(std::move(f));
    }
    net::awaitable<void> room() override { co_await incoming->room(); }

    std::string saved_frame(const FileSaved& s) {
        if (s.received < s.size) {
            ::unlink(s.path.c_str());
            return refused_file_frame(s.id, s.name, s.size,
                                      "it stopped short: " + std::to_string(s.received) + " of " + std::to_string(s.size) +
                                          " bytes came (the sender stopped it, or the chat broke)");
        }
        const std::optional<std::string> id = files->downloads->add(s.path, s.name);
        if (!id) return refused_file_frame(s.id, s.name, s.size, "the saved file is gone");
        return saved_file_frame(s, download_url(*id));
    }

    /// A file still coming when the chat ends is not kept.
    void drop_coming(std::string_view why) {
        if (!coming) return;
        ::unlink(coming->path.c_str());
        push(refused_file_frame(coming->id, coming->name, coming->size, why));
        coming.reset();
    }
};

IncomingFiles incoming_files(const std::shared_ptr<const ChatFiles>& files) {
    if (!files) return IncomingFiles{};
    return IncomingFiles::in_folder(files->downloads->folder());
}

struct ChannelChat {
    ChannelChat(net::any_io_executor ex, Profile& profile, tcp::socket& stream, Ratchet r,
                std::optional<std::string> contact, std::shared_ptr<TextQueue> in, std::shared_ptr<const ChatFiles> f)
        : session(profile, stream, std::move(r), std::move(contact), incoming_files(f)),
          sink(std::move(in), f),
          files(std::move(f)),
          receiver_done(std::move(ex), 1) {}
    ChatSession session;
    ChannelSink sink;
    std::shared_ptr<const ChatFiles> files;
    net::experimental::concurrent_channel<void(boost::system::error_code)> receiver_done;
};

/// Sends the upload `id` to the peer, reporting its steps. A failure to read
/// the upload is reported and the chat goes on; a failed send is reported and thrown.
net::awaitable<void> send_upload(ChannelChat& st, const std::string& id, TextQueue& incoming) {
    Uploads& uploads = *st.files->uploads;
    std::string why;
    const std::optional<Uploads::Claimed> up = uploads.claim(id, why);
    if (!up) {
        incoming.push_now(sent_file_frame(id, {}, 0, "failed", 0, why));
        co_return;
    }
    if (!st.session.can_send()) {
        uploads.finish(id);
        incoming.push_now(sent_file_frame(id, up->name, up->size, "failed", 0, "the chat cannot send yet"));
        co_return;
    }
    incoming.push_now(sent_file_frame(id, up->name, up->size, "sending", 0));
    // Progress at most once per percent: a large file gives a hundred frames, not thousands.
    uint64_t shown = 0;
    FileSendOptions options;
    options.name = up->name;
    options.keep_going = [&](uint64_t done) {
        if (uploads.cancelled(id)) return false;
        const uint64_t percent = up->size == 0 ? 100 : done * 100 / up->size;
        if (percent > shown) {
            shown = percent;
            incoming.push_now(sent_file_frame(id, {}, up->size, "progress", done));
        }
        return true;
    };
    std::exception_ptr failure;
    std::string failure_text;
    bool read_failure = false;
    SentFile sent;
    try {
        sent = co_await st.session.send_file(up->path, std::move(options));
    } catch (const Failure& e) {
        // The upload could not be read: nothing was sent.
        read_failure = true;
        failure_text = error_text(e);
    } catch (const std::exception& e) {
        failure = std::current_exception();
        failure_text = error_text(e);
    }
    uploads.finish(id);
    if (read_failure || failure) {
        incoming.push_now(sent_file_frame(id, up->name, up->size, "failed", 0, failure_text));
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (sent.stopped)
        incoming.push_now(sent_file_frame(id, up->name, up->size, "failed", sent.sent, "cancelled"));
    else
        co_await incoming.push(sent_file_frame(id, up->name, up->size, "sent", sent.sent));
}

/// Acts on a file command from the page; anything else is ignored.
net::awaitable<void> file_command(ChannelChat& st, std::string_view command, TextQueue& incoming) {
    if (!st.files) co_return;
    if (command.starts_with("send ")) {
        co_await send_upload(st, std::string{command.substr(5)}, incoming);
    } else if (command.starts_with("refuse ")) {
        uint64_t id = 0;
        const std::string_view digits = command.substr(7);
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
        if (ec == std::errc{} && end == digits.data() + digits.size()) {
            if (st.sink.coming && st.sink.coming->id == id) st.sink.coming.reset();
            st.session.cancel_incoming(id, st.sink);
        }
    }
}

net::awaitable<void> send_loop(ChannelChat& st, bool is_initiator, TextQueue& outgoing, TextQueue& incoming) {
    if (is_initiator) co_await st.session.send_opening();
    for (uint64_t id = 1;;) {
        std::optional<std::string> value = co_await outgoing.pop();
        if (!value) co_return;
        if (!value->empty() && value->front() == file_command_mark) {
            co_await file_command(st, std::string_view{*value}.substr(1), incoming);
            continue;
        }
        const uint64_t this_id = id++;
        // Refused here rather than by the frame writer, which would end the chat.
        if (value->size() > max_text_bytes) {
            incoming.push_now(delivery_frame(this_id, false,
                                             "too long: " + std::to_string(value->size()) +
                                                 " bytes, and one message holds at most " +
                                                 std::to_string(max_text_bytes) + " bytes"));
            continue;
        }
        // The responder has nothing to send with until the opening message is in.
        if (value->empty() || !st.session.can_send()) {
            incoming.push_now(delivery_frame(this_id, false));
            continue;
        }
        bool sent = false;
        try {
            co_await st.session.send_text(*value);
            sent = true;
        } catch (...) {
            incoming.push_now(delivery_frame(this_id, false));
            throw;
        }
        if (sent) co_await incoming.push(delivery_frame(this_id, true));
    }
}

net::awaitable<void> channel_on_strand(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                       std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                       std::shared_ptr<TextQueue> outgoing, std::shared_ptr<const ChatFiles> files) {
    auto ex = co_await net::this_coro::executor;
    auto st = std::make_shared<ChannelChat>(ex, profile, stream, std::move(ratchet), std::move(contact), incoming,
                                            std::move(files));
    if (const auto& h = st->session.history()) {
        const MessageLog log = h->log();  // a copy: it must outlive the loop
        // Says how many of the values that follow are stored history, so that
        // the page does not show them as arriving now.
        if (!log.messages().empty()) co_await incoming->push("history\n" + std::to_string(log.messages().size()));
        for (const Message& m : log.messages())
            co_await incoming->push(std::string(m.direction == Direction::Received ? "peer" : "you") + "\n" + m.text);
    }

    net::co_spawn(ex, [st]() -> net::awaitable<void> { co_await st->session.receive(st->sink); },
                  [st](std::exception_ptr) { st->receiver_done.try_send(boost::system::error_code{}); });

    std::exception_ptr failure;
    try {
        co_await send_loop(*st, is_initiator, *outgoing, *incoming);
    } catch (...) {
        failure = std::current_exception();
    }
    // Whatever ended the session: the receiver stops, the connection closes,
    // and neither queue takes values any more.
    st->session.stop();
    co_await st->receiver_done.async_receive(net::as_tuple(net::use_awaitable));
    if (st->files) st->sink.drop_coming("the chat ended before the file was complete");
    boost::system::error_code ignored;
    stream.shutdown(tcp::socket::shutdown_both, ignored);
    stream.close(ignored);
    outgoing->close();
    incoming->close();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

net::awaitable<void> run_channel_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                      std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                      std::shared_ptr<TextQueue> outgoing, std::shared_ptr<const ChatFiles> files) {
    // The sending loop and the receiving task share the socket: one strand.
    auto strand = net::make_strand(stream.get_executor());
    co_await net::co_spawn(strand,
                           channel_on_strand(profile, stream, std::move(ratchet), is_initiator, std::move(contact),
                                             std::move(incoming), std::move(outgoing), std::move(files)),
                           net::use_awaitable);
}

}  // namespace hyldrex::demo
