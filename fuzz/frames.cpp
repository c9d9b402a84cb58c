// Fuzz target: the program's frame reader (FrameReader of frames.hpp, as every
// connection uses it) over a stream that delivers the input in pieces split at
// points the input chooses, with a buffer capacity the input chooses too. The
// frames it yields, and where and why it stops (a refused header, or the end
// of the stream), must be exactly those of reading the whole input at once by
// the framing rules: six-byte header (version, type, length), version checked
// before the length cap, payload of that length.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/frames.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

/// A read stream holding fixed bytes that arrive in pieces: what is available
/// and what one read gives end at the current piece's end.
class PiecewiseStream {
public:
    using executor_type = net::any_io_executor;
    enum wait_type { wait_read };

    PiecewiseStream(executor_type ex, std::span<const uint8_t> bytes, std::vector<std::size_t> piece_ends)
        : ex_(std::move(ex)), bytes_(bytes), ends_(std::move(piece_ends)) {}

    executor_type get_executor() { return ex_; }

    std::size_t available(boost::system::error_code& ec) {
        ec = {};
        return piece_end() - pos_;
    }

    template <class Token>
    auto async_wait(wait_type, Token&& token) {
        return net::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto&& handler) {
                net::post(ex_, [h = std::move(handler)]() mutable { h(boost::system::error_code{}); });
            },
            token);
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return net::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto&& handler, const Buffers& bufs) {
                boost::system::error_code ec;
                std::size_t n = 0;
                if (net::buffer_size(bufs) != 0) {
                    if (pos_ == bytes_.size()) {
                        ec = net::error::eof;
                    } else {
                        n = net::buffer_copy(bufs, net::buffer(bytes_.data() + pos_, piece_end() - pos_));
                        pos_ += n;
                    }
                }
                net::post(ex_, [h = std::move(handler), ec, n]() mutable { h(ec, n); });
            },
            token, buffers);
    }

private:
    /// The end of the piece that holds the next byte.
    std::size_t piece_end() {
        while (!ends_.empty() && ends_.front() <= pos_) ends_.erase(ends_.begin());
        return ends_.empty() ? bytes_.size() : ends_.front();
    }

    executor_type ex_;
    std::span<const uint8_t> bytes_;
    std::vector<std::size_t> ends_;
    std::size_t pos_ = 0;
};

struct Outcome {
    std::vector<std::pair<uint8_t, Bytes>> frames;
    std::string refusal;  // a refused header's text; empty when the stream ended
    bool operator==(const Outcome&) const = default;
};

/// The whole stream read at once by the framing rules.
Outcome expected(std::span<const uint8_t> stream) {
    Outcome out;
    while (stream.size() >= frame_header_size) {
        const uint32_t length = load_u32_be(stream.data() + 2);
        if (stream[0] != wire_version) {
            out.refusal = "unsupported wire version";
            break;
        }
        if (length > max_payload) {
            out.refusal = "frame exceeds size cap";
            break;
        }
        if (stream.size() - frame_header_size < length) break;
        const auto payload = stream.subspan(frame_header_size, length);
        out.frames.emplace_back(stream[1], Bytes(payload.begin(), payload.end()));
        stream = stream.subspan(frame_header_size + length);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Byte 0: the reader's capacity; byte 1: the largest piece; byte 2: which
    // frames are read as views; the rest is the stream.
    const std::size_t capacity = data[0] == 255 ? 256 * 1024 : std::size_t{data[0]} * 3;
    const std::size_t largest = std::size_t{1} << (data[1] % 18);
    const uint8_t views = data[2];
    const std::span<const uint8_t> stream{data + 3, size - 3};

    // Piece ends from a generator seeded by the input.
    std::vector<std::size_t> ends;
    uint64_t x = 0x9E3779B97F4A7C15ull ^ size;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 16); ++i) x = (x ^ data[i]) * 0x100000001B3ull;
    for (std::size_t end = 0; end < stream.size();) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        end = std::min(end + 1 + x % largest, stream.size());
        ends.push_back(end);
    }

    net::io_context ctx;
    PiecewiseStream s{ctx.get_executor(), stream, std::move(ends)};
    FrameReader<PiecewiseStream> reader{s, capacity};
    Outcome got;
    bool ended = false;
    net::co_spawn(
        ctx,
        [&]() -> net::awaitable<void> {
            for (unsigned i = 0;; ++i) {
                if (views >> (i % 8) & 1) {
                    const FrameView f = co_await reader.next_view();
                    got.frames.emplace_back(f.type, Bytes(f.payload.begin(), f.payload.end()));
                } else {
                    Frame f = co_await reader.next();
                    got.frames.emplace_back(f.type, std::move(f.payload));
                }
            }
        },
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const Failure& f) {
                got.refusal = f.what();
            } catch (const boost::system::system_error& se) {
                require(se.code() == net::error::eof);
            }
            ended = true;
        });
    ctx.run();
    require(ended);
    require(got == expected(stream));
    return 0;
}
