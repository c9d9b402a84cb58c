// The direct chat's program layer in process: frames and handshakes over loopback
// sockets, trust on first use, sending and receiving files, names and time stamps.
#include <gtest/gtest.h>

#include <chrono>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <hyldrex/crypto.hpp>
#include <hyldrex/handshake.hpp>
#include "profile/durable_file.hpp"

#include "../../core/src/ratchet_internals.hpp"
#include "session/chat.hpp"
#include "terminal/chat_terminal.hpp"
#include "terminal/direct.hpp"
#include "base/frames.hpp"
#include "session/session_setup.hpp"
#include "terminal/contacts_cmd.hpp"
#include "profile/profile.hpp"
#include "in_temp_dir.hpp"
#include "loopback.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

using test::failure_of;
using test::Loopback;
using test::value_of;

/// A task's result in an optional, for results that cannot be default-made
/// (the futures of co_spawn need one for the failure path).
template <typename T>
net::awaitable<std::optional<T>> boxed(net::awaitable<T> task) {
    // Awaiting the task and returning its value wraps it in an engaged optional. An exception
    // thrown by the task passes through unchanged, so failure_of still reads the task's own
    // message.
    co_return co_await std::move(task);
}

// Builds a bare six-byte frame header with no payload after it: the version byte, the type byte,
// then the length as a big-endian 32-bit number. For example, header(1, 4, 65537) gives the bytes
// 01 04 00 01 00 01.
Bytes header(uint8_t version, uint8_t type, uint32_t length) {
    Bytes h(6);
    h[0] = version;
    h[1] = type;
    store_u32_be(h.data() + 2, length);
    return h;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::string file_text(const std::string& path) { return test::slurp(path); }

using test::InTempDir;

// Tests compare this number before and after a contacts operation: a file replaced by a newly
// written one gets a new inode, so an equal number means the file was left in place. A path that
// cannot be stat-ed gives 0.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---------------------------------------------------------------------------
// Frames

TEST(Frames, PayloadOfExactlyTheCapRoundTripsAndOneMoreIsRefusedUnwritten) {
    // Both ends, a and b, belong to one loop. spawn queues a task whose result is read through
    // value_of or failure_of once settle has run the loop.
    Loopback io;
    // A payload of exactly max_payload bytes, with byte i set to i * 7 + 1, so a dropped or
    // shifted byte would change the comparison.
    Bytes big(max_payload);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
    // Writer and reader run together on the same loop, so a payload larger than the socket buffers
    // still drains while it is written.
    auto writer = io.spawn(write_frame_async(io.a, 4, big));
    auto reader = io.spawn(read_frame_async(io.b));
    io.settle();
    EXPECT_EQ(failure_of(writer), "");
    Frame f = value_of(reader);
    EXPECT_EQ(f.type, 4);
    EXPECT_EQ(f.payload, big);

    // One extra byte makes the payload max_payload + 1, a single byte over the cap.
    big.push_back(0);
    auto refused = io.spawn(write_frame_async(io.a, 4, big));
    io.settle();
    // The writer refuses before writing anything, so this task fails without having touched the
    // socket.
    EXPECT_EQ(failure_of(refused), "frame too large");
    // Nothing of the refused frame reached the stream: the reader meets the end at once.
    io.a.shutdown(tcp::socket::shutdown_send);
    // Had any byte of the refused frame been written, this read would return or fail on that data
    // instead of meeting the end of the stream.
    auto rest = io.spawn(read_frame_async(io.b));
    io.settle();
    EXPECT_EQ(failure_of(rest), "connection closed by peer");
}

// Version 0, 2 and 9 are all refused, and lengths of 65,537 and 0xFFFFFFFF both get the size-cap
// message. The largest 32-bit length is refused the same way as one just over the cap.
TEST(Frames, BadHeadersAreRefusedBeforeAnyPayloadIsRead) {
    // Only the header is sent: a reader that waited for the payload would never finish.
    const struct {
        Bytes head;
        std::string error;
    } cases[] = {
        {header(1, 4, 65537), "frame exceeds size cap"},
        {header(1, 4, 0xFFFFFFFF), "frame exceeds size cap"},
        {header(2, 4, 70000), "unsupported wire version"},  // version is checked first
        {header(0, 4, 0), "unsupported wire version"},
        {header(9, 1, 16), "unsupported wire version"},
    };
    // Each case uses a fresh connection, since a refused header leaves its stream in the middle of
    // a frame.
    for (const auto& c : cases) {
        Loopback io;
        io.send_raw(io.a, c.head);
        auto r = io.spawn(read_frame_async(io.b));
        io.settle();
        EXPECT_EQ(failure_of(r), c.error) << test::to_hex(c.head);
    }
}

// A zero-length frame and a three-byte frame arrive in one write. The first read must stop right
// after its six header bytes, leaving the second frame whole for the next read.
TEST(Frames, ZeroLengthFrameIsAnEmptyPayloadAndTheNextFrameFollows) {
    Loopback io;
    Bytes both = header(1, 7, 0);
    Bytes second = header(1, 4, 3);
    both.insert(both.end(), second.begin(), second.end());
    both.insert(both.end(), {'a', 'b', 'c'});
    io.send_raw(io.a, both);
    auto first = io.spawn(read_frame_async(io.b));
    io.settle();
    Frame f1 = value_of(first);
    // The second read starts only after the first has finished, so it sees exactly what the first
    // left unread.
    auto next = io.spawn(read_frame_async(io.b));
    io.settle();
    Frame f2 = value_of(next);
    EXPECT_EQ(f1.type, 7);
    EXPECT_TRUE(f1.payload.empty());
    EXPECT_EQ(f2.type, 4);
    EXPECT_EQ(f2.payload, bytes_of("abc"));
}

TEST(Frames, StreamEndingInsideAHeaderOrPayloadIsAnIoError) {
    // The partials are three bytes of a six-byte header, and a full header announcing five bytes
    // followed by only two of them.
    for (const Bytes& partial : {Bytes{1, 4, 0}, Bytes{1, 4, 0, 0, 0, 5, 'x', 'y'}}) {
        Loopback io;
        io.send_raw(io.a, partial);
        // Ending the send side ends the stream, so the reader meets the end partway through the
        // header or the payload.
        io.a.shutdown(tcp::socket::shutdown_send);
        auto r = io.spawn(read_frame_async(io.b));
        io.settle();
        EXPECT_EQ(failure_of(r), "connection closed by peer") << partial.size();
    }
}

// One wire is read through readers of several buffer capacities while it is written in pieces of
// several sizes. Every combination must yield the same five frames and then the same refusal.
TEST(Frames, BufferedReaderReturnsTheSameFramesHoweverTheBytesArrive) {
    // Frames shorter and longer than the reader's buffer, an empty one, then a bad header.
    std::vector<Bytes> payloads = {Bytes{}, Bytes(3, 0x33), Bytes(25, 0x25), Bytes(1, 0x01), Bytes(7, 0x07)};
    // With six-byte headers the good frames take 5 × 6 + (0 + 3 + 25 + 1 + 7) = 66 bytes, and the
    // bad header makes it 72 bytes in all.
    Bytes wire;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        // Types 10 to 14 number the frames, so a frame read out of order or twice shows as a wrong
        // type.
        const Bytes f = frame_bytes(static_cast<uint8_t>(10 + i), payloads[i]);
        wire.insert(wire.end(), f.begin(), f.end());
    }
    // A length of 65,537 is over the cap, so the reader must fail on this header once the five
    // good frames are out.
    const Bytes bad = header(1, 4, 65537);
    wire.insert(wire.end(), bad.begin(), bad.end());

    // A capacity of 1 is smaller than a header, 6 holds exactly one header, 10 holds a header and
    // part of a payload, and 4096 holds the whole 72-byte wire.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{6}, std::size_t{10}, std::size_t{4096}}) {
        // Pieces of five bytes split every six-byte header across two writes. Pieces of one byte
        // and of the whole wire are the two extremes.
        for (std::size_t piece : {std::size_t{1}, std::size_t{5}, wire.size()}) {
            Loopback io;
            // The same reader serves the five reads and the final one, so bytes it buffered past
            // the fifth frame are still there for the refusal.
            FrameReader<tcp::socket> reader{io.b, capacity};
            auto read_all = [&]() -> net::awaitable<std::vector<Frame>> {
                std::vector<Frame> got;
                for (std::size_t i = 0; i < payloads.size(); ++i) got.push_back(co_await reader.next());
                co_return got;
            };
            auto feed = [&]() -> net::awaitable<void> {
                // The last piece is cut to what remains, so no write reads past the end of the
                // wire.
                for (std::size_t off = 0; off < wire.size(); off += piece)
                    co_await net::async_write(io.a, net::buffer(wire.data() + off, std::min(piece, wire.size() - off)),
                                              net::use_awaitable);
            };
            auto fed = io.spawn(feed());
            auto got = io.spawn(read_all());
            io.settle();
            ASSERT_EQ(failure_of(fed), "");
            const auto frames = value_of(got);
            for (std::size_t i = 0; i < payloads.size(); ++i) {
                EXPECT_EQ(frames[i].type, 10 + i) << capacity << "/" << piece;
                EXPECT_EQ(frames[i].payload, payloads[i]) << capacity << "/" << piece;
            }
            // Depending on capacity and piece size, the bad header may already sit in the reader's
            // buffer. Either way it must be refused.
            auto refused = io.spawn(reader.next());
            io.settle();
            EXPECT_EQ(failure_of(refused), "frame exceeds size cap") << capacity << "/" << piece;
        }
    }
}

// ---------------------------------------------------------------------------
// Handshake drivers

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
    // Splits on '\n' and keeps, in order, the lines that begin with prefix. Text after the last
    // newline counts as a line, but a final newline adds no empty line, so "a\nb\n" with an empty
    // prefix gives {"a", "b"}.
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (line.starts_with(prefix)) found.push_back(line);
        start = nl + 1;
    }
    return found;
}

