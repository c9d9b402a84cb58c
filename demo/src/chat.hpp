// Direct chat: frames on a stream, the handshake drivers, trust on first use,
// the contact book file and the terminal chat session.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/contacts.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/secret.hpp>
#include <hyldrex/store.hpp>
#include <hyldrex/wire.hpp>

#include "failure.hpp"
#include "loop.hpp"

namespace hyldrex::demo {

using tcp = net::ip::tcp;

/// The transport label the direct TCP commands show in their banner.
constexpr std::string_view direct_via = " — direct (fast, NOT anonymous)";

// ---------------------------------------------------------------------------
// Frames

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

/// Reads frames through a buffer of its own, so that a stream of small frames
/// costs one read from the stream per many frames. The same checks as
/// read_frame_async: the header is refused before its payload is allocated.
template <typename Stream>
class FrameReader {
public:
    explicit FrameReader(Stream& stream, std::size_t capacity = 256 * 1024)
        : stream_(stream), buf_(std::max(capacity, frame_header_size)) {}

    net::awaitable<Frame> next() {
        while (end_ - begin_ < frame_header_size) co_await fill();
        const FrameHeader h = checked_header(std::span<const uint8_t, frame_header_size>{buf_.data() + begin_,
                                                                                        frame_header_size});
        begin_ += frame_header_size;
        Frame f{h.type, Bytes(h.length)};
        const std::size_t buffered = std::min<std::size_t>(h.length, end_ - begin_);
        std::copy_n(buf_.data() + begin_, buffered, f.payload.data());
        begin_ += buffered;
        if (buffered < h.length)
            co_await net::async_read(stream_, net::buffer(f.payload.data() + buffered, h.length - buffered),
                                     net::use_awaitable);
        co_return f;
    }

private:
    net::awaitable<void> fill() {
        if (begin_ == end_) begin_ = end_ = 0;
        if (end_ == buf_.size()) {  // keep the partial header, drop what was used
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(begin_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                      buf_.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        end_ += co_await stream_.async_read_some(net::buffer(buf_.data() + end_, buf_.size() - end_), net::use_awaitable);
    }

    Stream& stream_;
    Bytes buf_;
    std::size_t begin_ = 0, end_ = 0;
};

// ---------------------------------------------------------------------------
// Session setup

/// What a completed handshake hands to the chat.
struct SessionResult {
    Ratchet ratchet;
    IdentityPublic peer_id{};
    Secret<32> root;  // the pair's long-term root, derived from this session key
};

/// The connecting side: reads the hello, sends the signed reply, checks the
/// confirmation, prints the banner. Throws Failure (or the stream's error).
net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, std::string_view via, const Identity& me);

/// The accepting side: sends the hello, checks the signed reply, sends the
/// confirmation, prints the banner. Throws Failure (or the stream's error).
net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, std::string_view via, const Identity& me);

/// The three banner lines: transport, peer fingerprint, safety emoji (over the
/// session key and both identities).
void print_established(std::string_view via, std::span<const uint8_t, 32> session_key,
                       const IdentityPublic& own_id, const IdentityPublic& peer_id);

// ---------------------------------------------------------------------------
// Contact book on disk

/// The profile's contact book; a missing, unreadable or unopenable file gives
/// an empty book. The storage key is touched only once a file was read.
Contacts load_contacts();

/// Seals the book and replaces the contacts file; failures are ignored.
void save_contacts(const Contacts& book);

/// Throws Failure when `name` is too long for the contact book's file form.
void check_contact_name(std::string_view name);

/// Trust on first use: pins or checks `peer_id` under `name`, stores the root
/// the first time, prints the verdict, saves when something changed. A name
/// the book cannot hold is refused with a Failure before anything is touched.
void check_contact(const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root);

// ---------------------------------------------------------------------------
// Chat payloads

/// Associated data of every chat message.
constexpr std::string_view chat_ad = "hyldrex/chat";
/// Size of the chunks a file is sent in.
constexpr std::size_t file_chunk_size = 8192;

enum class PayloadKind : uint8_t { Text = 0, FileStart = 1, FileChunk = 2, FileEnd = 3 };

/// Kind 0 followed by the text's bytes.
Bytes text_payload(std::string_view text);
/// Kind 1, the name's length (32 bits), the name, the size (64 bits).
Bytes file_start_payload(std::string_view name, uint64_t size);
/// Kind 2 followed by the chunk.
Bytes file_chunk_payload(std::span<const uint8_t> chunk);
/// The single byte 3.
Bytes file_end_payload();

/// UTF-8 decoding that replaces each invalid sequence with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
/// "recv-" and the announced name with every character but ASCII letters,
/// digits, "-", "." and "_" replaced by "_": always a plain name in the
/// working directory.
std::string received_file_name(std::string_view announced);
/// The last component of `path`, or "file" when it has none.
std::string sent_file_name(std::string_view path);

// ---------------------------------------------------------------------------
// History and shared session state

/// The conversation log of one contact and the file it lives in.
class History {
public:
    /// Reads and opens the log; a missing or unopenable file gives an empty log.
    static History load(std::string path);
    /// Appends a message stamped now and rewrites the sealed file (failures ignored).
    void record(Direction direction, std::string_view text);

    const std::string& path() const { return path_; }
    const MessageLog& log() const { return log_; }

private:
    std::string path_;
    MessageLog log_;
};

/// The ratchet of one session behind its lock, shared by the sending side and
/// the receiving task. The lock is held for one encrypt or decrypt only.
struct SharedRatchet {
    explicit SharedRatchet(Ratchet r) : ratchet(std::move(r)) {}
    std::mutex mu;
    Ratchet ratchet;
};

/// The optional history of one session behind its own lock.
class SharedHistory {
public:
    explicit SharedHistory(std::optional<History> h) : history_(std::move(h)) {}
    /// Records under the lock, including the file write; nothing without a history.
    void record(Direction direction, std::string_view text);

private:
    std::mutex mu_;
    std::optional<History> history_;
};

/// An open file descriptor, closed on destruction.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& o) noexcept;
    ~FileHandle();
    /// Writes all of `data`; false on any failure.
    bool write_all(std::span<const uint8_t> data);

private:
    int fd_ = -1;
};

/// One incoming file in progress.
struct FileRecv {
    std::string name;  // as announced
    std::string path;  // where it is saved
    uint64_t received = 0;
    uint64_t size = 0;
    FileHandle file;
};

/// Acts on one decrypted, non-empty payload: prints text and records it,
/// starts, continues or finishes an incoming file. Malformed payloads and
/// kinds it does not know are ignored.
void handle_incoming(std::span<const uint8_t> plaintext, SharedHistory* history, std::optional<FileRecv>& current);

// ---------------------------------------------------------------------------
// Sending and the session

/// Encrypts `plaintext` under the ratchet lock, then writes it as one chat
/// frame with the lock released. Throws on a refused encryption or a write error.
net::awaitable<void> send_chat(SharedRatchet& ratchet, tcp::socket& stream, std::span<const uint8_t> plaintext);

/// Sends one file: start, chunks of 8,192 bytes, end. Throws Failure
/// "can't read '{path}': {reason}" or the first send error.
net::awaitable<void> send_file(SharedRatchet& ratchet, tcp::socket& stream, std::string_view path);

/// The terminal chat on an established connection, until the peer leaves,
/// standard input ends (both success) or an input or send error (thrown).
net::awaitable<void> run_chat(tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                              std::optional<std::string> first, std::optional<std::string> contact);

}  // namespace hyldrex::demo
