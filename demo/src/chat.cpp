// Direct chat: handshake drivers, trust on first use, payloads, history and the terminal session.
#include "chat.hpp"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <hyldrex/crypto.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/handshake.hpp>
#include <hyldrex/keystore.hpp>

#include "profile.hpp"
#include "stdin_lines.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view mitm_text = "peer identity verification FAILED — aborting (possible MITM)";

std::string os_error_text(int err) { return std::error_code{err, std::system_category()}.message(); }

}  // namespace

// ---------------------------------------------------------------------------
// Frames

Bytes frame_bytes(uint8_t type, std::span<const uint8_t> payload) {
    auto frame = encode_frame(type, payload);
    if (!frame) throw Failure{"frame too large"};
    return std::move(*frame);
}

FrameHeader checked_header(std::span<const uint8_t, frame_header_size> head) {
    const ParsedHeader p = parse_frame_header(head);
    if (p.error) throw Failure{std::string(frame_error_text(*p.error))};
    return *p.header;
}

// ---------------------------------------------------------------------------
// Session setup

void print_established(std::string_view via, std::span<const uint8_t, 32> session_key,
                       const IdentityPublic& own_id, const IdentityPublic& peer_id) {
    out("post-quantum session established ✓ (X25519 + ML-KEM-768" + std::string(via) + ")\n");
    out("verified peer identity: " + fingerprint(peer_id) + "\n");
    out("safety check (compare with your peer out-of-band): " + safety_emoji(session_key, own_id, peer_id) + "\n");
}

net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, std::string_view via, const Identity& me) {
    const Frame hello_frame = co_await read_frame_async(stream);
    if (hello_frame.type != static_cast<uint8_t>(FrameType::Hello)) throw Failure{"expected a handshake hello"};
    const auto hello = decode_hello(hello_frame.payload);
    if (!hello) throw Failure{"malformed hello"};

    handshake::InitiatorResult step = handshake::initiator_step_auth(*hello, me);
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::AuthReply), encode_auth_reply(step.reply));

    const Frame confirm_frame = co_await read_frame_async(stream);
    if (confirm_frame.type != static_cast<uint8_t>(FrameType::Confirm)) throw Failure{"expected a responder confirm"};
    const auto confirm = decode_auth_confirm(confirm_frame.payload);
    if (!confirm) throw Failure{"malformed confirm"};
    const auto peer_id = handshake::initiator_verify_confirm(step.auth_transcript, *confirm);
    if (!peer_id) throw Failure{std::string(mitm_text)};

    print_established(via, step.session_key.view(), me.public_key(), *peer_id);
    Secret<32> root = pairwise_root(step.session_key.view());
    Ratchet ratchet = Ratchet::init_initiator(step.session_key.view(), hello->x_pub);
    co_return SessionResult{std::move(ratchet), *peer_id, std::move(root)};
}

net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, std::string_view via, const Identity& me) {
    auto [state, hello] = handshake::responder_init();
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Hello), encode_hello(hello));

    const Frame reply_frame = co_await read_frame_async(stream);
    if (reply_frame.type != static_cast<uint8_t>(FrameType::AuthReply)) throw Failure{"expected an authenticated reply"};
    const auto reply = decode_auth_reply(reply_frame.payload);
    if (!reply) throw Failure{"malformed auth reply"};
    auto done = handshake::responder_finish_auth(std::move(state), *reply, me);
    if (!done) throw Failure{std::string(mitm_text)};

    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Confirm), encode_auth_confirm(done->confirm));

    print_established(via, done->session_key.view(), me.public_key(), done->peer_id);
    Secret<32> root = pairwise_root(done->session_key.view());
    Ratchet ratchet = Ratchet::init_responder(done->session_key.view(), std::move(done->x_secret));
    co_return SessionResult{std::move(ratchet), done->peer_id, std::move(root)};
}

// ---------------------------------------------------------------------------
// Contact book on disk

Contacts load_contacts() {
    auto blob = read_file(data_file("contacts"));
    if (!blob) return {};
    auto book = Contacts::from_encrypted(storage_key(), *blob);
    return book ? std::move(*book) : Contacts{};
}

void save_contacts(const Contacts& book) {
    write_profile_file(data_file("contacts"), book.to_encrypted(storage_key()));
}