// A full handshake between two fresh identities on one loop. Each driver must learn the other's
// public key, and both must end with the same root, working ratchets and the same safety code.
TEST(Handshake, BothSidesLearnEachOtherAndShareRootRatchetAndSafetyCode) {
    Loopback io;
    const Identity ini = Identity::generate();
    const Identity res = Identity::generate();
    CaptureStdout();
    // The responder is spawned first. The two tasks then run together during settle, each waiting
    // on the other's frames.
    auto r = io.spawn(boxed(handshake_responder(io.b, res)));
    auto i = io.spawn(boxed(handshake_initiator(io.a, ini)));
    io.settle();
    EXPECT_EQ(GetCapturedStdout(), "");  // the session reports; only a front-end prints
    SessionResult rs = std::move(*value_of(r));
    SessionResult is = std::move(*value_of(i));

    EXPECT_EQ(rs.peer_id, ini.public_key());
    EXPECT_EQ(is.peer_id, res.public_key());
    // The two sides derived their roots separately, so equality shows their key agreement matched.
    EXPECT_TRUE(equal_ct(rs.root.view(), is.root.view()));
    // Both sides hold the same eight emoji, and the terminal shows them in its banner.
    EXPECT_EQ(rs.sas, is.sas);
    EXPECT_EQ(std::count(rs.sas.begin(), rs.sas.end(), ' '), 7);
    // The banner is built from the initiator's result, so the fingerprint line shows the
    // responder's key and the last line the shared code.
    EXPECT_EQ(banner_lines(direct_via, is.peer_id, is.sas),
              "post-quantum session established ✓ (X25519 + ML-KEM-768 — direct (fast, NOT anonymous))\n"
              "verified peer identity: " + fingerprint(res.public_key()) + "\n"
              "safety check (compare with your peer out-of-band): " + is.sas + "\n");

    // The initiator can send at once; the responder after the first message.
    EXPECT_TRUE(is.ratchet.can_send());
    EXPECT_FALSE(rs.ratchet.can_send());
    // An empty opening message under the chat associated data. Decrypting it is what gives the
    // responder a sending chain, as the checks below show.
    auto opening = is.ratchet.encrypt({}, as_bytes(chat_ad));
    ASSERT_TRUE(opening);
    auto opened = rs.ratchet.decrypt(*opening, as_bytes(chat_ad));
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    ASSERT_TRUE(rs.ratchet.can_send());
    auto back = rs.ratchet.encrypt(bytes_of("pong"), as_bytes(chat_ad));
    ASSERT_TRUE(back);
    EXPECT_EQ(is.ratchet.decrypt(*back, as_bytes(chat_ad)), bytes_of("pong"));
}

// Each frame is queued on the responder's end before the initiator starts. Type 5 is refused by
// type even at the hello's exact size, and a type-1 frame one byte short or long is malformed.
TEST(Handshake, InitiatorRefusesWrongOrMalformedFirstFrame) {
    const struct {
        uint8_t type;
        std::size_t size;
        std::string error;
    } cases[] = {
        {4, 100, "expected a handshake hello"},
        {5, hello_size, "expected a handshake hello"},
        {1, hello_size - 1, "malformed hello"},
        {1, hello_size + 1, "malformed hello"},
    };
    for (const auto& c : cases) {
        Loopback io;
        const Identity me = Identity::generate();
        // The payload is all zeros, since only the type and length matter to these checks.
        io.send_raw(io.b, frame_bytes(c.type, Bytes(c.size)));
        auto i = io.spawn(boxed(handshake_initiator(io.a, me)));
        io.settle();
        EXPECT_EQ(failure_of(i), c.error) << int(c.type) << " " << c.size;
    }
}

// The initiator gets a real hello, then a second frame that must be a confirm of the exact size,
// signed over this handshake.
TEST(Handshake, InitiatorRefusesWrongMalformedOrForgedConfirm) {
    const Identity other = Identity::generate();
    // A well-formed confirm from an unrelated identity over an unrelated message. It passes the
    // type and size checks and fails only at signature verification.
    AuthConfirm forged{other.public_key(), other.sign(as_bytes("not this transcript"))};
    const struct {
        uint8_t type;
        Bytes payload;
        std::string error;
    } cases[] = {
        {1, Bytes(auth_confirm_size), "expected a responder confirm"},
        {6, Bytes(auth_confirm_size - 1), "malformed confirm"},
        {6, Bytes(auth_confirm_size + 1), "malformed confirm"},
        {6, encode_auth_confirm(forged), "peer identity verification FAILED — aborting (possible MITM)"},
    };
    for (const auto& c : cases) {
        Loopback io;
        const Identity me = Identity::generate();
        // A real hello from responder_init gets the initiator past its first step; the responder
        // state is not used.
        auto [state, hello] = handshake::responder_init();
        io.send_raw(io.b, frame_bytes(1, encode_hello(hello)));
        // Queued right after the hello, so it is what the initiator reads second.
        io.send_raw(io.b, frame_bytes(c.type, c.payload));
        CaptureStdout();
        auto i = io.spawn(boxed(handshake_initiator(io.a, me)));
        io.settle();
        EXPECT_EQ(GetCapturedStdout(), "");  // no banner on failure
        EXPECT_EQ(failure_of(i), c.error) << int(c.type);
    }
}

// The responder sends its hello, then reads the frame queued on the other end as its reply. Type 1
// is refused even at the reply's exact size, and a type-5 frame that is short or empty is
// malformed.
TEST(Handshake, ResponderRefusesWrongOrMalformedReply) {
    const struct {
        uint8_t type;
        std::size_t size;
        std::string error;
    } cases[] = {
        {1, auth_reply_size, "expected an authenticated reply"},
        {4, 50, "expected an authenticated reply"},
        {5, auth_reply_size - 1, "malformed auth reply"},
        {5, 0, "malformed auth reply"},
    };
    for (const auto& c : cases) {
        Loopback io;
        const Identity me = Identity::generate();
        io.send_raw(io.a, frame_bytes(c.type, Bytes(c.size)));
        auto r = io.spawn(boxed(handshake_responder(io.b, me)));
        io.settle();
        EXPECT_EQ(failure_of(r), c.error) << int(c.type) << " " << c.size;
    }
}

// A reply that is well formed and genuinely signed, but by a key other than the one it presents,
// must be refused, and the responder must not answer it.
TEST(Handshake, ResponderRefusesAReplySignedByAnotherKeyAndSendsNoConfirm) {
    Loopback io;
    const Identity responder = Identity::generate();
    const Identity signer = Identity::generate();
    const Identity claimed = Identity::generate();
    auto r = io.spawn(boxed(handshake_responder(io.b, responder)));
    // Plays the initiator by hand: it reads the hello, builds a real reply signed by signer, and
    // sends it as a type-5 frame after swapping the key.
    auto attacker = [&]() -> net::awaitable<void> {
        Frame hello_frame = co_await read_frame_async(io.a);
        auto hello = decode_hello(hello_frame.payload);
        if (!hello) throw std::runtime_error("no hello");
        auto step = handshake::initiator_step_auth(*hello, signer);
        step.reply.id_pub = claimed.public_key();  // signature by `signer`, key of `claimed`
        co_await write_frame_async(io.a, 5, encode_auth_reply(step.reply));
    };
    auto a = io.spawn(attacker());
    io.settle();
    // The hand-played side ended without error, so the responder's failure comes from verification
    // rather than from a broken stream.
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(failure_of(r), "peer identity verification FAILED — aborting (possible MITM)");

    // After the refusal the responder's side is closed without a confirm frame.
    io.b.close();
    // A confirm written before the refusal would be read here as a frame instead of the end of the
    // stream.
    auto after = io.spawn(read_frame_async(io.a));
    io.settle();
    EXPECT_EQ(failure_of(after), "connection closed by peer");
}

// ---------------------------------------------------------------------------
// Handshake deadlines: a peer that sends nothing, or one byte now and then,
// holds a side no longer than the limit.

constexpr auto short_limit = 300ms;

/// Writes `bytes` one at a time, 10 ms apart, until they are all sent or a
/// write fails (the other side has dropped the connection); returns how many
/// were written. Each byte arrives long before a limit on idle reads would
/// fire; the whole frame would take seconds.
net::awaitable<std::size_t> trickle(tcp::socket& s, Bytes bytes) {
    // The timer uses the socket's executor, so the pauses run on the same loop as the handshake
    // under test.
    net::steady_timer pause{s.get_executor()};
    // An empty byte list ends at once with 0 sent; the silent peers below are made this way.
    std::size_t sent = 0;
    for (const uint8_t b : bytes) {
        // as_tuple turns a failed write into an error code instead of an exception, so the loop
        // can stop and report how far it got.
        auto [ec, n] = co_await net::async_write(s, net::buffer(&b, 1), net::as_tuple(net::use_awaitable));
        if (ec) break;
        ++sent;
        pause.expires_after(10ms);
        co_await pause.async_wait(net::use_awaitable);
    }
    co_return sent;
}

/// Reads the responder's hello, then trickles a whole authenticated reply frame.
net::awaitable<std::size_t> trickle_reply(tcp::socket& s) {
    // The hello is read and discarded so that the responder is already waiting for its reply when
    // the trickle starts.
    co_await read_frame_async(s);
    // The payload is auth_reply_size bytes of 0x5a. Its content never matters, because the frame
    // must never arrive whole.
    co_return co_await trickle(s, frame_bytes(static_cast<uint8_t>(FrameType::AuthReply), Bytes(auth_reply_size, 0x5a)));
}

