// Frames on an asynchronous byte stream, and waits with a deadline.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/wire.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"

namespace hyldrex::demo {

struct Frame {
    uint8_t type = 0;
    Bytes payload;
};

/// The bytes of one frame; throws Failure "frame too large" above the cap.
Bytes frame_bytes(uint8_t type, std::span<const uint8_t> payload);

/// Checks a frame header; throws Failure with the refusal's text.
FrameHeader checked_header(std::span<const uint8_t, frame_header_size> head);

/// Reads one frame. The header is checked (version, then cap) before the
/// payload buffer is allocated. Stream errors are thrown as they come.
template <typename Stream>
net::awaitable<Frame> read_frame_async(Stream& stream) {
    std::array<uint8_t, frame_header_size> head{};
    co_await net::async_read(stream, net::buffer(head), net::use_awaitable);
    const FrameHeader h = checked_header(head);
    Frame f{h.type, Bytes(h.length)};
    if (h.length != 0) co_await net::async_read(stream, net::buffer(f.payload), net::use_awaitable);
    co_return f;
}

/// Writes one whole frame with a single write-all operation.
template <typename Stream>
net::awaitable<void> write_frame_async(Stream& stream, uint8_t type, std::span<const uint8_t> payload) {
    const Bytes frame = frame_bytes(type, payload);
    co_await net::async_write(stream, net::buffer(frame), net::use_awaitable);
}

/// One frame whose payload is a view into the reader that produced it.
struct FrameView {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};

/// Reads frames through a buffer of its own, so that a stream of small frames
/// costs one read from the stream per many frames. The same checks as
/// read_frame_async: the header is refused before its payload is allocated.
/// A frame that fits the buffer is gathered in it; a larger one is read into
/// a payload of its own. The buffer is given back whenever the reader would
/// wait for bytes with none buffered, so an idle reader holds no buffer, and a
/// busy one keeps the same buffer from frame to frame.
template <typename Stream>
class FrameReader {
public:
    explicit FrameReader(Stream& stream, std::size_t capacity = 256 * 1024)
        : stream_(stream), capacity_(std::max(capacity, frame_header_size)) {}

    /// The next frame, its payload copied out.
    net::awaitable<Frame> next() {
        const FrameView f = co_await next_view();
        co_return Frame{f.type, Bytes(f.payload.begin(), f.payload.end())};
    }

    /// The next frame, its payload valid until the next call.
    net::awaitable<FrameView> next_view() {
        Bytes{}.swap(large_);
        co_await gather(frame_header_size);
        const FrameHeader h = checked_header(std::span<const uint8_t, frame_header_size>{buf_.data() + begin_,
                                                                                        frame_header_size});
        const std::size_t whole = frame_header_size + std::size_t{h.length};
        if (whole <= capacity_) {
            co_await gather(whole);
            const std::span<const uint8_t> payload{buf_.data() + begin_ + frame_header_size, h.length};
            begin_ += whole;
            co_return FrameView{h.type, payload};
        }
        begin_ += frame_header_size;
        large_.resize(h.length);
        const std::size_t buffered = std::min<std::size_t>(h.length, end_ - begin_);
        std::copy_n(buf_.data() + begin_, buffered, large_.data());
        begin_ += buffered;
        if (buffered < h.length)
            co_await net::async_read(stream_, net::buffer(large_.data() + buffered, h.length - buffered),
                                     net::use_awaitable);
        co_return FrameView{h.type, large_};
    }

private:
    /// Reads until at least `n` (at most the capacity) bytes are buffered.
    net::awaitable<void> gather(std::size_t n) {
        while (end_ - begin_ < n) {
            if (begin_ == end_) {
                begin_ = end_ = 0;
                if (!waiting()) {
                    // Wait for the next bytes without a buffer of our own: an
                    // idle connection costs nothing but its socket.
                    Bytes{}.swap(buf_);
                    co_await stream_.async_wait(Stream::wait_read, net::use_awaitable);
                }
            }
            if (buf_.empty()) buf_.resize(capacity_);
            if (buf_.size() - begin_ < n) {  // keep the partial frame, drop what was used
                std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_),
                          buf_.begin() + static_cast<std::ptrdiff_t>(end_), buf_.begin());
                end_ -= begin_;
                begin_ = 0;
            }
            end_ += co_await stream_.async_read_some(net::buffer(buf_.data() + end_, buf_.size() - end_),
                                                     net::use_awaitable);
        }
    }

    /// Whether bytes are ready on the stream now.
    bool waiting() {
        boost::system::error_code ec;
        const std::size_t n = stream_.available(ec);
        return !ec && n != 0;
    }

    Stream& stream_;
    std::size_t capacity_;
    Bytes buf_;
    std::size_t begin_ = 0, end_ = 0;
    Bytes large_;  // the payload of a frame larger than the buffer
};

/// Runs `op` on the calling coroutine's executor, giving up after `limit`: the
/// operation is cancelled, and once it has ended Failure `what` is thrown. An
/// error of the operation itself is thrown as it is, at once. Callers run on a
/// strand (or a single thread), so the cancellation never races the operation.
template <typename T>
net::awaitable<T> within(std::chrono::steady_clock::duration limit, net::awaitable<T> op, std::string what) {
    namespace ex = net::experimental;
    auto exec = co_await net::this_coro::executor;
    net::steady_timer timer{exec, limit};
    if constexpr (std::is_void_v<T>) {
        auto [order, failure, timer_ec] =
            co_await ex::make_parallel_group(net::co_spawn(exec, std::move(op), net::deferred),
                                             timer.async_wait(net::deferred))
                .async_wait(ex::wait_for_one(), net::use_awaitable);
        if (order[0] == 1 && !timer_ec) throw Failure{what};
        if (failure) std::rethrow_exception(failure);
    } else {
        // The value travels in an optional: the group needs a default for the
        // case where the operation ends with an exception.
        auto boxed = [](net::awaitable<T> o) -> net::awaitable<std::optional<T>> { co_return co_await std::move(o); };
        auto [order, failure, value, timer_ec] =
            co_await ex::make_parallel_group(net::co_spawn(exec, boxed(std::move(op)), net::deferred),
                                             timer.async_wait(net::deferred))
                .async_wait(ex::wait_for_one(), net::use_awaitable);
        if (order[0] == 1 && !timer_ec) throw Failure{what};
        if (failure) std::rethrow_exception(failure);
        co_return std::move(*value);
    }
}

}  // namespace hyldrex::demo