void check_contact_name(std::string_view name) {
    if (name.size() > max_contact_name)
        throw Failure{"contact name too long: " + std::to_string(name.size()) + " bytes (the contact book holds at most " +
                      std::to_string(max_contact_name) + ")"};
}

void check_contact(const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root) {
    check_contact_name(name);
    Contacts book = load_contacts();
    const PinCheck pin = book.verify_or_pin(name, peer_id);
    bool stored_root = false;
    if (pin.kind != PinCheck::Kind::Changed) {
        PairwiseRoot r;
        std::copy(root.begin(), root.end(), r.begin());
        stored_root = book.establish_root(name, r);
        wipe(r);
    }
    const std::string quoted = "\"" + name + "\"";
    switch (pin.kind) {
    case PinCheck::Kind::New:
        out("📌 new contact '" + name + "' pinned (trust-on-first-use, NOT yet verified)\n");
        out("    compare the safety emoji out-of-band, then run: hyldrex-demo verify " + quoted + "\n");
        break;
    case PinCheck::Kind::Known:
        if (book.is_verified(name)) {
            out("✅ known contact '" + name + "' — identity matches your VERIFIED pin\n");
        } else {
            out("✓ known contact '" + name + "' — identity matches the pin (not yet verified)\n");
            out("    to verify: compare the safety emoji, then run: hyldrex-demo verify " + quoted + "\n");
        }
        break;
    case PinCheck::Kind::Changed:
        out("⚠️  WARNING: identity for '" + name + "' has CHANGED since you pinned it!\n");
        out("     previously pinned: " + key_fingerprint(pin.pinned) + "\n");
        out("     now presenting:    " + key_fingerprint(peer_id) + "\n");
        out("     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
        break;
    }
    if (pin.kind == PinCheck::Kind::New || stored_root) save_contacts(book);
}

// ---------------------------------------------------------------------------
// Chat payloads

Bytes text_payload(std::string_view text) {
    ByteWriter w{1 + text.size()};
    w.put_u8(static_cast<uint8_t>(PayloadKind::Text));
    w.put(as_bytes(text));
    return std::move(w).finish();
}

Bytes file_start_payload(std::string_view name, uint64_t size) {
    ByteWriter w{1 + 4 + name.size() + 8};
    w.put_u8(static_cast<uint8_t>(PayloadKind::FileStart));
    w.put_u32_be(static_cast<uint32_t>(name.size()));
    w.put(as_bytes(name));
    w.put_u64_be(size);
    return std::move(w).finish();
}

Bytes file_chunk_payload(std::span<const uint8_t> chunk) {
    ByteWriter w{1 + chunk.size()};
    w.put_u8(static_cast<uint8_t>(PayloadKind::FileChunk));
    w.put(chunk);
    return std::move(w).finish();
}

Bytes file_end_payload() { return Bytes{static_cast<uint8_t>(PayloadKind::FileEnd)}; }

std::string utf8_lossy(std::span<const uint8_t> in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const uint8_t b = in[i];
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length of the sequence and the range its second byte must lie in
        // (Unicode table 3-7: no overlongs, surrogates or code points past U+10FFFF).
        std::size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) len = 3, lo = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) len = 3, hi = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) len = 4, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) len = 4, hi = 0x8F;
        std::size_t j = i + 1;
        bool ok = len != 0;
        for (std::size_t k = 1; ok && k < len; ++k, ++j) {
            const uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
            ok = j < in.size() && in[j] >= lo_k && in[j] <= hi_k;
            if (!ok) break;
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(in.data() + i), len);
            i += len;
        } else {
            // One replacement for the longest prefix of a valid sequence.
            out += replacement;
            i = std::max(j, i + 1);
        }
    }
    return out;
}