/// Reads the responder's hello, sends nothing, and waits for the connection to end.
net::awaitable<std::string> idle_after_hello(tcp::socket& s) {
    co_await read_frame_async(s);
    // Stays empty if a frame arrives instead of the end, which makes the test's comparison with
    // the close message fail.
    std::string why;
    try {
        co_await read_frame_async(s);
    } catch (const std::exception& e) {
        why = error_text(e);
    }
    co_return why;
}

/// Runs a handshake and then drops its connection, as both commands do when
/// a handshake fails, so that the peer sees the end.
net::awaitable<std::optional<SessionResult>> then_drop(tcp::socket& s, net::awaitable<SessionResult> handshake) {
    // The failure is held while the socket is closed, on success and failure alike. It is then
    // rethrown, so failure_of sees the handshake's own message.
    std::optional<SessionResult> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(handshake));
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing ends the peer's pending read or write, which is how the peer sees the handshake
    // dropped.
    s.close();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

TEST(Handshake, InitiatorGivesUpOnAResponderThatStallsOrTrickles) {
    // One hello frame from a fresh responder_init, built once and trickled byte by byte in the
    // second case.
    const auto hello = frame_bytes(static_cast<uint8_t>(FrameType::Hello),
                                   encode_hello(handshake::responder_init().second));
    for (const bool trickles : {false, true}) {
        Loopback io;
        const Identity me = Identity::generate();
        // A silent responder sends nothing; the other sends its hello a byte at a time.
        auto peer = io.spawn(trickle(io.b, trickles ? hello : Bytes{}));
        // The third argument gives the handshake its 300 ms deadline.
        auto i = io.spawn(then_drop(io.a, handshake_initiator(io.a, me, short_limit)));
        io.settle();
        EXPECT_EQ(failure_of(i), "handshake timed out") << trickles;
        // The hello never arrived whole: the initiator stopped waiting for it.
        if (trickles) {
            EXPECT_LT(value_of(peer), hello.size());
        }
    }
}

// The mirror of the test above: the peer either goes silent after the hello or trickles its reply,
// and the responder must time out and drop it.
TEST(Handshake, ResponderGivesUpOnAnInitiatorThatStallsOrTrickles) {
    for (const bool trickles : {false, true}) {
        Loopback io;
        const Identity me = Identity::generate();
        // Only the future matching this case is spawned and read.
        std::future<std::string> idle;
        std::future<std::size_t> trickled;
        if (trickles) trickled = io.spawn(trickle_reply(io.a));
        else idle = io.spawn(idle_after_hello(io.a));
        auto r = io.spawn(then_drop(io.b, handshake_responder(io.b, me, short_limit)));
        io.settle();
        EXPECT_EQ(failure_of(r), "handshake timed out") << trickles;
        // The peer saw its connection end: the reply was cut short, the silent one's wait ended.
        if (trickles) {
            EXPECT_LT(value_of(trickled), frame_header_size + auth_reply_size);
        } else {
            EXPECT_EQ(value_of(idle), "connection closed by peer");
        }
    }
}

