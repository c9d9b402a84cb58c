// The channel chat over loopback: history replay, text both ways, values
// before the responder can send, disconnects, bad messages and files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <hyldrex/crypto.hpp>
#include <hyldrex/ratchet.hpp>

#include "session/chat.hpp"
#include "gui/chat_channel.hpp"
#include "gui/chat_files.hpp"
#include "profile/durable_file.hpp"
#include "base/frames.hpp"
#include "profile/history.hpp"
#include "in_temp_dir.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "loopback.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using namespace std::chrono_literals;
/// Tests that touch profile files or save received files.
class ChannelChatInDir : public test::InTempDir {};

/// The two ratchets of one session key: the initiator's and the responder's.
struct RatchetPair {
    Ratchet initiator;
    Ratchet responder;
    static RatchetPair make() {
        auto [i, r] = test::matched_ratchets();
        return RatchetPair{std::move(i), std::move(r)};
    }
};

/// Two connected loopback sockets and the queues of a channel chat on each end.
struct Fixture : test::Loopback {
    std::shared_ptr<TextQueue> a_in = std::make_shared<TextQueue>(ctx.get_executor());
    std::shared_ptr<TextQueue> a_out = std::make_shared<TextQueue>(ctx.get_executor());
    std::shared_ptr<TextQueue> b_in = std::make_shared<TextQueue>(ctx.get_executor());
    std::shared_ptr<TextQueue> b_out = std::make_shared<TextQueue>(ctx.get_executor());
    /// A profile the chats without a contact never touch.
    Profile profile{"unused"};
};

using test::failure_of;

/// Every value of a queue up to its close.
net::awaitable<std::vector<std::string>> drain(std::shared_ptr<TextQueue> q) {
    std::vector<std::string> values;
    while (auto v = co_await q->pop()) values.push_back(*v);
    co_return values;
}

