// One chat session: payloads through the ratchet, incoming files, history.
#include "session/chat.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>

#include <boost/asio/write.hpp>

#include <hyldrex/wire.hpp>

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {
namespace {

std::string os_error_text(int err) { return std::error_code{err, std::system_category()}.message(); }

/// Received chunks collected before one write to disk: 32 chunks a write.
/// Not more: from about 1 MiB a write, the kernel backs the page cache with
/// large folios, and on virtual machines that hand free memory back to their
/// host those cost many times the copy (measured: 256 MiB written in 1 MiB
/// writes took 0.4 s of system time, in 256 KiB writes 0.05 s).
constexpr std::size_t write_batch = 256 * 1024;

}  // namespace

std::optional<uint64_t> free_space_of(const std::string& dir) {
    struct statvfs vfs {};
    if (::statvfs(dir.empty() ? "." : dir.c_str(), &vfs) != 0) return std::nullopt;
    return uint64_t{vfs.f_bavail} * uint64_t{vfs.f_frsize};
}

std::optional<uint64_t> working_dir_free_space() { return free_space_of("."); }

// ---------------------------------------------------------------------------
// Files

IncomingFiles::IncomingFiles(FreeSpace free_space) : free_space_(std::move(free_space)) {}

IncomingFiles IncomingFiles::in_folder(std::string dir) {
    IncomingFiles files{[dir] { return free_space_of(dir); }};
    files.dir_ = std::move(dir);
    return files;
}

IncomingFiles::~IncomingFiles() {
    // A file still in progress stays on disk as far as it came.
    if (current_) flush(*current_);
}

void IncomingFiles::flush(Current& c) {
    if (c.pending.empty()) return;
    if (c.write_failed || write_all(c.file.fd(), c.pending)) {
        // Lost chunks are not counted as received.
        c.write_failed = true;
        c.received -= c.pending.size();
    }
    c.pending.clear();
}

void IncomingFiles::start(const FileStart& s, ChatSink& sink) {
    if (current_) flush(*current_);
    current_.reset();
    const uint64_t id = next_id_++;
    const auto avail = free_space_();
    if (avail && (*avail < keep_free_bytes || s.size > *avail - keep_free_bytes)) {
        sink.report(FileRefused{id, s.name, s.size, FileRefused::Why::NoRoom, {}});
        return;
    }
    // A free name: never over an existing file. O_NOFOLLOW and O_EXCL: a
    // symbolic link of that name cannot lead the write elsewhere.
    std::string local;
    int fd = -1;
    for (unsigned n = 1; fd < 0 && n <= 1000; ++n) {
        local = received_file_name(s.name, n);
        if (!dir_.empty()) local = dir_ + "/" + local;
        fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        sink.report(FileRefused{id, s.name, s.size, FileRefused::Why::CannotSave, os_error_text(errno)});
        return;
    }
    sink.report(FileOffered{id, s.name, s.size, local});
    current_.emplace(Current{id, s.name, local, s.size, 0, 0, false, DurableFile{fd}, {}});
}

void IncomingFiles::chunk(std::span<const uint8_t> data, ChatSink& sink) {
    if (!current_) return;
    Current& c = *current_;
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(c.size - c.received, data.size()));
    c.pending.insert(c.pending.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(room));
    c.received += room;
    c.discarded += data.size() - room;
    if (c.pending.size() >= write_batch) {
        flush(c);
        sink.report(FileProgress{c.id, c.received, c.size});
    }
}

void IncomingFiles::end(ChatSink& sink) {
    if (!current_) return;
    Current c = std::move(*current_);
    current_.reset();
    flush(c);
    const bool mismatch = c.received != c.size || c.discarded != 0;
    sink.report(FileSaved{c.id, c.name, c.path, c.received, c.size, mismatch});
}