/// Standard input replaced by an empty pipe that stays open, so that a chat
/// started in this process waits for input instead of reading the test's.
struct QuietStdin {
    // The original standard input is duplicated in this initialiser, before the constructor body
    // replaces descriptor 0, so the destructor can restore it.
    int saved = ::dup(0);
    // fds[0], the read end, becomes descriptor 0. fds[1] stays open for the object's lifetime, so
    // reads on standard input wait instead of seeing end of file.
    int fds[2] = {-1, -1};
    QuietStdin() {
        if (::pipe(fds) != 0 || ::dup2(fds[0], 0) < 0) throw std::runtime_error("cannot replace standard input");
    }
    // Descriptor 0 gets the saved input back before either pipe end is closed.
    ~QuietStdin() {
        ::dup2(saved, 0);
        ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// Four peers connect before the loop starts, and the listener serves them in order. The first goes
// silent after the hello, and the second trickles its reply. The third completes a handshake and
// closes. The fourth is only read for the hello that shows the listener took it.
TEST_F(InTempDir, ListenerDropsStalledAndTricklingHandshakesThenServesTheNextPeer) {
    QuietStdin quiet;
    net::io_context ctx;
    // Port 0 lets the system pick a free loopback port, which local_endpoint reads back.
    tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
    const tcp::endpoint at = acceptor.local_endpoint();
    const Identity me = Identity::generate();
    const Identity honest_id = Identity::generate();
    // These connects complete through the listening queue before any accept, so the accept order
    // is the order of this list.
    tcp::socket idle{ctx}, trickler{ctx}, honest{ctx}, next{ctx};
    // The peers queue up in this order and are served one after another.
    for (tcp::socket* s : {&idle, &trickler, &honest, &next}) s->connect(at);

    // Both streams are captured because the listener prints its progress to one and handshake
    // errors to the other.
    CaptureStdout();
    CaptureStderr();
    // The loop runs until the three peers' tasks have all ended.
    int running = 3;
    // Counts a peer's task down when it ends, starting from 3 for the silent, trickling and honest
    // peers; the last to end stops the loop. T cannot be void, since the result is held in a
    // variable.
    auto then_count = [&]<typename T>(net::awaitable<T> task) -> net::awaitable<T> {
        T result = co_await std::move(task);
        if (--running == 0) ctx.stop();
        co_return result;
    };
    // The listener runs with the 300 ms handshake limit and never ends on its own.
    auto served = net::co_spawn(ctx, serve_peers(profile_, acceptor, me, short_limit), net::use_future);
    auto idle_end = net::co_spawn(ctx, then_count(idle_after_hello(idle)), net::use_future);
    auto trickled = net::co_spawn(ctx, then_count(trickle_reply(trickler)), net::use_future);
    // (A named lambda: its captures must outlive the coroutine.)
    auto honest_peer = [&]() -> net::awaitable<bool> {
        // Waits behind the two that are dropped, then completes its handshake.
        SessionResult session = co_await handshake_initiator(honest, honest_id);
        honest.close();  // ends the listener's chat with this peer
        // The listener is back at its accept loop: the next peer gets a hello.
        const Frame hello = co_await read_frame_async(next);
        co_return session.peer_id == me.public_key() && hello.type == static_cast<uint8_t>(FrameType::Hello);
    };
    // The fourth socket gets no task of its own: the honest peer reads its hello.
    auto honest_done = net::co_spawn(ctx, then_count(honest_peer()), net::use_future);
    // The 30 s cap only matters if a peer hangs; otherwise the loop stops as soon as the three
    // peers are done.
    ctx.run_for(30s);
    const std::string printed = GetCapturedStdout();
    const std::string errors = GetCapturedStderr();

    // Fails at once, showing the captured output, if the honest peer did not finish before the
    // cap.
    ASSERT_EQ(honest_done.wait_for(0s), std::future_status::ready) << printed << errors;
    EXPECT_TRUE(honest_done.get());
    // One timeout line for each dropped peer, in the order they were served.
    EXPECT_EQ(errors, "handshake error: handshake timed out\nhandshake error: handshake timed out\n");
    EXPECT_EQ(value_of(idle_end), "connection closed by peer");
    EXPECT_LT(value_of(trickled), frame_header_size + auth_reply_size);
    // All four peers were accepted, the fourth after the honest peer's chat ended.
    EXPECT_EQ(lines_starting(printed, "peer connected from 127.0.0.1:").size(), 4u) << printed;
    // One waiting line after each of the first three peers.
    EXPECT_EQ(lines_starting(printed, "--- waiting for the next peer (Ctrl-C to stop) ---").size(), 3u) << printed;
    EXPECT_EQ(lines_starting(printed, "verified peer identity: " + fingerprint(honest_id.public_key())).size(), 1u)
        << printed;
    EXPECT_NE(printed.find("\n[peer disconnected]\n"), std::string::npos) << printed;
    // ctx.stop halted the loop while the listener was still handling the fourth peer.
    EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);  // still serving
}

TEST(Dialling, GivesUpWhenNobodyAnswersWithinTheLimit) {
    // A listener that never accepts and whose queue is full: further
    // connection attempts get no answer at all.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A raw socket bound to the loopback address with port 0, so the system picks the port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // A backlog of 0 keeps the accept queue as short as the system allows.
    ASSERT_EQ(::listen(fd, 0), 0);
    // getsockname reads back the port the system chose.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

    net::io_context ctx;
    std::vector<std::unique_ptr<tcp::socket>> fillers;
    // Four connection attempts are made to fill that queue before the dial runs; their completion
    // handlers ignore the outcome.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<tcp::socket>(ctx));
        fillers.back()->async_connect({net::ip::address_v4::loopback(), ntohs(sa.sin_port)}, [](auto) {});
    }
    // Stops the loop whether the dial succeeds or fails, holding any failure and rethrowing it
    // afterwards, as then_drop does.
    auto dial_then_stop = [&]() -> net::awaitable<std::optional<tcp::socket>> {
        std::optional<tcp::socket> s;
        std::exception_ptr failure;
        try {
            s.emplace(co_await dial(address, short_limit));
        } catch (...) {
            failure = std::current_exception();
        }
        ctx.stop();  // the fillers would keep trying for minutes
        if (failure) std::rethrow_exception(failure);
        co_return s;
    };
    auto dialled = net::co_spawn(ctx, dial_then_stop(), net::use_future);
    // The 20 s cap is only a bound; the dial's 300 ms limit ends it first.
    ctx.run_for(20s);
    EXPECT_EQ(failure_of(dialled), "connecting to " + address + " timed out");
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Trust on first use and the contact commands

void verify_contact_quietly(Profile& profile, const std::string& name) {
    // Marks a contact verified through update_contacts without printing. The assertion fails the
    // test if the update reports failure.
    ASSERT_TRUE(update_contacts(profile, [&](Contacts& book) { return book.mark_verified(name); }));
}

// Each call gives a fresh random 32-byte root, so roots from different calls can be told apart.
Secret<32> random_root() {
    Secret<32> s;
    random_fill(s.mut());
    return s;
}

// The first check pins the key with root1. A second check with the same key and root2 keeps root1
// and leaves the file in place. After verify, the same check reports Verified.
TEST_F(InTempDir, FirstContactPinsThenKnownKeepsTheFirstRootWithoutRewriting) {
    const IdentityPublic key = Identity::generate().public_key();
    const Secret<32> root1 = random_root(), root2 = random_root();
    const std::string file = profile_.data_file("contacts");

    EXPECT_EQ(pin_lines(check_contact(profile_, "bob", key, root1.view())),
              "📌 new contact 'bob' pinned (trust-on-first-use, NOT yet verified)\n"
              "    compare the safety emoji out-of-band, then run: hyldrex-demo verify \"bob\"\n");
    Contacts book = load_contacts(profile_);
    EXPECT_EQ(book.get("bob"), key);
    EXPECT_FALSE(book.is_verified("bob"));
    ASSERT_TRUE(book.root("bob"));
    EXPECT_TRUE(equal_ct(*book.root("bob"), root1.view()));

    // Taken before the second check so the test can tell whether the file was replaced.
    const ino_t before = inode_of(file);
    EXPECT_EQ(pin_lines(check_contact(profile_, "bob", key, root2.view())),
              "✓ known contact 'bob' — identity matches the pin (not yet verified)\n"
              "    to verify: compare the safety emoji, then run: hyldrex-demo verify \"bob\"\n");
    EXPECT_EQ(inode_of(file), before) << "a Known contact with a root must not rewrite the file";
    EXPECT_TRUE(equal_ct(*load_contacts(profile_).root("bob"), root1.view()));

    CaptureStdout();
    verify_contact(profile_, "bob");
    EXPECT_EQ(GetCapturedStdout(), "✓ contact 'bob' marked as verified.\n");
    // root2 is not the stored root, so a Verified outcome here rests on the key alone.
    const PinOutcome verified = check_contact(profile_, "bob", key, root2.view());
    EXPECT_EQ(verified.state, PinState::Verified);
    EXPECT_EQ(pin_lines(verified), "✅ known contact 'bob' — identity matches your VERIFIED pin\n");
}

// A pin saved without a root takes the next session's root, and storing it means writing the
// contacts file anew.
TEST_F(InTempDir, KnownContactWithoutRootGetsTheSessionRootAndIsSaved) {
    const IdentityPublic key = Identity::generate().public_key();
    // verify_or_pin on an empty book pins the name with no root.
    Contacts book;
    book.verify_or_pin("carol", key);
    save_contacts(profile_, book);
    const ino_t before = inode_of(profile_.data_file("contacts"));

    const Secret<32> root = random_root();
    CaptureStdout();
    check_contact(profile_, "carol", key, root.view());
    GetCapturedStdout();
    // A new inode shows the file was rewritten to hold the root.
    EXPECT_NE(inode_of(profile_.data_file("contacts")), before);
    auto stored = load_contacts(profile_).root("carol");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(equal_ct(*stored, root.view()));
}

// A changed key prints the old and new fingerprints, and the stored pin and root stay as they
// were. The keys are filled by hand so the fingerprints are predictable.
TEST_F(InTempDir, ChangedKeyWarnsWithBothFingerprintsAndKeepsThePin) {
    IdentityPublic pinned{}, presented{};
    pinned.fill(0x11);
    // Only the first byte differs, so the printed fingerprint 0a11 1111 1111 1111 shows it starts
    // at the key's first byte, in four groups of four hex digits.
    pinned[0] = 0x0a;
    presented.fill(0x22);
    const Secret<32> root = random_root();
    CaptureStdout();
    check_contact(profile_, "10.0.0.5:7000", pinned, root.view());
    GetCapturedStdout();
    // Taken after the pin, so the warning below can be checked for not replacing the file.
    const ino_t before = inode_of(profile_.data_file("contacts"));

    EXPECT_EQ(pin_lines(check_contact(profile_, "10.0.0.5:7000", presented, random_root().view())),
              "⚠️  WARNING: identity for '10.0.0.5:7000' has CHANGED since you pinned it!\n"
              "     previously pinned: 0a11 1111 1111 1111\n"
              "     now presenting:    2222 2222 2222 2222\n"
              "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
    EXPECT_EQ(inode_of(profile_.data_file("contacts")), before);
    Contacts book = load_contacts(profile_);
    EXPECT_EQ(book.get("10.0.0.5:7000"), pinned);
    EXPECT_TRUE(equal_ct(*book.root("10.0.0.5:7000"), root.view()));
}

// A presented key that matches a pin is reported as that pin's contact, whatever name the peer was
// reached under, even a name already pinned to another key.
TEST_F(InTempDir, AKeyPinnedUnderAnyNameIsThatContactWhateverNameItComesUnder) {
    const IdentityPublic alice = Identity::generate().public_key();
    const IdentityPublic other = Identity::generate().public_key();
    check_contact(profile_, "alice", alice, random_root().view());
    verify_contact_quietly(profile_, "alice");
    check_contact(profile_, "10.0.0.5:7000", other, random_root().view());

    // Reached at an address, or named by its fingerprint by a listener: still alice, still verified.
    const struct {
        std::string reached_as;
    } cases[] = {{"127.0.0.1:9000"}, {fingerprint(alice)}, {"10.0.0.5:7000"}};
    // The roots here are random and differ from the stored one, so the outcome rests on the key
    // alone.
    for (const auto& c : cases) {
        const PinOutcome pin = check_contact(profile_, c.reached_as, alice, random_root().view());
        EXPECT_EQ(pin.state, PinState::Verified) << c.reached_as;
        EXPECT_EQ(pin.contact, "alice") << c.reached_as;
        EXPECT_EQ(pin.fingerprint, fingerprint(alice));
        // previous is set only for a changed key, so it stays empty here.
        EXPECT_FALSE(pin.previous);
    }
    // Still two entries: none of the lookups pinned a new name.
    const Contacts book = load_contacts(profile_);
    EXPECT_EQ(book.len(), 2u);
    EXPECT_EQ(book.get("10.0.0.5:7000"), other);
}

// An unverified pin meeting a new key is reported Changed but not refused. Once verified, the same
// change is refused until accept_new_key removes the pin. The new key is then pinned as New and
// unverified, while the history file stays.
TEST_F(InTempDir, AVerifiedContactsChangedKeyIsRefusedUntilAcceptedThenPinnedAsNewKeepingTheHistory) {
    const IdentityPublic old_key = Identity::generate().public_key();
    const IdentityPublic new_key = Identity::generate().public_key();
    const Secret<32> root = random_root();
    check_contact(profile_, "bob", old_key, root.view());
    // One message logged before the change, to show later that accepting a key leaves the history
    // alone.
    History::load(profile_, profile_.history_file("bob")).record(Direction::Sent, "before the change");

    // Unverified: changed, but not refused (the terminal chat goes on).
    PinOutcome pin = check_contact(profile_, "bob", new_key, random_root().view());
    EXPECT_EQ(pin.state, PinState::Changed);
    EXPECT_FALSE(pin.refused());
    // Verifying the old pin is what turns the same change into a refusal.
    verify_contact_quietly(profile_, "bob");
    pin = check_contact(profile_, "bob", new_key, random_root().view());
    EXPECT_EQ(pin.state, PinState::Changed);
    EXPECT_TRUE(pin.refused());
    EXPECT_EQ(pin.previous, fingerprint(old_key));
    EXPECT_EQ(pin.fingerprint, fingerprint(new_key));
    EXPECT_EQ(load_contacts(profile_).get("bob"), old_key);

    // An unknown name is refused and changes nothing.
    EXPECT_FALSE(accept_new_key(profile_, "nobody"));
    EXPECT_TRUE(accept_new_key(profile_, "bob"));
    // Accepting removes bob's pin entirely rather than storing the new key.
    EXPECT_TRUE(load_contacts(profile_).is_empty());
    pin = check_contact(profile_, "bob", new_key, random_root().view());
    EXPECT_EQ(pin.state, PinState::New);
    EXPECT_EQ(pin.contact, "bob");
    EXPECT_FALSE(load_contacts(profile_).is_verified("bob"));
    // The history recorded under the old key is still there with its one message.
    ASSERT_EQ(History::load(profile_, profile_.history_file("bob")).log().len(), 1u);
    EXPECT_EQ(History::load(profile_, profile_.history_file("bob")).log().messages()[0].text, "before the change");
}

TEST_F(InTempDir, NameTooLongForTheBookIsRefusedBeforeTheBookIsTouched) {
    const IdentityPublic key = Identity::generate().public_key();
    const Secret<32> root = random_root();
    // One byte more than this makes 65,536 bytes, which the error message reports as one over the
    // book's 65,535-byte limit.
    const std::string longest(max_contact_name, 'n');
    try {
        check_contact(profile_, longest + "n", key, root.view());
        ADD_FAILURE() << "a 65,536-byte name was accepted";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "contact name too long: 65536 bytes (the contact book holds at most 65535)");
    }
    // The refusal came before anything was written: no contacts file exists.
    EXPECT_FALSE(test::file_exists(profile_.data_file("contacts")));

    // The longest name that fits is pinned and survives the file round trip.
    CaptureStdout();
    // The longest name that fits is pinned and read back from the file.
    check_contact(profile_, longest, key, root.view());
    GetCapturedStdout();
    EXPECT_EQ(load_contacts(profile_).get(longest), key);
}

// Contacts are listed in byte order: '0' (0x30) sorts before 'Z' (0x5a), which sorts before 'b'
// (0x62). Names match exactly, so "BOB" finds nothing.
TEST_F(InTempDir, ContactCommandsListInByteOrderAndMatchNamesExactly) {
    IdentityPublic k{};
    // Every key byte is 0xab, so each entry shows abab abab abab abab.
    k.fill(0xab);
    Contacts book;
    for (const char* name : {"bob", "Zed", "0a1b 2c3d 4e5f 6071"}) book.verify_or_pin(name, k);
    book.mark_verified("Zed");
    save_contacts(profile_, book);

    CaptureStdout();
    print_contacts(profile_);
    // verify's not-found message adds a hint to list contacts; remove's does not.
    verify_contact(profile_, "BOB");
    remove_contact(profile_, "BOB");
    EXPECT_EQ(GetCapturedStdout(),
              "pinned contacts (profile 'default'):\n"
              "  0a1b 2c3d 4e5f 6071  ->  abab abab abab abab  [pinned (unverified)]\n"
              "  Zed  ->  abab abab abab abab  [✓ verified]\n"
              "  bob  ->  abab abab abab abab  [pinned (unverified)]\n"
              "no pinned contact named 'BOB' (run 'contacts' to list them).\n"
              "no pinned contact named 'BOB'.\n");
    // The failed verify left bob unverified.
    EXPECT_FALSE(load_contacts(profile_).is_verified("bob"));
}

// remove_contact deletes a pinned contact and its history file. A name with only a history file is
// not a contact, so remove reports it unknown and leaves its log.
TEST_F(InTempDir, RemoveForgetsTheContactAndItsLogButLeavesOrphanLogsOfUnknownNames) {
    IdentityPublic k{};
    Contacts book;
    book.verify_or_pin("bob", k);
    save_contacts(profile_, book);
    History::load(profile_, profile_.history_file("bob")).record(Direction::Sent, "hello bob");
    // A log for a name that was never pinned.
    History::load(profile_, profile_.history_file("stranger")).record(Direction::Received, "orphan");

    CaptureStdout();
    // Printed before the removal: a count line, then one line per message with a UTC time stamp in
    // brackets.
    print_history(profile_, "bob");
    remove_contact(profile_, "bob");
    print_history(profile_, "bob");
    remove_contact(profile_, "stranger");
    const std::string text = GetCapturedStdout();
    // An empty prefix keeps every line of the captured text.
    const auto lines = lines_starting(text, "");
    ASSERT_EQ(lines.size(), 5u) << text;
    EXPECT_EQ(lines[0], "conversation with 'bob' (1 message(s)):");
    EXPECT_TRUE(lines[1].starts_with("  [")) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" UTC] you> hello bob")) << lines[1];
    EXPECT_EQ(lines[2], "removed contact 'bob' and its message history.");
    EXPECT_EQ(lines[3], "(no message history with 'bob' for profile 'default')");
    EXPECT_EQ(lines[4], "no pinned contact named 'stranger'.");
    // bob's log went with bob, while the orphan log remains.
    EXPECT_FALSE(test::file_exists(profile_.history_file("bob")));
    EXPECT_TRUE(test::file_exists(profile_.history_file("stranger")));
    EXPECT_TRUE(load_contacts(profile_).is_empty());
}

