// One chat session on an established connection, whatever shows it: sending
// text and files, receiving into a sink, incoming files and the history.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/ratchet.hpp>

#include "profile/history.hpp"
#include "profile/profile.hpp"
#include "profile/durable_file.hpp"
#include "session/payload.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {

/// The ratchet of one session behind its lock, shared by the sending side and
/// the receiving task. The lock is held for one encrypt or decrypt only.
struct SharedRatchet {
    explicit SharedRatchet(Ratchet r) : ratchet(std::move(r)) {}
    std::mutex mu;
    Ratchet ratchet;
};

// What a session reports as it receives, as values; each front-end shows them
// its own way. Texts and names are exactly as received (decoded with
// replacement): making them safe to show is the front-end's business.

/// A text message from the peer.
struct TextReceived {
    std::string text;
};
/// The peer announced a file and it is being saved at `path`. `id` numbers
/// the files of one session from 1; the other file events carry it too.
struct FileOffered {
    uint64_t id = 0;
    std::string name;  // as announced
    uint64_t size = 0;
    std::string path;  // where it is being written
};
/// Bytes of the current file written so far (reported as they reach the disk).
struct FileProgress {
    uint64_t id = 0;
    uint64_t done = 0;
    uint64_t size = 0;
};
/// The file ended. `received` is what was kept; it differs from `size` (or
/// bytes past the announced size were dropped) when `mismatch` is set.
struct FileSaved {
    uint64_t id = 0;
    std::string name;
    std::string path;  // the file actually written
    uint64_t received = 0;
    uint64_t size = 0;
    bool mismatch = false;
};
/// The announced file is not saved; its chunks are ignored.
struct FileRefused {
    enum class Why {
        NoRoom,      // it would leave less than keep_free_bytes free on the disk
        CannotSave,  // no file could be created (`error` says why)
        Cancelled,   // the receiving side stopped it while it came; what was written is removed
    };
    uint64_t id = 0;
    std::string name;
    uint64_t size = 0;
    Why why = Why::NoRoom;
    std::string error;  // the system's text, for CannotSave
};
/// A message that did not open; the session goes on.
struct Undecryptable {};
/// The connection ended or carried a bad frame; reported once, last.
struct Disconnected {};

using SessionEvent =
    std::variant<TextReceived, FileOffered, FileProgress, FileSaved, FileRefused, Undecryptable, Disconnected>;

/// Where a session reports its events, from the session's strand.
class ChatSink {
public:
    virtual ~ChatSink() = default;
    virtual void report(const SessionEvent& event) = 0;
    /// Awaited by the receiving task after each frame: a front-end that
    /// cannot keep up makes the session stop reading from the peer until it
    /// has room again. Has room at once by default.
    virtual net::awaitable<void> room() { co_return; }
};

/// Free bytes of the working directory's file system; nothing if unknown.
std::optional<uint64_t> working_dir_free_space();
/// Free bytes of the file system that holds `dir`; nothing if unknown.
std::optional<uint64_t> free_space_of(const std::string& dir);

/// Room an incoming file must leave free on the disk.
constexpr uint64_t keep_free_bytes = 64ull << 20;

/// Incoming files of one session: each saved with mode 0600 under a free
/// "recv-" name (never over an existing file), never past its announced size,
/// and refused when it would leave less than keep_free_bytes free. What
/// happens is reported to the sink given to each call. Chunks are written in
/// large batches; progress is reported after each batch reaches the disk.
class IncomingFiles {
public:
    /// Free bytes of the file system incoming files are saved on; nothing if unknown.
    using FreeSpace = std::function<std::optional<uint64_t>()>;
    /// Saves into the working directory, asking its file system for free space
    /// (tests pass a `free_space` of their own).
    explicit IncomingFiles(FreeSpace free_space = working_dir_free_space);
    /// Saves into the existing directory `dir`, asking its file system for free space.
    static IncomingFiles in_folder(std::string dir);
    IncomingFiles(IncomingFiles&&) = default;
    IncomingFiles& operator=(IncomingFiles&&) = default;
    ~IncomingFiles();