template <typename T>
T value_of(std::future<T>& f) {
    if (f.wait_for(0s) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return f.get();
}

using Values = std::vector<std::string>;

const std::string disconnected_value = "sys\n[peer disconnected]";
const std::string end_value = "end\n{\"why\":\"peer disconnected\"}";
std::string delivery(int id, bool sent) {
    return "delivery\n{\"id\":" + std::to_string(id) + ",\"state\":\"" + (sent ? "sent" : "failed") + "\"}";
}

// A queue with capacity 2 holds two values. A third push suspends the producer until a pop frees a
// slot. close() wakes any waiting push with false and still lets the queued values be read.
TEST(TextQueue, AFullQueueMakesTheProducerWaitAndClosingReleasesIt) {
    test::Loopback io;
    // The second argument is the capacity. Without it the fixture's queues below use whatever the
    // default is.
    auto q = std::make_shared<TextQueue>(io.ctx.get_executor(), 2);
    std::vector<std::string> log;
    auto producer = [&]() -> net::awaitable<bool> {
        // "1" and "2" fill the queue. "3" suspends the producer, so the consumer gets to run with
        // the size at 2.
        for (const char* v : {"1", "2", "3"}) {
            // push yields false once the queue is closed. The producer stops at the first refusal.
            const bool ok = co_await q->push(v);
            log.push_back(std::string("pushed ") + v);
            if (!ok) co_return false;
        }
        // The fourth waits for room that never comes: the queue is closed instead.
        const bool fourth = co_await q->push("4");
        log.push_back(fourth ? "pushed 4" : "4 refused");
        co_return fourth;
    };
    auto consumer = [&]() -> net::awaitable<void> {
        // Runs once the producer has stopped at the full queue.
        log.push_back("size " + std::to_string(q->size()));
        log.push_back("popped " + *co_await q->pop());
        // Yields once, so the producer (woken by the pop) logs "pushed 3" before the size is read
        // again. The log then shows the slot refilled at 2.
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        log.push_back("size " + std::to_string(q->size()));
        // The producer is suspended on the fourth push at this point. Closing makes that push
        // return false, which gives "4 refused" in the log.
        q->close();
    };
    // The producer is spawned first so it fills the queue and suspends before the consumer's first
    // line runs.
    auto p = io.spawn(producer());
    auto c = io.spawn(consumer());
    io.settle();
    EXPECT_EQ(value_of(p), false);
    EXPECT_EQ(failure_of(c), "");
    // Trace: two pushes, then size 2. The consumer pops "1", the third push completes, size is 2
    // again, and the close refuses "4".
    EXPECT_EQ(log, (Values{"pushed 1", "pushed 2", "size 2", "popped 1", "pushed 3", "size 2", "4 refused"}));
    // What was queued before the close is still read, then the end.
    auto rest = io.spawn(drain(q));
    io.settle();
    EXPECT_EQ(value_of(rest), (Values{"2", "3"}));
    // After close even the non-waiting push_now is refused.
    EXPECT_FALSE(q->push_now("late"));
}

TEST_F(ChannelChatInDir, StoredLogComesFirstThenTextFlowsBothWaysUnechoedAndIsRecorded) {
    {
        // The block releases the history handle before the session loads bob's history. The three
        // records become the replay A sees first.
        auto h = profile_.history("bob");
        h->record(Direction::Sent, "one");
        h->record(Direction::Received, "two\nlines");
        h->record(Direction::Sent, "three");
    }
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    // A takes the initiator ratchet and the contact "bob", so it replays and records bob's
    // history. B has no contact and records nothing.
    auto a = f.spawn(run_channel_chat(profile_, f.a, std::move(rp.initiator), true, std::string{"bob"}, f.a_in, f.a_out));
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    // The script: a "/help" and an empty value from A, an answer from B once it has
    // A's message (so B can send), then both sides close their input.
    auto script_body = [&]() -> net::awaitable<std::pair<Values, Values>> {
        Values at_a, at_b;
        // History values are queued before anything live.
        for (int i = 0; i < 4; ++i) at_a.push_back(*co_await f.a_in->pop());
        // An empty value takes delivery id 1 but is never sent, so A reports delivery 1 as failed.
        co_await f.a_out->push("");
        co_await f.a_out->push("/help");
        // B can only answer after A's first message has reached it. Waiting here keeps "back at
        // you" from being dropped as too early.
        at_b.push_back(*co_await f.b_in->pop());
        co_await f.b_out->push("back at you");
        // Until B's answer is in: A's deliveries come meanwhile.
        do at_a.push_back(*co_await f.a_in->pop());
        while (at_a.back().starts_with("delivery"));
        // Closing both inputs ends both sessions. The drains below then collect whatever each side
        // emits before its queue closes.
        f.a_out->close();
        f.b_out->close();
        for (auto& v : co_await drain(f.a_in)) at_a.push_back(v);
        for (auto& v : co_await drain(f.b_in)) at_b.push_back(v);
        co_return std::pair{at_a, at_b};
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(failure_of(b), "");
    auto [at_a, at_b] = value_of(script);
    // The empty value is never sent (delivery 1 failed); "/help" is sent as text (2).
    EXPECT_EQ(at_a, (Values{"history\n3", "you\none", "peer\ntwo\nlines", "you\nthree", delivery(1, false),
                            delivery(2, true), "peer\nback at you"}));
    // B may see A's close as a disconnect before its own input closes, or not at all.
    ASSERT_GE(at_b.size(), 2u);
    // "/help" goes out as plain text, not as a command.
    EXPECT_EQ(at_b[0], "peer\n/help");
    // B numbers deliveries from its own input, so its first value is id 1 whatever A's ids were.
    EXPECT_EQ(at_b[1], delivery(1, true));
    // Index 2 may only be the disconnect note and index 3 only the end. A shorter at_b passes too.
    for (std::size_t i = 2; i < at_b.size(); ++i) EXPECT_EQ(at_b[i], i == 2 ? disconnected_value : end_value);

    // Reloads bob's history from disk: 3 stored + "/help" + "back at you" = 5. The empty value
    // that failed is not recorded.
    const MessageLog log = History::load(profile_, profile_.history_file("bob")).log();
    ASSERT_EQ(log.len(), 5u);
    EXPECT_EQ(log.messages()[3].text, "/help");
    EXPECT_EQ(log.messages()[3].direction, Direction::Sent);
    EXPECT_EQ(log.messages()[4].text, "back at you");
    EXPECT_EQ(log.messages()[4].direction, Direction::Received);
}

// A responder may not send before the initiator's opening arrives. A value typed earlier is
// dropped and reported failed, never written.
TEST(ChannelChat, ResponderDropsValuesUntilTheOpeningArrives) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto b = f.spawn(run_channel_chat(f.profile, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    // B is still waiting for the opening, so this value cannot be sent.
    f.b_out->push_now("too early");
    // With its input closed and nothing received, B's session ends. The peer side should then see
    // the stream close with no frame.
    f.b_out->close();
    // The peer side reads: the stream must end without a single frame.
    auto peer_body = [&]() -> net::awaitable<std::string> {
        try {
            // Any frame read here would mean the dropped value went out. The expected outcome is
            // the read throwing on end of stream.
            Frame fr = co_await read_frame_async(f.a);
            co_return "frame of type " + std::to_string(fr.type);
        } catch (const std::exception& e) {
            co_return error_text(e);
        }
    };
    auto peer = f.spawn(peer_body());
    auto values = f.spawn(drain(f.b_in));
    f.settle();
    EXPECT_EQ(failure_of(b), "");
    EXPECT_EQ(value_of(peer), "connection closed by peer");
    // The dropped value is reported as not delivered; the session's own end is no disconnect.
    EXPECT_EQ(value_of(values), Values{delivery(1, false)});
}

// An orderly close by the peer gives one disconnect note. The session keeps running while its
// input queue is open and ends with success once that closes.
TEST(ChannelChat, PeerLeavingGivesOneDisconnectValueAndTheSessionWaitsForItsInput) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(f.profile, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out));
    auto script_body = [&]() -> net::awaitable<Values> {
        // Closes B's socket without any session on it. A sees end of stream on its next read.
        f.b.close();
        Values seen;
        seen.push_back(*co_await f.a_in->pop());
        // Still running: its input is open. Closing it ends the session with success.
        const bool open_after_disconnect = !f.a_in->closed();
        f.a_out->close();
        for (auto& v : co_await drain(f.a_in)) seen.push_back(v);
        // Would make the comparison fail if A had closed its output queue right after the
        // disconnect.
        if (!open_after_disconnect) seen.push_back("<closed early>");
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(value_of(script), (Values{disconnected_value, end_value}));
    // After the session ends its input queue refuses values.
    EXPECT_FALSE(f.a_out->push_now("refused")) << "a finished session takes no more values";
}

// After a reset, a value typed at A makes the send fail. The session ends with that error and
// closes both queues, reporting the value as undelivered.
TEST(ChannelChat, ASendToAGonePeerEndsTheSessionWithTheErrorAndClosesBothQueues) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(f.profile, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out));
    auto script_body = [&]() -> net::awaitable<Values> {
        // A reset, not an orderly close: once A has seen it, every write fails.
        f.b.set_option(net::socket_base::linger{true, 0});
        f.b.close();
        Values seen;
        // The disconnect note comes first. Only then is a value pushed, so the write is attempted
        // against the reset socket.
        seen.push_back(*co_await f.a_in->pop());
        // Gets delivery id 1. The failed send is what ends A's session with an error.
        co_await f.a_out->push("after the end");
        for (auto& v : co_await drain(f.a_in)) seen.push_back(v);
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    // Must be non-empty and must not be the text for an unfinished task. So A ended by throwing,
    // not by hanging.
    const std::string failure = failure_of(a);
    EXPECT_NE(failure, "");
    EXPECT_NE(failure, "<did not finish>");
    // The end value comes before delivery 1's failure report.
    EXPECT_EQ(value_of(script), (Values{disconnected_value, end_value, delivery(1, false)}));
    EXPECT_TRUE(f.a_out->closed());
    EXPECT_TRUE(f.a_in->closed());
}

// A frame that cannot be decrypted gives one system note and the session goes on. A file sent by
// the peer is reported as offered, then saved in the working directory with a "recv-" prefix.
TEST_F(ChannelChatInDir, UndecryptableMessagesAreReportedAndFilesFromThePeerAreSaved) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    // A second, unrelated pair. Its initiator produces valid messages under keys B does not hold.
    RatchetPair stranger = RatchetPair::make();
    test::TempDir src;
    { std::ofstream(src.file("note.txt")) << "file body"; }
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    // The test plays A itself with the initiator ratchet, so it can mix valid and foreign frames
    // on A's socket.
    SharedRatchet peer{std::move(rp.initiator)};
    auto script_body = [&]() -> net::awaitable<Values> {
        // An empty chat message acts as A's opening. It produces no value at B, since none of the
        // four values read below is for it.
        co_await send_chat(peer, f.a, {});
        // A well-formed message under another session's keys.
        auto foreign = stranger.initiator.encrypt(text_payload("x"), as_bytes(chat_ad));
        // Written as a raw frame instead of through send_chat, so B receives the stranger's
        // ciphertext and can only drop it.
        co_await write_frame_async(f.a, 4, encode_ratchet(*foreign));
        // A file of 9 bytes ("file body") gives two file values with id 1: offered, then saved
        // with done 9.
        co_await send_file(peer, f.a, src.file("note.txt"));
        co_await send_chat(peer, f.a, text_payload("after the file"));
        Values seen;
        // Exactly four values: the drop note, the two file steps, and the text that follows.
        for (int i = 0; i < 4; ++i) seen.push_back(*co_await f.b_in->pop());
        f.b_out->close();
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(b), "");
    EXPECT_EQ(value_of(script),
              (Values{"sys\n[undecryptable message dropped]",
                      "file\n{\"id\":1,\"name\":\"note.txt\",\"size\":9,\"state\":\"offered\",\"done\":0}",
                      "file\n{\"id\":1,\"name\":\"note.txt\",\"size\":9,\"state\":\"saved\",\"done\":9,\"mismatch\":false}",
                      "peer\nafter the file"}));
    // No downloads folder was given, so the file lands in the current directory, which is the
    // test's temporary one.
    EXPECT_EQ(test::slurp("recv-note.txt"), "file body");
}