// rotate_contact replaces a pinned key while keeping its verified flag and root. An unknown name
// changes nothing.
TEST_F(InTempDir, RotateContactReplacesTheKeyKeepingVerifiedAndRoot) {
    IdentityPublic old_key{}, new_key{};
    old_key.fill(1);
    new_key.fill(2);
    const Secret<32> root = random_root();
    CaptureStdout();
    check_contact(profile_, "bob", old_key, root.view());
    verify_contact(profile_, "bob");
    GetCapturedStdout();

    // Compared after the failed rotation to show the file was not rewritten.
    const ino_t before = inode_of(profile_.data_file("contacts"));
    EXPECT_FALSE(rotate_contact(profile_, "nobody", new_key));
    EXPECT_EQ(inode_of(profile_.data_file("contacts")), before);

    EXPECT_TRUE(rotate_contact(profile_, "bob", new_key));
    Contacts book = load_contacts(profile_);
    EXPECT_EQ(book.get("bob"), new_key);
    EXPECT_TRUE(book.is_verified("bob"));
    EXPECT_TRUE(equal_ct(*book.root("bob"), root.view()));
}

// ---------------------------------------------------------------------------
// Receiving payloads

/// Feeds payloads to one receiving state and returns what was printed; texts
/// are printed as they arrive.
struct Receiver final : ChatSink {
    // Null unless a test sets it; handle_incoming then gets a null history and records nothing.
    std::shared_ptr<SharedHistory> history;
    // This receiver's transfer state, which carries the file being written from one payload to the
    // next.
    IncomingFiles files;
    // Every reported event, in order.
    std::vector<SessionEvent> events;
    /// The terminal's lines for what `payloads` made the session report.
    std::string feed(std::initializer_list<Bytes> payloads) {
        // Everything handle_incoming prints during the batch is captured and returned.
        CaptureStdout();
        for (const Bytes& p : payloads) handle_incoming(p, history.get(), files, *this);
        return GetCapturedStdout();
    }
    /// Keeps the event and prints the terminal's line for it.
    void report(const SessionEvent& e) override {
        // The event is kept before its line is printed, so tests can check both.
        events.push_back(e);
        out(event_line(e));
    }
};

TEST_F(InTempDir, IncomingFilesAreReportedAsValuesWithTheirIdAndThePathWritten) {
    { std::ofstream("recv-a.bin") << "taken"; }  // the first free name is the second
    // Only the first feed call captures output. The later direct calls print straight to standard
    // output.
    Receiver rx;
    // Free space of exactly keep_free_bytes leaves no room for even a one-byte file, so the start
    // sent through this state is refused.
    IncomingFiles no_room{[] { return std::optional<uint64_t>{keep_free_bytes}; }};
    // 300 KiB, or 307,200 bytes, sent in file_chunk_size pieces, with the last piece cut to what
    // remains.
    const Bytes big(300 * 1024, 7);
    rx.feed({file_start_payload("a.bin", big.size())});
    for (std::size_t at = 0; at < big.size(); at += file_chunk_size)
        handle_incoming(file_chunk_payload(std::span{big}.subspan(at, std::min(file_chunk_size, big.size() - at))),
                        nullptr, rx.files, rx);
    handle_incoming(file_end_payload(), nullptr, rx.files, rx);
    // A separate receiving state with its own ids, reporting to the same sink.
    handle_incoming(file_start_payload("huge", 1), nullptr, no_room, rx);
    // With a null history, the text is reported but not recorded.
    handle_incoming(text_payload("hi"), nullptr, rx.files, rx);

    // The offer, one progress, the save, the refusal and the text: both receiving states report
    // into one list.
    ASSERT_EQ(rx.events.size(), 5u);
    const auto* offered = std::get_if<FileOffered>(&rx.events[0]);
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->id, 1u);
    EXPECT_EQ(offered->name, "a.bin");
    EXPECT_EQ(offered->size, big.size());
    // recv-a.bin was already taken, so the name gets the -2- suffix.
    EXPECT_EQ(offered->path, "recv-2-a.bin");
    // Progress once a batch reached the disk: never more than was announced.
    const auto* progress = std::get_if<FileProgress>(&rx.events[1]);
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->id, 1u);
    EXPECT_GT(progress->done, 0u);
    EXPECT_LT(progress->done, big.size());
    const auto* saved = std::get_if<FileSaved>(&rx.events[2]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->path, "recv-2-a.bin");
    EXPECT_EQ(saved->received, big.size());
    EXPECT_FALSE(saved->mismatch);
    EXPECT_EQ(file_text("recv-2-a.bin").size(), big.size());
    EXPECT_EQ(file_text("recv-a.bin"), "taken");
    const auto* refused = std::get_if<FileRefused>(&rx.events[3]);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, 1u);  // the ids are per receiving state
    EXPECT_EQ(refused->why, FileRefused::Why::NoRoom);
    EXPECT_EQ(refused->name, "huge");
    ASSERT_TRUE(std::holds_alternative<TextReceived>(rx.events[4]));
    EXPECT_EQ(std::get<TextReceived>(rx.events[4]).text, "hi");
}

// Payloads arriving with no transfer open, starts too short to hold their fields, and unknown
// kinds are all dropped, with no output, no state and no file.
TEST_F(InTempDir, PayloadsOutOfPlaceOrTooShortAreIgnoredSilently) {
    Receiver rx;
    const std::string printed = rx.feed({
        file_chunk_payload(bytes_of("orphan chunk")),
        file_end_payload(),
        Bytes{1, 0, 0, 0, 0},                           // a 5-byte start: no room for the size
        Bytes{1, 0, 0, 0, 3, 'a', 'b', 'c', 0, 0, 0},   // name fits, size is 3 bytes short
        Bytes{1, 0, 0},                                 // not even a name length
        Bytes{4, 'x'},                                  // unknown kinds
        Bytes{0xff},
    });
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(rx.files.active());
    // Not even an empty file was created.
    EXPECT_TRUE(test::list_dir(".").empty());
}

// A transfer that ends short of its announced size keeps what arrived and is marked as a mismatch;
// here 7 of 10 bytes arrived.
TEST_F(InTempDir, ShortTransferIsReportedAsASizeMismatchAndKept) {
    Receiver rx;
    const std::string printed =
        rx.feed({file_start_payload("short", 10), file_chunk_payload(bytes_of("1234567")), file_end_payload()});
    EXPECT_EQ(printed,
              "[receiving file 'short' (10 bytes) -> recv-short]\n"
              "✓ received file 'short' (7 bytes) [SIZE MISMATCH] -> recv-short\n");
    EXPECT_EQ(file_text("recv-short"), "1234567");
    // The end payload closes the transfer even when the size falls short.
    EXPECT_FALSE(rx.files.active());
}