    void start(const FileStart& s, ChatSink& sink);
    void chunk(std::span<const uint8_t> data, ChatSink& sink);
    void end(ChatSink& sink);
    /// Stops saving the file `id` if it is the one coming: its file is
    /// removed, it is reported refused (Cancelled), and the rest of its chunks
    /// and its end are ignored. False when `id` is not the file coming.
    bool cancel(uint64_t id, ChatSink& sink);
    bool active() const { return current_.has_value(); }

private:
    struct Current {
        uint64_t id = 0;
        std::string name;  // as announced
        std::string path;  // where it is saved
        uint64_t size = 0;
        uint64_t received = 0;  // accepted into the file (written or pending)
        uint64_t discarded = 0;  // bytes past the announced size or lost to a write failure
        bool write_failed = false;
        DurableFile file;
        Bytes pending;
    };
    void flush(Current& c);
    FreeSpace free_space_;
    std::string dir_;  // empty: the working directory
    uint64_t next_id_ = 1;
    std::optional<Current> current_;
};

/// Acts on one decrypted payload: text goes to the sink and the history, file
/// payloads to `files`. An empty plaintext, malformed payloads and unknown
/// kinds are ignored.
void handle_incoming(std::span<const uint8_t> plaintext, SharedHistory* history, IncomingFiles& files, ChatSink& sink);

/// Encrypts `plaintext` under the ratchet lock, then writes it as one chat
/// frame with the lock released. Throws on a refused encryption or a write error.
net::awaitable<void> send_chat(SharedRatchet& ratchet, tcp::socket& stream, std::span<const uint8_t> plaintext);

struct SentFile {
    std::string name;
    uint64_t size = 0;  // as announced
    uint64_t sent = 0;  // bytes of content sent: less than `size` when stopped
    bool stopped = false;  // `keep_going` said no before the content was all sent
};

/// How a file is sent beyond its path.
struct FileSendOptions {
    /// The name announced; by default the last component of the path.
    std::optional<std::string> name;
    /// Asked after each batch handed to the socket with the content bytes sent
    /// so far; false stops the file there: its end follows at once, so the
    /// receiver finds it short.
    std::function<bool(uint64_t sent)> keep_going;
};

/// Sends one file: start, chunks of 8,192 bytes, end. A regular file is read
/// as it is sent, never whole; its size is that of the open file, and if it
/// shrinks meanwhile fewer bytes follow (the receiver reports the mismatch).
/// Other files (pipes) are read whole first, since the size comes first.
/// Throws Failure "can't read '{path}': {reason}" or the first send error.
net::awaitable<SentFile> send_file(SharedRatchet& ratchet, tcp::socket& stream, std::string_view path,
                                   FileSendOptions options = {});

/// One chat on an established connection: the handshake is done, the ratchet
/// ready. Sending and receiving run on the caller's strand.
class ChatSession {
public:
    /// `contact` names the conversation log in `profile`; without it nothing
    /// is recorded. Incoming files are saved by `files` (by default in the
    /// working directory).
    ChatSession(Profile& profile, tcp::socket& stream, Ratchet ratchet, std::optional<std::string> contact,
                IncomingFiles files = IncomingFiles{});

    /// The session's history, shared with other sessions of the profile (null without a contact).
    const std::shared_ptr<SharedHistory>& history() const { return history_; }
    /// Whether the ratchet has a sending chain (the responder waits for the opening message).
    bool can_send();

    /// The initiator's empty opening message.
    net::awaitable<void> send_opening();
    /// Sends a text message and records it as sent.
    net::awaitable<void> send_text(std::string_view text);
    /// Sends a file (see send_file).
    net::awaitable<SentFile> send_file(std::string_view path, FileSendOptions options = {});
    /// Stops saving the incoming file `id` (IncomingFiles::cancel); on the
    /// strand of the session.
    bool cancel_incoming(uint64_t id, ChatSink& sink);

    /// Receives until the connection ends, reporting to `sink`; cancelled by
    /// cancelling the stream's operations (stop()).
    net::awaitable<void> receive(ChatSink& sink);
    /// Cancels what waits on the stream.
    void stop();

private:
    tcp::socket& stream_;
    SharedRatchet ratchet_;
    std::shared_ptr<SharedHistory> history_;
    IncomingFiles files_;
    bool stopping_ = false;
};

}  // namespace hyldrex::demo