// ---------------------------------------------------------------------------
// Files of the browser server

/// A file frame with the random id of its download address written "ID".
std::string without_id(std::string v) {
    // Ids are 32 characters long. Replacing the 32 after the prefix with "ID" makes expected
    // strings independent of the random id.
    static const std::string at = "/api/files/";
    // Values without a download address pass through unchanged.
    if (const auto p = v.find(at); p != std::string::npos) v.replace(p + at.size(), 32, "ID");
    return v;
}

// Lets tests drop progress values, keeping only the steps whose sequence they check.
bool is_progress(const std::string& v) { return v.find("\"state\":\"progress\"") != std::string::npos; }

/// The download id in a saved file's frame.
std::string download_id(const std::string& v) {
    // 11 is the length of "/api/files/". The 32 characters after it are the id, and the result is
    // empty when there is no address.
    const auto p = v.find("/api/files/");
    return p == std::string::npos ? std::string{} : v.substr(p + 11, 32);
}

std::string read_all(int fd) {
    std::string out;
    char buf[65536];
    // Reads until end of file. A read error also stops the loop, and whatever was read so far is
    // returned.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

/// Files kept in `dir` by a chat of the browser server.
std::shared_ptr<ChatFiles> chat_files(Profile& profile, const std::string& dir) {
    // Uploads are kept beside the profile, received files go into dir.
    return std::make_shared<ChatFiles>(ChatFiles{std::make_shared<Uploads>(profile), std::make_shared<Downloads>(dir)});
}

/// An upload of `content`, complete: its id.
std::string upload(Uploads& uploads, const std::string& name, const std::string& content) {
    Uploads::Started s = uploads.begin(name, content.size());
    // s.error and write_all's result are both treated as failures when true.
    if (s.error || write_all(s.file.fd(), as_bytes(std::string_view{content}))) throw std::runtime_error("upload");
    // Replacing the DurableFile drops the written handle before complete() marks the upload ready
    // to claim.
    s.file = DurableFile{};
    uploads.complete(s.id);
    return s.id;
}

// A file that arrives whole is kept with mode 0600 and can be opened by its download id. One that
// ends short of its announced size, or is cut off by the peer leaving, is deleted and reported
// refused.
TEST_F(ChannelChatInDir, ReceivedFilesAreServedOnlyWholeAndWhatStopsShortIsRemovedAndRefused) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto files = chat_files(profile_, "dl");
    test::TempDir src;
    // 300 KiB = 307200 bytes, the size the offered and saved values report.
    std::string whole(300 * 1024, '\0');
    for (std::size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>(i * 7);
    { std::ofstream(src.file("whole.bin"), std::ios::binary) << whole; }
    // Passing files makes B save into "dl". Its saved value then also carries a download url.
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out, files));
    SharedRatchet peer{std::move(rp.initiator)};
    auto script_body = [&]() -> net::awaitable<Values> {
        // The empty message is A's opening.
        co_await send_chat(peer, f.a, {});
        co_await send_file(peer, f.a, src.file("whole.bin"));
        // Announced 10 bytes, 7 come; then one still coming when the peer leaves.
        co_await send_chat(peer, f.a, file_start_payload("short.bin", 10));
        co_await send_chat(peer, f.a, file_chunk_payload(as_bytes(std::string_view{"1234567"})));
        // The end comes after 7 of the 10 announced bytes, which gives the "stopped short: 7 of
        // 10" refusal.
        co_await send_chat(peer, f.a, file_end_payload());
        co_await send_chat(peer, f.a, file_start_payload("cut.bin", 100));
        co_await send_chat(peer, f.a, file_chunk_payload(as_bytes(std::string_view{"12345"})));
        // A leaves while cut.bin has 5 of 100 bytes. B refuses it because the chat ended, then
        // reports the disconnect.
        f.a.close();
        Values seen;
        while (auto v = co_await f.b_in->pop()) {
            if (!is_progress(*v)) seen.push_back(*v);
            // The end value means B's session has seen the disconnect. Closing its input lets the
            // session finish and close b_in, which ends this loop.
            if (v->starts_with("end\n")) f.b_out->close();
        }
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(b), "");
    const Values seen = value_of(script);
    Values shown;
    for (const auto& v : seen) shown.push_back(without_id(v));
    // The ids count received files 1 to 3. Both refusals show done 0, although 7 and 5 bytes had
    // come.
    EXPECT_EQ(shown, (Values{
        "file\n{\"id\":1,\"name\":\"whole.bin\",\"size\":307200,\"state\":\"offered\",\"done\":0}",
        "file\n{\"id\":1,\"name\":\"whole.bin\",\"size\":307200,\"state\":\"saved\",\"done\":307200,\"mismatch\":false,"
        "\"url\":\"/api/files/ID\"}",
        "file\n{\"id\":2,\"name\":\"short.bin\",\"size\":10,\"state\":\"offered\",\"done\":0}",
        "file\n{\"id\":2,\"name\":\"short.bin\",\"size\":10,\"state\":\"refused\",\"done\":0,\"why\":\"it stopped short: 7 of "
        "10 bytes came (the sender stopped it, or the chat broke)\"}",
        "file\n{\"id\":3,\"name\":\"cut.bin\",\"size\":100,\"state\":\"offered\",\"done\":0}",
        "file\n{\"id\":3,\"name\":\"cut.bin\",\"size\":100,\"state\":\"refused\",\"done\":0,\"why\":\"the chat ended before "
        "the file was complete\"}",
        disconnected_value, end_value}));
    // Only the whole file is kept, private, and served exactly.
    EXPECT_EQ(test::list_dir("dl"), (std::vector<std::string>{"recv-whole.bin"}));
    EXPECT_EQ(test::file_mode("dl/recv-whole.bin"), 0600);
    // seen[1] is whole.bin's saved value, the only one with a download address.
    ASSERT_GE(seen.size(), 2u);
    // Opening by the id in the saved value returns the name as offered, not the "recv-" name on
    // disk.
    std::optional<Downloads::Open> served = files->downloads->open(download_id(seen[1]));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->name, "whole.bin");
    // Reads the served descriptor to its end and compares every byte with what was sent.
    EXPECT_EQ(read_all(served->file.fd()), whole);
}