// The local name is "recv-" plus the announced name, with each character other than ASCII letters,
// digits, '.', '-' and '_' turned into one '_'. A two-byte é, each three-byte CJK character and an
// invalid 0xff byte each give one '_'. The printed name keeps the announced text, with invalid
// bytes shown as U+FFFD.
TEST_F(InTempDir, ReceivedFilesStayInTheWorkingDirectoryUnderSanitisedNames) {
    const struct {
        std::string announced;
        std::string shown;
        std::string local;
    } cases[] = {
        {"../etc/passwd", "../etc/passwd", "recv-.._etc_passwd"},
        {"/abs/path.txt", "/abs/path.txt", "recv-_abs_path.txt"},
        {"a b\\c:d", "a b\\c:d", "recv-a_b_c_d"},
        {"ok-name_1.tar.gz", "ok-name_1.tar.gz", "recv-ok-name_1.tar.gz"},
        {"h\xc3\xa9llo.txt", "h\xc3\xa9llo.txt", "recv-h_llo.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", "recv-__"},
        {"x\xff.y", "x\xef\xbf\xbd.y", "recv-x_.y"},
        {"", "", "recv-"},
    };
    // Each case gets a fresh receiver; the local names all differ, so none needs a numbered
    // suffix.
    for (const auto& c : cases) {
        Receiver rx;
        const std::string printed =
            rx.feed({file_start_payload(c.announced, 2), file_chunk_payload(bytes_of("ok")), file_end_payload()});
        EXPECT_EQ(printed, "[receiving file '" + c.shown + "' (2 bytes) -> " + c.local + "]\n✓ received file '" +
                               c.shown + "' (2 bytes) -> " + c.local + "\n");
        EXPECT_EQ(file_text(c.local), "ok") << c.local;
    }
    // Every file landed in this directory, and nothing else was created.
    for (const auto& name : test::list_dir("."))
        EXPECT_TRUE(name.starts_with("recv-")) << name;
    // Exactly one file per case, so nothing else was created.
    EXPECT_EQ(test::list_dir(".").size(), std::size(cases));
}

// recv-doc is a link to a file elsewhere and recv-2-doc a regular file, so the transfer must take
// recv-3-doc and leave both untouched.
TEST_F(InTempDir, AnExistingNameIsNeverWrittenOverNorFollowed) {
    // A file and a symbolic link already hold the first two names.
    test::TempDir outside;
    // The link's target lies in a separate temporary directory, outside the working one.
    const std::string target = outside.file("target");
    { std::ofstream{target} << "precious"; }
    std::filesystem::create_symlink(target, "recv-doc");
    { std::ofstream{"recv-2-doc"} << "mine"; }
    Receiver rx;
    const std::string printed =
        rx.feed({file_start_payload("doc", 5), file_chunk_payload(bytes_of("owned")), file_end_payload()});
    EXPECT_EQ(printed,
              "[receiving file 'doc' (5 bytes) -> recv-3-doc]\n"
              "✓ received file 'doc' (5 bytes) -> recv-3-doc\n");
    // The link was not followed: its target still holds its text.
    EXPECT_EQ(file_text(target), "precious");
    EXPECT_EQ(file_text("recv-2-doc"), "mine");
    EXPECT_EQ(file_text("recv-3-doc"), "owned");
    // The new file is created with mode 0600.
    EXPECT_EQ(test::file_mode("recv-3-doc"), 0600);
}

// A start arriving during a transfer ends the old one where it stands. "a" keeps the two bytes it
// got and gets no completion line, while "b" arrives whole.
TEST_F(InTempDir, ANewStartReplacesTheTransferInProgress) {
    Receiver rx;
    const std::string printed = rx.feed({file_start_payload("a", 5), file_chunk_payload(bytes_of("12")),
                                         file_start_payload("b", 3), file_chunk_payload(bytes_of("xyz")),
                                         file_end_payload()});
    EXPECT_EQ(printed,
              "[receiving file 'a' (5 bytes) -> recv-a]\n"
              "[receiving file 'b' (3 bytes) -> recv-b]\n"
              "✓ received file 'b' (3 bytes) -> recv-b\n");
    EXPECT_EQ(file_text("recv-a"), "12");
    EXPECT_EQ(file_text("recv-b"), "xyz");
}

TEST_F(InTempDir, BytesPastTheAnnouncedSizeAreDiscardedAndReported) {
    // A peer announces a small file and keeps sending: the file never grows past
    // its announced size, whatever comes and however it is cut into chunks.
    const Bytes flood(3 * file_chunk_size, 'F');
    // The cases are: three floods into 10 bytes; an exact chunk plus one byte; a chunk crossing
    // the end; an exact fit in two chunks, the only case without a mismatch; and one byte into a
    // size of 0.
    const struct {
        uint64_t size;
        std::vector<Bytes> chunks;
        std::string kept;
        std::string verdict;
    } cases[] = {
        {10, {flood, flood, flood}, std::string(10, 'F'), "(10 bytes) [SIZE MISMATCH]"},
        {5, {bytes_of("12345"), bytes_of("6")}, "12345", "(5 bytes) [SIZE MISMATCH]"},
        {5, {bytes_of("123"), bytes_of("4567")}, "12345", "(5 bytes) [SIZE MISMATCH]"},
        {5, {bytes_of("123"), bytes_of("45")}, "12345", "(5 bytes)"},
        {0, {bytes_of("x")}, "", "(0 bytes) [SIZE MISMATCH]"},
    };
    unsigned n = 0;
    for (const auto& c : cases) {
        const std::string name = "f" + std::to_string(++n);
        Receiver rx;
        CaptureStdout();
        // Each case uses its own name, so no suffix appears.
        handle_incoming(file_start_payload(name, c.size), nullptr, rx.files, rx);
        for (const Bytes& chunk : c.chunks) handle_incoming(file_chunk_payload(chunk), nullptr, rx.files, rx);
        handle_incoming(file_end_payload(), nullptr, rx.files, rx);
        const std::string printed = GetCapturedStdout();
        // The first line starting with ✓ is the completion line, with its verdict.
        EXPECT_EQ(lines_starting(printed, "✓")[0], "✓ received file '" + name + "' " + c.verdict + " -> recv-" + name);
        EXPECT_EQ(file_text("recv-" + name), c.kept) << name;
    }
}

// Two receiving states write files of one name at once. The second start finds recv-doc taken and
// writes recv-2-doc.
TEST_F(InTempDir, TwoTransfersOfOneNameKeepBothFiles) {
    // Two sessions receive a file of the same name at the same time: the
    // second neither truncates nor writes into the first.
    Receiver first, second;
    std::string printed = first.feed({file_start_payload("doc", 8), file_chunk_payload(bytes_of("first"))});
    printed += second.feed({file_start_payload("doc", 6), file_chunk_payload(bytes_of("second")), file_end_payload()});
    // The first transfer resumes after the second finished and still writes to its own file.
    printed += first.feed({file_chunk_payload(bytes_of("!!!")), file_end_payload()});
    EXPECT_EQ(printed,
              "[receiving file 'doc' (8 bytes) -> recv-doc]\n"
              "[receiving file 'doc' (6 bytes) -> recv-2-doc]\n"
              "✓ received file 'doc' (6 bytes) -> recv-2-doc\n"
              "✓ received file 'doc' (8 bytes) -> recv-doc\n");
    EXPECT_EQ(file_text("recv-doc"), "first!!!");
    EXPECT_EQ(file_text("recv-2-doc"), "second");
    // Private whatever the umask allows.
    EXPECT_EQ(test::file_mode("recv-doc"), 0600);
    EXPECT_EQ(test::file_mode("recv-2-doc"), 0600);
}

// A file is accepted when free space is unknown, or when its announced size plus the 64 MiB
// reserve, 67,108,864 bytes, fits in the free space. With 1,000 announced, reserve + 1,000 free
// fits exactly, while reserve + 999 is one byte short.
TEST_F(InTempDir, AFileThatWouldLeaveLessThan64MiBFreeIsRefused) {
    constexpr uint64_t reserve = 64ull << 20;
    // Near the top of the range, (UINT64_MAX - reserve) + reserve is exactly UINT64_MAX and fits.
    // UINT64_MAX + reserve would wrap to reserve - 1 in 64-bit arithmetic, and that case must
    // still be refused.
    const struct {
        std::optional<uint64_t> free;
        uint64_t size;
        bool saved;
    } cases[] = {
        {std::nullopt, 1000, true},  // free space unknown: nothing to hold it against
        {reserve + 1000, 1000, true},
        {reserve + 999, 1000, false},
        {reserve, 0, true},
        {reserve - 1, 0, false},
        {0, 0, false},
        {UINT64_MAX, UINT64_MAX, false},  // no overflow in the sum
        {UINT64_MAX, UINT64_MAX - reserve, true},
    };
    for (const auto& c : cases) {
        // Removed before each case, so an accepted file always takes the name recv-big and
        // file_exists below reflects only this case.
        std::filesystem::remove("recv-big");
        IncomingFiles files{[&] { return c.free; }};
        Receiver rx;
        CaptureStdout();
        handle_incoming(file_start_payload("big", c.size), nullptr, files, rx);
        // Read right after the start: a refused file never becomes active.
        const bool accepted = files.active();
        handle_incoming(file_chunk_payload(bytes_of("data")), nullptr, files, rx);
        handle_incoming(file_end_payload(), nullptr, files, rx);
        const std::string printed = GetCapturedStdout();
        // A label for failures, where an unknown free space shows as 0.
        const std::string what = std::to_string(c.free.value_or(0)) + "/" + std::to_string(c.size);
        EXPECT_EQ(accepted, c.saved) << what;
        EXPECT_EQ(test::file_exists("recv-big"), c.saved) << what;
        if (!c.saved) {
            // A refusal prints one line and nothing for the chunk and end that follow it.
            EXPECT_EQ(printed, "[refusing incoming file 'big' (" + std::to_string(c.size) +
                                   " bytes): not enough free disk space]\n")
                << what;
        }
    }
}