bool IncomingFiles::cancel(uint64_t id, ChatSink& sink) {
    if (!current_ || current_->id != id) return false;
    Current c = std::move(*current_);
    current_.reset();
    // Unlinked first: whatever is still pending never reaches a name.
    ::unlink(c.path.c_str());
    sink.report(FileRefused{c.id, c.name, c.size, FileRefused::Why::Cancelled, {}});
    return true;
}

void handle_incoming(std::span<const uint8_t> plaintext, SharedHistory* history, IncomingFiles& files, ChatSink& sink) {
    auto payload = decode_payload(plaintext);
    if (!payload) return;
    if (auto* t = std::get_if<TextMessage>(&*payload)) {
        sink.report(TextReceived{t->text});
        if (history) history->record(Direction::Received, t->text);
    } else if (auto* s = std::get_if<FileStart>(&*payload)) {
        files.start(*s, sink);
    } else if (auto* c = std::get_if<FileChunk>(&*payload)) {
        files.chunk(c->data, sink);
    } else {
        files.end(sink);
    }
}

// ---------------------------------------------------------------------------
// Sending

namespace {

/// The encoded ratchet message for `plaintext`, made under the ratchet lock.
Bytes seal_chat(SharedRatchet& shared, std::span<const uint8_t> plaintext) {
    std::lock_guard lock{shared.mu};
    if (!shared.ratchet.can_send()) throw Failure{"no sending chain yet — receive a message first"};
    auto msg = shared.ratchet.encrypt(plaintext, as_bytes(chat_ad));
    if (!msg) throw Failure{"message counter exhausted — start a new session"};
    return encode_ratchet(*msg);
}

/// Frames collected for one write: a file's many small frames leave in few writes.
constexpr std::size_t batch_bytes = 256 * 1024;
/// A regular file is read this much at a time: a whole number of chunks.
constexpr std::size_t read_block = 128 * file_chunk_size;
static_assert(read_block % file_chunk_size == 0);

/// Reads up to `out.size()` bytes, fewer only at the end of the file.
std::size_t read_up_to(int fd, std::span<uint8_t> out, const std::string& path) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure{"can't read '" + path + "': " + os_error_text(errno)};
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

}  // namespace

net::awaitable<void> send_chat(SharedRatchet& ratchet, tcp::socket& stream, std::span<const uint8_t> plaintext) {
    const Bytes message = seal_chat(ratchet, plaintext);
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Chat), message);
}

net::awaitable<SentFile> send_file(SharedRatchet& ratchet, tcp::socket& stream, std::string_view path_view,
                                   FileSendOptions options) {
    const std::string path{path_view};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure{"can't read '" + path + "': " + os_error_text(errno)};
    DurableFile guard{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Failure{"can't read '" + path + "': " + os_error_text(errno)};
    if (S_ISDIR(st.st_mode)) throw Failure{"can't read '" + path + "': " + os_error_text(EISDIR)};

    // A regular file is read as it goes; anything else whole, for its size.
    Bytes whole;
    uint64_t size = 0;
    if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
    } else {
        Bytes buf(1 << 16);
        for (;;) {
            const std::size_t n = read_up_to(fd, buf, path);
            whole.insert(whole.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
            if (n < buf.size()) break;
        }
        size = whole.size();
    }

    SentFile sent{options.name ? *options.name : sent_file_name(path), size};
    // Every payload is its own ratchet message and frame, exactly as send_chat
    // makes them; consecutive frames are only handed to the socket together.
    Bytes batch;
    batch.reserve(batch_bytes + frame_header_size + max_payload);
    auto add = [&](std::span<const uint8_t> payload) {
        const Bytes frame = frame_bytes(static_cast<uint8_t>(FrameType::Chat), seal_chat(ratchet, payload));
        batch.insert(batch.end(), frame.begin(), frame.end());
    };
    add(file_start_payload(sent.name, size));
    // The file is read a block at a time (whole chunks) and cut into chunks.
    Bytes block(S_ISREG(st.st_mode) ? read_block : 0);
    std::span<const uint8_t> rest;  // read, not yet sent
    bool at_end = false;            // the last read came up short: the file ends there
    Bytes chunk(1 + file_chunk_size);
    chunk[0] = static_cast<uint8_t>(PayloadKind::FileChunk);
    for (uint64_t sent_bytes = 0; sent_bytes < size;) {
        if (rest.empty()) {
            if (at_end) break;  // the file shrank while being sent
            if (S_ISREG(st.st_mode)) {
                const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(block.size(), size - sent_bytes));
                const std::size_t n = read_up_to(fd, std::span<uint8_t>{block.data(), want}, path);
                rest = std::span<const uint8_t>{block.data(), n};
                at_end = n < want;
            } else {
                rest = whole;
                at_end = true;
            }
            if (rest.empty()) break;
        }
        const std::size_t n = std::min(file_chunk_size, rest.size());
        std::copy_n(rest.begin(), n, chunk.begin() + 1);
        add(std::span<const uint8_t>{chunk.data(), 1 + n});
        rest = rest.subspan(n);
        sent_bytes += n;
        if (batch.size() >= batch_bytes) {
            co_await net::async_write(stream, net::buffer(batch), net::use_awaitable);
            batch.clear();
            if (options.keep_going && !options.keep_going(sent_bytes) && sent_bytes < size) {
                sent.stopped = true;
                sent.sent = sent_bytes;
                break;
            }
        }
        sent.sent = sent_bytes;
    }
    wipe(chunk);
    wipe(block);
    add(file_end_payload());
    co_await net::async_write(stream, net::buffer(batch), net::use_awaitable);
    co_return sent;
}