// Refusing a file while it arrives deletes the partial file. The rest of its chunks and its end
// are then ignored without any value, and later text still arrives.
TEST_F(ChannelChatInDir, RefusingAFileWhileItComesRemovesItAndIgnoresTheRestOfIt) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto files = chat_files(profile_, "dl");
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out, files));
    SharedRatchet peer{std::move(rp.initiator)};
    auto script_body = [&]() -> net::awaitable<Values> {
        Values seen;
        co_await send_chat(peer, f.a, {});
        // Announces 1000 bytes, but only 100 come before the refusal.
        co_await send_chat(peer, f.a, file_start_payload("x.bin", 1000));
        co_await send_chat(peer, f.a, file_chunk_payload(Bytes(100, 1)));
        // The offered value for id 1.
        seen.push_back(*co_await f.b_in->pop());
        // Another file's id, and words that are no id, change nothing.
        co_await f.b_out->push(refuse_file_command(9));
        co_await f.b_out->push(std::string(1, file_command_mark) + "refuse one");
        // A command for a file goes into the same input queue as text, built by
        // refuse_file_command.
        co_await f.b_out->push(refuse_file_command(1));
        // The refusal reads "cancelled on this side" with done 0.
        seen.push_back(*co_await f.b_in->pop());
        seen.push_back(test::file_exists("dl/recv-x.bin") ? "file kept" : "file removed");
        // The remaining 900 bytes and the end of the refused file produce no value. "peer\nafter"
        // is the next one read.
        co_await send_chat(peer, f.a, file_chunk_payload(Bytes(900, 2)));
        co_await send_chat(peer, f.a, file_end_payload());
        co_await send_chat(peer, f.a, text_payload("after"));
        seen.push_back(*co_await f.b_in->pop());
        f.b_out->close();
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(b), "");
    EXPECT_EQ(value_of(script),
              (Values{"file\n{\"id\":1,\"name\":\"x.bin\",\"size\":1000,\"state\":\"offered\",\"done\":0}",
                      "file\n{\"id\":1,\"name\":\"x.bin\",\"size\":1000,\"state\":\"refused\",\"done\":0,\"why\":\"cancelled "
                      "on this side\"}",
                      "file removed", "peer\nafter"}));
    // The partial x.bin was deleted and nothing replaced it.
    EXPECT_EQ(test::list_dir("dl"), std::vector<std::string>{});
}