// Text payloads are printed after "peer> ", with invalid bytes replaced by U+FFFD, and recorded in
// that replaced form.
TEST_F(InTempDir, ReceivedTextIsPrintedWithReplacementAndRecorded) {
    Receiver rx;
    rx.history = std::make_shared<SharedHistory>(History::load(profile_, "log.bin"));
    // The middle payload is built by hand: the text kind byte 0, then "o", a lone 0xff and "k". An
    // empty text still prints its prefix.
    EXPECT_EQ(rx.feed({text_payload("hi"), Bytes{0, 'o', 0xff, 'k'}, text_payload("")}),
              "peer> hi\npeer> o\xef\xbf\xbdk\npeer> \n");
    // Loaded anew from disk, so the check covers what was written.
    const History stored = History::load(profile_, "log.bin");
    const auto& messages = stored.log().messages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1].direction, Direction::Received);
    EXPECT_EQ(messages[1].text, "o\xef\xbf\xbdk");
    // The history file is created with mode 0600.
    EXPECT_EQ(test::file_mode("log.bin"), 0600);
}

// ---------------------------------------------------------------------------
// Sending

/// A sending ratchet and the receiving ratchet that opens its messages.
struct RatchetPair {
    // Held in the shared form that send_file and send_chat take.
    SharedRatchet sender;
    Ratchet receiver;
    // test::matched_ratchets gives the initiator first; it can send at once, so it becomes the
    // sender.
    static RatchetPair make() {
        auto [initiator, responder] = test::matched_ratchets();
        return RatchetPair{std::move(initiator), std::move(responder)};
    }
    RatchetPair(Ratchet s, Ratchet r) : sender(std::move(s)), receiver(std::move(r)) {}

    // Checks that the frame is a ratchet message (type 4), then decodes and decrypts it with the
    // chat associated data. A decode or decrypt failure throws, so a task using this fails with
    // that message.
    Bytes open_frame(const Frame& f) {
        EXPECT_EQ(f.type, 4);
        auto msg = decode_ratchet(f.payload);
        if (!msg) throw std::runtime_error("not a ratchet message");
        auto plain = receiver.decrypt(*msg, as_bytes(chat_ad));
        if (!plain) throw std::runtime_error("does not open");
        return *plain;
    }
};

// Reads exactly n frames in order; a stream that ends early makes the task fail.
net::awaitable<std::vector<Frame>> read_frames(tcp::socket& s, std::size_t n) {
    std::vector<Frame> frames;
    for (std::size_t i = 0; i < n; ++i) frames.push_back(co_await read_frame_async(s));
    co_return frames;
}

// 20,000 bytes go out as five frames: one start, chunks of 8,192, 8,192 and 3,616 bytes (8,192 × 2
// + 3,616 = 20,000), and one end.
TEST_F(InTempDir, FileIsSentAsStartChunksOf8192AndEndAndArrivesWhole) {
    // Byte i is i * 31 + 7, so a misplaced chunk would not compare equal.
    Bytes content(20000);
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + 7);
    std::filesystem::create_directory("out");
    { std::ofstream("out/data.bin", std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size()); }

    Loopback io;
    RatchetPair rp = RatchetPair::make();
    // The path has a directory part, but the announced name is only its last component.
    auto sent = io.spawn(send_file(rp.sender, io.a, "out/data.bin"));
    auto frames = io.spawn(read_frames(io.b, 5));
    io.settle();
    const SentFile announced = value_of(sent);
    EXPECT_EQ(announced.name, "data.bin");
    EXPECT_EQ(announced.size, 20000u);

    std::vector<Bytes> payloads;
    for (const Frame& f : value_of(frames)) payloads.push_back(rp.open_frame(f));
    EXPECT_EQ(payloads[0], file_start_payload("data.bin", 20000));
    // One kind byte in front of each chunk's data.
    EXPECT_EQ(payloads[1].size(), 1 + 8192u);
    EXPECT_EQ(payloads[2].size(), 1 + 8192u);
    EXPECT_EQ(payloads[3].size(), 1 + 3616u);
    EXPECT_EQ(payloads[4], file_end_payload());

    // Fed to a receiver, the opened payloads rebuild the file byte for byte.
    Receiver rx;
    CaptureStdout();
    for (const Bytes& p : payloads) handle_incoming(p, nullptr, rx.files, rx);
    EXPECT_EQ(GetCapturedStdout(),
              "[receiving file 'data.bin' (20000 bytes) -> recv-data.bin]\n"
              "✓ received file 'data.bin' (20000 bytes) -> recv-data.bin\n");
    const std::string got = file_text("recv-data.bin");
    EXPECT_EQ(Bytes(got.begin(), got.end()), content);
}

/// Content of `n` bytes that differs at every offset a chunk could start at.
Bytes pattern(std::size_t n, unsigned seed) {
    // Byte i is (i >> 8) * 131 + i * 7 + seed, modulo 256. i * 7 alone repeats every 256 bytes;
    // the first term shifts each 256-byte block, so with seed 0, byte 0 is 0 and byte 256 is 131.
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i >> 8) * 131 + i * 7 + seed);
    return b;
}

void write_bytes(const std::string& path, std::span<const uint8_t> content, std::ios::openmode mode = {}) {
    // Without a mode the file is truncated first; std::ios::app appends instead.
    std::ofstream(path, std::ios::binary | mode).write(reinterpret_cast<const char*>(content.data()), content.size());
}

/// Receives one file's frames into `rx` until its end payload, calling `midway`
/// once after the second frame; returns how many frames it took.
net::awaitable<std::size_t> receive_file(tcp::socket& s, RatchetPair& rp, ChatSink& sink, IncomingFiles& files,
                                         std::function<void()> midway) {
    // A reader with its default buffer, used for the whole file.
    FrameReader<tcp::socket> reader{s};
    for (std::size_t frames = 1;; ++frames) {
        const Bytes plain = rp.open_frame(co_await reader.next());
        handle_incoming(plain, nullptr, files, sink);
        // The second frame is the first chunk, so midway runs once the received file has begun.
        if (frames == 2) midway();
        // Returns on the end payload; any other end of the stream throws out of next.
        if (plain == file_end_payload()) co_return frames;
    }
}

// The file is changed on disk after its first chunk has arrived. Truncated to 8 MiB, only 8 MiB
// arrive and a mismatch is reported. Grown by 1 MiB, exactly the announced 16 MiB arrive. Either
// way, what arrives is the start of the original content.
TEST_F(InTempDir, AFileThatChangesWhileSentKeepsItsAnnouncedSize) {
    // The sender reads as it sends. Small socket buffers keep it only a few
    // hundred KiB ahead of the receiver, which changes the file on disk once
    // the first chunk is in, megabytes before the sender gets there.
    constexpr std::size_t size = 16 << 20, cut = 8 << 20;
    const Bytes content = pattern(size, 3);
    const struct {
        std::string what;
        std::function<void()> change;
        std::string verdict;
        std::size_t arrives;
    } cases[] = {
        {"shrinks", [&] { ASSERT_EQ(::truncate("big.bin", cut), 0); },
         "(" + std::to_string(cut) + " bytes) [SIZE MISMATCH]", cut},
        {"grows", [&] { write_bytes("big.bin", pattern(1 << 20, 9), std::ios::app); },
         "(" + std::to_string(size) + " bytes)", size},
    };
    for (const auto& c : cases) {
        write_bytes("big.bin", content);
        // Removed so each case receives into the same name.
        std::filesystem::remove("recv-big.bin");
        Loopback io;
        // 64 KiB buffers on both ends limit how far the sender can run ahead of the receiver.
        io.a.set_option(net::socket_base::send_buffer_size(64 * 1024));
        io.b.set_option(net::socket_base::receive_buffer_size(64 * 1024));
        RatchetPair rp = RatchetPair::make();
        Receiver rx;
        CaptureStdout();
        auto sent = io.spawn(send_file(rp.sender, io.a, "big.bin"));
        // c.change runs once, from inside the receiving task, after its second frame.
        auto received = io.spawn(receive_file(io.b, rp, rx, rx.files, c.change));
        io.settle();
        const std::string printed = GetCapturedStdout();
        EXPECT_EQ(value_of(sent).size, size) << c.what;  // announced before the change
        // Read to surface any failure of the receiving task.
        value_of(received);
        EXPECT_EQ(lines_starting(printed, "✓")[0], "✓ received file 'big.bin' " + c.verdict + " -> recv-big.bin")
            << c.what;
        const std::string got = file_text("recv-big.bin");
        ASSERT_EQ(got.size(), c.arrives) << c.what;
        // Compared with the first c.arrives bytes of the original content.
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == Bytes(content.begin(), content.begin() + c.arrives)) << c.what;
        // Nothing follows the end payload.
        io.a.shutdown(tcp::socket::shutdown_send);
        auto rest = io.spawn(read_frame_async(io.b));
        io.settle();
        EXPECT_EQ(failure_of(rest), "connection closed by peer") << c.what;
    }
}