std::string received_file_name(std::string_view announced) {
    std::string out = "recv-";
    const auto b = as_bytes(announced);
    for (std::size_t i = 0; i < b.size();) {
        const uint8_t c = b[i];
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
        // A character is one lead byte and its continuation bytes.
        ++i;
        if (c >= 0x80)
            while (i < b.size() && (b[i] & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string sent_file_name(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return "file";
    return utf8_lossy(as_bytes(last));
}

// ---------------------------------------------------------------------------
// History and shared state

History History::load(std::string path) {
    History h;
    h.path_ = std::move(path);
    if (auto blob = read_file(h.path_)) {
        if (auto log = MessageLog::from_encrypted(storage_key(), *blob)) h.log_ = std::move(*log);
    }
    return h;
}

void History::record(Direction direction, std::string_view text) {
    log_.append(direction, now_ms(), text);
    write_profile_file(path_, log_.to_encrypted(storage_key()));
}

void SharedHistory::record(Direction direction, std::string_view text) {
    std::lock_guard lock{mu_};
    if (history_) history_->record(direction, text);
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileHandle::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

void handle_incoming(std::span<const uint8_t> plaintext, SharedHistory* history, std::optional<FileRecv>& current) {
    if (plaintext.empty()) return;
    const auto body = plaintext.subspan(1);
    switch (static_cast<PayloadKind>(plaintext[0])) {
    case PayloadKind::Text: {
        const std::string text = utf8_lossy(body);
        out("peer> " + text + "\n");
        if (history) history->record(Direction::Received, text);
        return;
    }
    case PayloadKind::FileStart: {
        ByteReader r{body};
        if (body.size() < 4) return;
        const uint32_t name_len = r.u32_be();
        if (r.remaining() < uint64_t{name_len} + 8) return;
        const std::string name = utf8_lossy(r.take(name_len));
        const uint64_t size = r.u64_be();
        const std::string local = received_file_name(name);
        // O_NOFOLLOW: a symbolic link of that name must not lead the write out of this directory.
        const int fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            out("[cannot save incoming file: " + os_error_text(errno) + "]\n");
            return;
        }
        out("[receiving file '" + name + "' (" + std::to_string(size) + " bytes) -> " + local + "]\n");
        current.emplace(FileRecv{name, local, 0, size, FileHandle{fd}});
        return;
    }
    case PayloadKind::FileChunk:
        if (!current) return;
        if (current->file.write_all(body)) current->received += body.size();
        return;
    case PayloadKind::FileEnd: {
        if (!current) return;
        FileRecv done = std::move(*current);
        current.reset();
        const char* mismatch = done.received != done.size ? " [SIZE MISMATCH]" : "";
        out("✓ received file '" + done.name + "' (" + std::to_string(done.received) + " bytes)" + mismatch + " -> " +
            done.path + "\n");
        return;  // the file is closed here
    }
    }
    // Kinds above 3 are ignored.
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

/// The whole content of a file, read straight into one uninitialised buffer.
struct FileContent {
    std::unique_ptr<uint8_t[]> bytes;
    std::size_t size = 0;
    std::span<const uint8_t> view() const { return {bytes.get(), size}; }
};

/// The whole content of `path`, or Failure "can't read '{path}': {reason}".
FileContent read_whole(std::string_view path) {
    const std::string p{path};
    auto fail = [&](int e) { return Failure{"can't read '" + p + "': " + os_error_text(e)}; };
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw fail(errno);
    FileHandle guard{fd};  // closes the descriptor on every path
    struct stat st {};
    std::size_t capacity = 1 << 16;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) capacity = static_cast<std::size_t>(st.st_size) + 1;
    FileContent c{std::make_unique_for_overwrite<uint8_t[]>(capacity), 0};
    for (;;) {
        if (c.size == capacity) {  // the file grew, or its size was unknown
            auto bigger = std::make_unique_for_overwrite<uint8_t[]>(capacity * 2);
            std::copy_n(c.bytes.get(), c.size, bigger.get());
            c.bytes = std::move(bigger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd, c.bytes.get() + c.size, capacity - c.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw fail(errno);
        if (n == 0) break;
        c.size += static_cast<std::size_t>(n);
    }
    return c;
}

/// Frames collected for one write: a file's many small frames leave in few writes.
constexpr std::size_t batch_bytes = 256 * 1024;

}  // namespace

net::awaitable<void> send_chat(SharedRatchet& ratchet, tcp::socket& stream, std::span<const uint8_t> plaintext) {
    const Bytes message = seal_chat(ratchet, plaintext);
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Chat), message);
}

net::awaitable<void> send_file(SharedRatchet& ratchet, tcp::socket& stream, std::string_view path) {
    const FileContent data = read_whole(path);
    const std::string name = sent_file_name(path);
    // Every payload is its own ratchet message and frame, exactly as send_chat
    // makes them; consecutive frames are only handed to the socket together.
    Bytes batch;
    batch.reserve(batch_bytes + frame_header_size + max_payload);
    auto add = [&](std::span<const uint8_t> payload) {
        const Bytes frame = frame_bytes(static_cast<uint8_t>(FrameType::Chat), seal_chat(ratchet, payload));
        batch.insert(batch.end(), frame.begin(), frame.end());
    };
    add(file_start_payload(name, data.size));
    for (std::size_t off = 0; off < data.size; off += file_chunk_size) {
        add(file_chunk_payload(data.view().subspan(off, std::min(file_chunk_size, data.size - off))));
        if (batch.size() >= batch_bytes) {
            co_await net::async_write(stream, net::buffer(batch), net::use_awaitable);
            batch.clear();
        }
    }
    add(file_end_payload());
    co_await net::async_write(stream, net::buffer(batch), net::use_awaitable);
    out("you> [sent file '" + name + "' (" + std::to_string(data.size) + " bytes)]\n");
}

// ---------------------------------------------------------------------------
// The session

namespace {

/// What the input loop waits for: a line (or the end of input), the peer's
/// disconnection, or the end of the receiving task. One queue, in arrival order.
struct ChatEvent {
    enum class Kind { Input, Disconnected, ReceiverDone };
    Kind kind;
    InputItem input;
};

using EventQueue = net::experimental::concurrent_channel<void(boost::system::error_code, ChatEvent)>;

/// State shared by the input loop and the receiving task of one session.
struct ChatState {
    ChatState(net::any_io_executor ex, Ratchet r, std::optional<History> h)
        : ratchet(std::move(r)), history(std::move(h)), events(std::move(ex), 16) {}

    SharedRatchet ratchet;
    SharedHistory history;
    EventQueue events;
    std::optional<FileRecv> incoming;  // the receiving task's only
    bool stopping = false;             // set by the input loop; both run on one strand
    bool receiver_done = false;
    bool input_requested = false;

    void post(ChatEvent::Kind kind, InputItem input = {}) {
        // The queue has room for every event a session can have outstanding.
        events.try_send(boost::system::error_code{}, ChatEvent{kind, std::move(input)});
    }
};

net::awaitable<void> receive_loop(std::shared_ptr<ChatState> st, tcp::socket& stream) {
    FrameReader<tcp::socket> reader{stream};
    for (;;) {
        if (st->stopping) co_return;
        Frame frame;
        bool failed = false;
        try {
            frame = co_await reader.next();
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) {
            if (st->stopping) co_return;
            out("\n[peer disconnected]\n");
            st->post(ChatEvent::Kind::Disconnected);
            co_return;
        }
        if (frame.type != static_cast<uint8_t>(FrameType::Chat)) continue;
        const auto msg = decode_ratchet(frame.payload);
        if (!msg) continue;
        std::optional<Bytes> plain;
        {
            std::lock_guard lock{st->ratchet.mu};
            plain = st->ratchet.ratchet.decrypt(*msg, as_bytes(chat_ad));
        }
        if (!plain) {
            out("[undecryptable message dropped]\n");
            continue;
        }
        if (plain->empty()) continue;  // the initiator's opening message
        handle_incoming(*plain, &st->history, st->incoming);
        wipe(*plain);
    }
}

/// Stops the receiving task and waits until it has ended; hands unused input back.
net::awaitable<void> stop_session(const std::shared_ptr<ChatState>& st, tcp::socket& stream) {
    StdinLines& input = StdinLines::instance();
    input.withdraw();
    st->stopping = true;
    if (!st->receiver_done) {
        boost::system::error_code ignored;
        stream.cancel(ignored);
    }
    for (;;) {
        // Drain what is queued; wait only while the receiver is still running.
        bool got = false;
        ChatEvent ev{};
        if (st->receiver_done) {
            st->events.try_receive([&](boost::system::error_code, ChatEvent e) {
                ev = std::move(e);
                got = true;
            });
            if (!got) break;
        } else {
            auto [ec, e] = co_await st->events.async_receive(net::as_tuple(net::use_awaitable));
            if (ec) break;
            ev = std::move(e);
        }
        if (ev.kind == ChatEvent::Kind::ReceiverDone) st->receiver_done = true;
        if (ev.kind == ChatEvent::Kind::Input) input.give_back(std::move(ev.input));
    }
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

/// The input side: sends what the user types until the session ends.
net::awaitable<void> input_loop(const std::shared_ptr<ChatState>& st, tcp::socket& stream, bool is_initiator,
                                const std::optional<std::string>& first) {
    if (is_initiator) {
        co_await send_chat(st->ratchet, stream, {});
        if (first) {
            co_await send_chat(st->ratchet, stream, text_payload(*first));
            out("you> " + *first + "\n");
            st->history.record(Direction::Sent, *first);
        }
    }
    out("--- chat ready: type a line + Enter to send, or '/file <path>' to send a file (Ctrl-C to quit) ---\n");

    StdinLines& input = StdinLines::instance();
    for (;;) {
        if (!st->input_requested) {
            st->input_requested = true;
            input.request([st](InputItem item) { st->post(ChatEvent::Kind::Input, std::move(item)); });
        }
        auto [ec, ev] = co_await st->events.async_receive(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        switch (ev.kind) {
        case ChatEvent::Kind::Disconnected:
            co_return;
        case ChatEvent::Kind::ReceiverDone:
            // The receiver only ends on its own when the connection is gone.
            st->receiver_done = true;
            co_return;
        case ChatEvent::Kind::Input:
            break;
        }
        st->input_requested = false;
        if (ev.input.kind == InputItem::Kind::End) co_return;
        if (ev.input.kind == InputItem::Kind::Error) throw Failure{ev.input.text};

        const std::string& line = ev.input.text;
        if (line.empty()) continue;
        bool ready;
        {
            std::lock_guard lock{st->ratchet.mu};
            ready = st->ratchet.ratchet.can_send();
        }
        if (!ready) {
            out("[not ready to send yet — waiting for the peer's first message]\n");
            continue;
        }
        if (line == "/help") {
            out("  commands:  /file <path>  — send a file     /help — this help\n");
            out("  anything else is sent as a text message. Ctrl-C to quit.\n");
            continue;
        }
        if (line.starts_with("/file ")) {
            std::string failure;
            try {
                co_await send_file(st->ratchet, stream, trim(std::string_view{line}.substr(6)));
            } catch (const std::exception& e) {
                failure = error_text(e);
            }
            if (!failure.empty()) out("[" + failure + "]\n");
            continue;
        }
        co_await send_chat(st->ratchet, stream, text_payload(line));
        st->history.record(Direction::Sent, line);
    }
}

net::awaitable<void> chat_on_strand(tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                                    std::optional<std::string> first, std::optional<std::string> contact) {
    std::optional<History> history;
    if (contact) history = History::load(history_file(*contact));
    if (history && !history->log().is_empty()) {
        out("--- " + std::to_string(history->log().len()) + " earlier message(s) with this contact ---\n");
        for (const Message& m : history->log().messages())
            out(std::string("  [history] ") + (m.direction == Direction::Received ? "peer" : "you") + "> " + m.text +
                "\n");
        out("--- end of history ---\n");
    }

    auto ex = co_await net::this_coro::executor;
    auto st = std::make_shared<ChatState>(ex, std::move(ratchet), std::move(history));
    net::co_spawn(ex, receive_loop(st, stream),
                  [st](std::exception_ptr) { st->post(ChatEvent::Kind::ReceiverDone); });

    std::exception_ptr failure;
    try {
        co_await input_loop(st, stream, is_initiator, first);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await stop_session(st, stream);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

net::awaitable<void> run_chat(tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                              std::optional<std::string> first, std::optional<std::string> contact) {
    // Both activities of the session run on one strand, so the socket is never
    // used from two threads at once; the ratchet and history locks stay for
    // callers that share them across executors.
    auto strand = net::make_strand(stream.get_executor());
    co_await net::co_spawn(strand,
                           chat_on_strand(stream, std::move(ratchet), is_initiator, std::move(first), std::move(contact)),
                           net::use_awaitable);
}

}  // namespace hyldrex::demo