// Texts get delivery ids and file commands do not. "before" is 1 and "after" is 2, with the
// upload's steps and an unknown id's failure reported between them.
TEST_F(ChannelChatInDir, AnUploadIsSentWithItsStepsBetweenTextsThatKeepTheirNumbers) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a_files = chat_files(profile_, "dl-a");
    auto b_files = chat_files(profile_, "dl-b");
    // 600 KiB = 614400 bytes, the size both sides report. The values cycle through 0 to 250.
    std::string content(600 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    // A's upload is stored in the profile's place and named with a non-ASCII character. B saves it
    // under a name with that replaced.
    const std::string id = upload(*a_files->uploads, "photo é.jpg", content);
    // A well-formed id that no upload has, so sending it fails with "no such upload".
    const std::string unknown = random_file_id();
    auto a = f.spawn(run_channel_chat(profile_, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out, a_files));
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out, b_files));
    auto script_body = [&]() -> net::awaitable<std::pair<Values, Values>> {
        Values at_a, at_b;
        // B's first value is A's text: from then on B can be sure A's opening is in.
        co_await f.a_out->push("before");
        at_b.push_back(*co_await f.b_in->pop());
        // This command and the next take no delivery id, so "after" below is delivery 2.
        co_await f.a_out->push(send_file_command(id));
        co_await f.a_out->push(send_file_command(unknown));
        co_await f.a_out->push("after");
        // Reads A's values until "after" is reported sent. Every file step and progress value
        // comes before it.
        do {
            at_a.push_back(*co_await f.a_in->pop());
        } while (at_a.back() != delivery(2, true));
        // B's last value is A's "after"; its file steps come in between.
        do {
            at_b.push_back(*co_await f.b_in->pop());
        } while (at_b.back() != "peer\nafter");
        f.a_out->close();
        f.b_out->close();
        co_return std::pair{at_a, at_b};
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(failure_of(b), "");
    auto [at_a, at_b] = value_of(script);
    Values a_steps, b_steps;
    std::size_t a_progress = 0;
    // Progress values are counted, the rest kept in order.
    for (const auto& v : at_a) is_progress(v) ? void(++a_progress) : a_steps.push_back(v);
    for (const auto& v : at_b)
        if (!is_progress(v)) b_steps.push_back(without_id(v));
    // At least one progress value came while the 614400 bytes were sent.
    EXPECT_GT(a_progress, 0u);
    EXPECT_EQ(a_steps, (Values{delivery(1, true),
                               "file\n{\"id\":\"" + id + "\",\"out\":true,\"name\":\"photo é.jpg\",\"size\":614400,\"state\":"
                               "\"sending\",\"done\":0}",
                               "file\n{\"id\":\"" + id + "\",\"out\":true,\"name\":\"photo é.jpg\",\"size\":614400,\"state\":"
                               "\"sent\",\"done\":614400}",
                               "file\n{\"id\":\"" + unknown + "\",\"out\":true,\"size\":0,\"state\":\"failed\",\"done\":0,"
                               "\"why\":\"no such upload\"}",
                               delivery(2, true)}));
    EXPECT_EQ(b_steps, (Values{"peer\nbefore",
                               "file\n{\"id\":1,\"name\":\"photo é.jpg\",\"size\":614400,\"state\":\"offered\",\"done\":0}",
                               "file\n{\"id\":1,\"name\":\"photo é.jpg\",\"size\":614400,\"state\":\"saved\",\"done\":614400,"
                               "\"mismatch\":false,\"url\":\"/api/files/ID\"}",
                               "peer\nafter"}));
    // B saved all 614400 bytes under a name in which the space and the "é" each became an
    // underscore.
    EXPECT_EQ(test::slurp("dl-b/recv-photo__.jpg"), content);
    // The upload's private copy went once it was sent.
    EXPECT_FALSE(test::file_exists("hyldrex-default-upload-" + id + ".bin"));
}