// A named pipe reports no size before it is read, yet the start payload announces 20,000 bytes,
// the whole pipe.
TEST_F(InTempDir, AFileFromAPipeIsReadWholeAndSent) {
    const Bytes content = pattern(20000, 5);
    ASSERT_EQ(::mkfifo("pipe", 0600), 0);
    // Opening a pipe for writing waits for a reader, so the writer runs on its own thread while
    // the loop runs the sender.
    std::thread writer{[&] { write_bytes("pipe", content); }};
    Loopback io;
    RatchetPair rp = RatchetPair::make();
    Receiver rx;
    CaptureStdout();
    auto sent = io.spawn(send_file(rp.sender, io.a, "pipe"));
    auto received = io.spawn(receive_file(io.b, rp, rx, rx.files, [] {}));
    io.settle();
    // Joined after the loop has finished, by which time the sender has read the pipe to its end.
    writer.join();
    const std::string printed = GetCapturedStdout();
    EXPECT_EQ(value_of(sent).size, content.size());
    EXPECT_EQ(value_of(received), 5u);  // start, 8192 + 8192 + 3616, end
    EXPECT_EQ(printed,
              "[receiving file 'pipe' (20000 bytes) -> recv-pipe]\n"
              "✓ received file 'pipe' (20000 bytes) -> recv-pipe\n");
    const std::string got = file_text("recv-pipe");
    EXPECT_EQ(Bytes(got.begin(), got.end()), content);
}

// A missing path and a directory both fail with the system's error text, before any frame is
// written.
TEST_F(InTempDir, AnUnreadableFileIsAnErrorAndNothingIsSent) {
    std::filesystem::create_directory("adir");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"nope/missing.txt", "can't read 'nope/missing.txt': No such file or directory"},
        {"adir", "can't read 'adir': Is a directory"},
    };
    for (const auto& c : cases) {
        Loopback io;
        RatchetPair rp = RatchetPair::make();
        auto sent = io.spawn(send_file(rp.sender, io.a, c.path));
        io.settle();
        EXPECT_EQ(failure_of(sent), c.error);
        // Ending the stream shows that no frame was written before the failure.
        io.a.shutdown(tcp::socket::shutdown_send);
        auto rest = io.spawn(read_frame_async(io.b));
        io.settle();
        EXPECT_EQ(failure_of(rest), "connection closed by peer") << c.path;
    }
}

TEST(Sending, LongestTextThatFitsAFrameIsSentAndOneByteMoreIsRefused) {
    Loopback io;
    RatchetPair rp = RatchetPair::make();
    const std::string longest(65479, 'x');  // 1 kind + 65,479 + 16 tag + 40 header = 65,536
    // The payloads outlive the tasks: a task starts only when the loop runs.
    const Bytes fits = text_payload(longest), too_big = text_payload(longest + "x");
    // The same sender sends both payloads, in turn.
    auto ok = io.spawn(send_chat(rp.sender, io.a, fits));
    auto got = io.spawn(read_frame_async(io.b));
    io.settle();
    EXPECT_EQ(failure_of(ok), "");
    EXPECT_EQ(rp.open_frame(value_of(got)), fits);

    auto too_long = io.spawn(send_chat(rp.sender, io.a, too_big));
    io.settle();
    // The oversized text fails with the frame writer's message, the same one as for the oversized
    // raw frame at the top.
    EXPECT_EQ(failure_of(too_long), "frame too large");
}

// Encryption refusals surface as the send task's failure, carrying the ratchet's own message.
TEST(Sending, RefusedEncryptionIsASendError) {
    Loopback io;
    RatchetPair rp = RatchetPair::make();
    // The receiving side has no sending chain before its first message.
    SharedRatchet responder{std::move(rp.receiver)};
    // One payload, declared before the tasks start, serves both sends.
    const Bytes text = text_payload("hi");
    auto early = io.spawn(send_chat(responder, io.a, text));
    // A chain whose counter is spent refuses instead of wrapping.
    RatchetInternals::set_chain_counters(rp.sender.ratchet, 0xFFFFFFFF, 0);
    // The counter was set to the largest 32-bit value, so the next message would need a counter
    // past it.
    auto spent = io.spawn(send_chat(rp.sender, io.a, text));
    io.settle();
    EXPECT_EQ(failure_of(early), "no sending chain yet — receive a message first");
    EXPECT_EQ(failure_of(spent), "message counter exhausted — start a new session");
}

// ---------------------------------------------------------------------------
// Names, text and time stamps

TEST(Names, LossyUtf8ReplacesEachMaximalInvalidSequenceOnce) {
    // Each invalid sequence becomes one U+FFFD (EF BF BD). A lead byte and the continuations that
    // could still begin a valid character form one unit, so the truncated E2 82 gives one
    // replacement. F0 cannot be followed by 80, ED by A0, or F4 by 90, and C0 never leads, so
    // those inputs are replaced byte by byte.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd"},                 // truncated sequence: one replacement
        {"\xe2\x82" "a", "\xef\xbf\xbd" "a"},
        {"\xf0\x9f\x98", "\xef\xbf\xbd"},
        {"\xf0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(as_bytes(c.in)), c.out) << test::to_hex(as_bytes(c.in));
}

TEST(Names, DisplaySafeEscapesWhatCouldSteerATerminalAndKeepsTheRest) {
    using namespace std::string_literals;
    const struct {
        std::string in, shown;
    } cases[] = {
        {"", ""},
        {"plain text, with 'quotes' and \\ backslash", "plain text, with 'quotes' and \\ backslash"},
        // Multibyte text is kept byte for byte, up to four-byte characters.
        {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x9c\x85 \xc2\xa0\xc2\xa9",
         "h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x9c\x85 \xc2\xa0\xc2\xa9"},
        // C0 controls and DEL: clearing the screen, setting the title, overwriting the line.
        {"\x1b[2J", "\\x1b[2J"},
        {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
        {"\r\xe2\x9c\x85 known contact", "\\x0d\xe2\x9c\x85 known contact"},
        {"a\0b\x01\x08\t\n\x1f\x7f"s, "a\\x00b\\x01\\x08\\x09\\x0a\\x1f\\x7f"},
        // C1 controls U+0080..U+009F (CSI among them); the neighbours stay.
        {"\xc2\x80|\xc2\x9b" "2J|\xc2\x9f|\xc2\xa0", "\\u0080|\\u009b2J|\\u009f|\xc2\xa0"},
        // Bidirectional embeddings, overrides and isolates; the characters around them stay.
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
        {"invoice\xe2\x80\xaetxt.exe", "invoice\\u202etxt.exe"},
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        // Bytes that begin no character are shown as bytes, never passed on:
        // a lone lead byte at the end or before a control, a truncated
        // override, a stray continuation byte, an overlong ESC, a byte never
        // used in UTF-8, a surrogate.
        {"ab\xc2", "ab\\xc2"},
        {"\xc2\x1b[2J", "\\xc2\\x1b[2J"},
        {"\xc2\xc2\x9b", "\\xc2\\u009b"},
        {"x\xe2\x80", "x\\xe2\\x80"},
        {"\x9b" "2J", "\\x9b2J"},
        {"\xc0\x9b", "\\xc0\\x9b"},
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(display_safe(c.in), c.shown) << test::to_hex(as_bytes(c.in));
}

// Trailing slashes and a final "." are dropped, so "a/." gives "a". When no name is left, as with
// "/", ".", "..", "a/.." or an empty path, the name is "file".
TEST(Names, SentFileNameIsTheLastComponent) {
    const struct {
        std::string path, name;
    } cases[] = {
        {"data.bin", "data.bin"}, {"dir/sub/x.txt", "x.txt"}, {"/abs/y", "y"}, {"dir/", "dir"},
        {"a/.", "a"},             {"./z", "z"},               {"/", "file"},  {".", "file"},
        {"..", "file"},           {"a/..", "file"},           {"", "file"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent_file_name(c.path), c.name) << c.path;
}

TEST_F(InTempDir, HistoryFileNamesReplaceEachNonAlphanumericCharacterOnce) {
    // The file name is "hyldrex-", the profile, "-history-", the contact and ".bin". Every
    // character other than an ASCII letter or digit becomes one '_', and a multibyte character
    // counts as one, so é gives "_" and two CJK characters give "__".
    const Profile alice{"alice"};
    const struct {
        std::string contact, file;
    } cases[] = {
        {"bob smith!", "hyldrex-alice-history-bob_smith_.bin"},
        {"a.b", "hyldrex-alice-history-a_b.bin"},
        {"a:b", "hyldrex-alice-history-a_b.bin"},
        {"0a1b 2c3d 4e5f 6071", "hyldrex-alice-history-0a1b_2c3d_4e5f_6071.bin"},
        {"127.0.0.1:9000", "hyldrex-alice-history-127_0_0_1_9000.bin"},
        {"\xc3\xa9", "hyldrex-alice-history-_.bin"},
        {"\xe6\x97\xa5\xe6\x9c\xac", "hyldrex-alice-history-__.bin"},
        {"a\xf0\x9f\x98\x80" "b", "hyldrex-alice-history-a_b.bin"},
        {"../x", "hyldrex-alice-history-___x.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(alice.history_file(c.contact), c.file) << c.contact;
}

// fmt_ts takes milliseconds since the Unix epoch, drops the milliseconds (999 still prints second
// 0), and prints UTC calendar time. 951,782,400,000 ms is exactly 11,016 days of 86,400 s, so its
// clock reads midnight. The cases cover a leap day, a century year that is not a leap year, and a
// five-digit year.
TEST(TimeStamps, FormatUtcCalendarTime) {
    const struct {
        uint64_t ms;
        std::string text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {999, "1970-01-01 00:00:00 UTC"},
        {951782400000, "2000-02-29 00:00:00 UTC"},
        {951868800000, "2000-03-01 00:00:00 UTC"},
        {946684799000, "1999-12-31 23:59:59 UTC"},
        {1769903999000, "2026-01-31 23:59:59 UTC"},
        {4107501296000, "2100-02-28 12:34:56 UTC"},
        {253402300799000, "9999-12-31 23:59:59 UTC"},
        {253402300800000, "10000-01-01 00:00:00 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_ts(c.ms), c.text) << c.ms;
}

}  // namespace
}  // namespace hyldrex::demo
