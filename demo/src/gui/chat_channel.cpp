// The channel chat: the chat session between a connection and two text queues.
#include "gui/chat_channel.hpp"

#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gui/page_frames.hpp"
#include "session/chat.hpp"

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

namespace {

/// Turns what the session receives into the page's frames. Values the owner
/// no longer takes (queue closed) are dropped.
struct ChannelSink final : ChatSink {
    explicit ChannelSink(std::shared_ptr<TextQueue> q) : incoming(std::move(q)) {}
    std::shared_ptr<TextQueue> incoming;

    void report(const SessionEvent& event) override {
        for (std::string& f : event_frames(event)) incoming->push_now(std::move(f));
    }
    net::awaitable<void> room() override { co_await incoming->room(); }
};

struct ChannelChat {
    ChannelChat(net::any_io_executor ex, Profile& profile, tcp::socket& stream, Ratchet r,
                std::optional<std::string> contact, std::shared_ptr<TextQueue> in)
        : session(profile, stream, std::move(r), std::move(contact)), sink(std::move(in)), receiver_done(std::move(ex), 1) {}
    ChatSession session;
    ChannelSink sink;
    net::experimental::concurrent_channel<void(boost::system::error_code)> receiver_done;
};

net::awaitable<void> send_loop(ChannelChat& st, bool is_initiator, TextQueue& outgoing, TextQueue& incoming) {
    if (is_initiator) co_await st.session.send_opening();
    for (uint64_t id = 1;; ++id) {
        std::optional<std::string> value = co_await outgoing.pop();
        if (!value) co_return;
        // The responder has nothing to send with until the opening message is in.
        if (value->empty() || !st.session.can_send()) {
            incoming.push_now(delivery_frame(id, false));
            continue;
        }
        bool sent = false;
        try {
            co_await st.session.send_text(*value);
            sent = true;
        } catch (...) {
            incoming.push_now(delivery_frame(id, false));
            throw;
        }
        if (sent) co_await incoming.push(delivery_frame(id, true));
    }
}

net::awaitable<void> channel_on_strand(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                       std::optional<std::string> contact, std::shared_ptr<TextQueue> incoming,
                                       std::shared_ptr<TextQueue> outgoing) {
    auto ex = co_await net::this_coro::executor;
    auto st = std::make_shared<ChannelChat>(ex, profile, stream, std::move(ratchet), std::move(contact), incoming);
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
                                      std::shared_ptr<TextQueue> outgoing) {
    // The sending loop and the receiving task share the socket: one strand.
    auto strand = net::make_strand(stream.get_executor());
    co_await net::co_spawn(strand,
                           channel_on_strand(profile, stream, std::move(ratchet), is_initiator, std::move(contact),
                                             std::move(incoming), std::move(outgoing)),
                           net::use_awaitable);
}

}  // namespace hyldrex::demo