// Cancelling an upload while it is being sent ends it as failed, with the bytes done so far. The
// chat stays open and the next text is still sent.
TEST_F(ChannelChatInDir, CancellingAnUploadWhileItIsSentStopsItShortAndTheChatGoesOn) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto files = chat_files(profile_, "dl");
    // More than the loopback connection holds while the peer does not read.
    const std::size_t size = 48u << 20;
    // The file is built in memory and written whole before A starts.
    const std::string id = upload(*files->uploads, "big.bin", std::string(size, 'z'));
    auto a = f.spawn(run_channel_chat(profile_, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out, files));
    auto script_body = [&]() -> net::awaitable<Values> {
        // Takes no delivery id, so "still here" below is delivery 1.
        co_await f.a_out->push(send_file_command(id));
        Values seen;
        // Waits for the first progress value. At that point the send is under way and B is not yet
        // reading.
        do seen.push_back(*co_await f.a_in->pop());
        while (!is_progress(seen.back()));
        EXPECT_TRUE(files->uploads->cancel(id));
        // The peer reads again: the batch under way is written, then the file stops.
        auto ex = co_await net::this_coro::executor;
        // Reads and discards B's frames forever. When the socket closes the read throws, and the
        // completion handler ignores it.
        net::co_spawn(ex, [&]() -> net::awaitable<void> {
            for (;;) co_await read_frame_async(f.b);
        }, [](std::exception_ptr) {});
        // Stops at the upload's last file value, whether it failed or was sent.
        do seen.push_back(*co_await f.a_in->pop());
        while (seen.back().find("\"failed\"") == std::string::npos && seen.back().find("\"sent\"") == std::string::npos);
        co_await f.a_out->push("still here");
        // The delivery of "still here" shows the chat went on after the cancel.
        seen.push_back(*co_await f.a_in->pop());
        f.a_out->close();
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    const Values seen = value_of(script);
    ASSERT_GE(seen.size(), 3u);
    // The last value is the delivery, so the one before it is the final file value.
    const std::string& last_file = seen[seen.size() - 2];
    const auto done_at = last_file.find("\"done\":");
    ASSERT_NE(done_at, std::string::npos) << last_file;
    // 7 is the length of "done":. stoull stops at the comma after the number.
    const uint64_t done = std::stoull(last_file.substr(done_at + 7));
    EXPECT_GT(done, 0u);
    // done lies strictly between 0 and 50331648, so the file stopped part way.
    EXPECT_LT(done, size);
    EXPECT_EQ(last_file, "file\n{\"id\":\"" + id + "\",\"out\":true,\"name\":\"big.bin\",\"size\":" + std::to_string(size) +
                             ",\"state\":\"failed\",\"done\":" + std::to_string(done) + ",\"why\":\"cancelled\"}");
    EXPECT_EQ(seen.back(), delivery(1, true));
    // The cancelled upload's copy is removed once the send stops.
    EXPECT_FALSE(test::file_exists("hyldrex-default-upload-" + id + ".bin"));
}