// ---------------------------------------------------------------------------
// The session

ChatSession::ChatSession(Profile& profile, tcp::socket& stream, Ratchet ratchet, std::optional<std::string> contact,
                         IncomingFiles files)
    : stream_(stream), ratchet_(std::move(ratchet)), files_(std::move(files)) {
    if (contact) history_ = profile.history(*contact);
}

bool ChatSession::can_send() {
    std::lock_guard lock{ratchet_.mu};
    return ratchet_.ratchet.can_send();
}

net::awaitable<void> ChatSession::send_opening() { co_await send_chat(ratchet_, stream_, {}); }

net::awaitable<void> ChatSession::send_text(std::string_view text) {
    co_await send_chat(ratchet_, stream_, text_payload(text));
    if (history_) history_->record(Direction::Sent, text);
}

net::awaitable<SentFile> ChatSession::send_file(std::string_view path, FileSendOptions options) {
    co_return co_await demo::send_file(ratchet_, stream_, path, std::move(options));
}

bool ChatSession::cancel_incoming(uint64_t id, ChatSink& sink) { return files_.cancel(id, sink); }

net::awaitable<void> ChatSession::receive(ChatSink& sink) {
    FrameReader<tcp::socket> reader{stream_};
    for (;;) {
        if (stopping_) co_return;
        FrameView frame;
        bool failed = false;
        try {
            frame = co_await reader.next_view();
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) {
            if (stopping_) co_return;
            sink.report(Disconnected{});
            co_return;
        }
        if (frame.type != static_cast<uint8_t>(FrameType::Chat)) continue;
        const auto msg = decode_ratchet(frame.payload);
        if (!msg) continue;
        std::optional<Bytes> plain;
        {
            std::lock_guard lock{ratchet_.mu};
            plain = ratchet_.ratchet.decrypt(*msg, as_bytes(chat_ad));
        }
        if (!plain) {
            sink.report(Undecryptable{});
        } else {
            handle_incoming(*plain, history_.get(), files_, sink);
            wipe(*plain);
        }
        co_await sink.room();
    }
}

void ChatSession::stop() {
    stopping_ = true;
    // Cancelling alone misses a read whose completion is already queued: the
    // receiver would resume and wait on a new read. Shutting the receiving
    // side makes every read from now on end at once.
    boost::system::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_receive, ignored);
    stream_.cancel(ignored);
}

}  // namespace hyldrex::demo