// A text one byte over max_text_bytes is refused with a failed delivery that says why. A text of
// exactly max_text_bytes is sent, and the session goes on.
TEST(ChannelChat, TextsLongerThanOneMessageHoldsAreRefusedAndTheChatGoesOn) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(f.profile, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out));
    auto b = f.spawn(run_channel_chat(f.profile, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    // max_text_bytes, 65479 by the refusal text below, is the largest text that is sent.
    const std::string longest(max_text_bytes, 'y');
    auto script_body = [&]() -> net::awaitable<std::pair<Values, std::string>> {
        // 65480 bytes is one over the limit, so it gets delivery 1 as failed and nothing reaches
        // B.
        co_await f.a_out->push(std::string(max_text_bytes + 1, 'x'));
        co_await f.a_out->push(longest);
        Values at_a;
        for (int i = 0; i < 2; ++i) at_a.push_back(*co_await f.a_in->pop());
        // B's only value is the longest text, which shows the refused one never arrived.
        std::string at_b = *co_await f.b_in->pop();
        f.a_out->close();
        f.b_out->close();
        co_return std::pair{at_a, at_b};
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(failure_of(b), "");
    auto [at_a, at_b] = value_of(script);
    EXPECT_EQ(at_a, (Values{"delivery\n{\"id\":1,\"state\":\"failed\",\"why\":\"too long: 65480 bytes, and one message holds "
                            "at most 65479 bytes\"}",
                            delivery(2, true)}));
    EXPECT_EQ(at_b, "peer\n" + longest);
}

// page_file_command turns a page's "send"/"refuse" words into the queue values the chat reads. It
// accepts only a bare file id or a decimal number, and "cancel" acts on the uploads at once,
// yielding nothing for the queue.
TEST_F(ChannelChatInDir, ThePagesFileCommandsAreReadStrictly) {
    Uploads uploads{profile_};
    // The one real upload, used only by the "cancel" case.
    const std::string id = upload(uploads, "a", "x");
    // A well-formed id with no upload behind it still makes a valid "send". The command is checked
    // for form only.
    const std::string other = random_file_id();
    const struct {
        std::string command;
        std::optional<std::string> value;
    } cases[] = {
        {"send " + other, send_file_command(other)},
        {"refuse 3", refuse_file_command(3)},
        {"send ../../etc/passwd", std::nullopt},
        {"send " + other + " ", std::nullopt},
        {"refuse -1", std::nullopt},
        {"refuse 3x", std::nullopt},
        {"refuse ", std::nullopt},
        {"hello", std::nullopt},
        {"cancel " + id, std::nullopt},
    };
    // nullopt means the words give nothing to queue: a path or trailing space after "send", a
    // negative, suffixed or empty number after "refuse", an unknown verb, or "cancel".
    for (const auto& c : cases) EXPECT_EQ(page_file_command(c.command, uploads), c.value) << c.command;
    // The cancel acted at once.
    std::string why;
    // The case list's "cancel" removed the upload, so claiming it now fails.
    EXPECT_FALSE(uploads.claim(id, why));
    EXPECT_EQ(why, "cancelled");
}

}  // namespace
}  // namespace hyldrex::demo
