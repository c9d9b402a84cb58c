// The channel chat over loopback: history replay, text both ways, values
// before the responder can send, disconnects, bad messages and files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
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

TEST(TextQueue, AFullQueueMakesTheProducerWaitAndClosingReleasesIt) {
    test::Loopback io;
    auto q = std::make_shared<TextQueue>(io.ctx.get_executor(), 2);
    std::vector<std::string> log;
    auto producer = [&]() -> net::awaitable<bool> {
        for (const char* v : {"1", "2", "3"}) {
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
        co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
        log.push_back("size " + std::to_string(q->size()));
        q->close();
    };
    auto p = io.spawn(producer());
    auto c = io.spawn(consumer());
    io.settle();
    EXPECT_EQ(value_of(p), false);
    EXPECT_EQ(failure_of(c), "");
    EXPECT_EQ(log, (Values{"pushed 1", "pushed 2", "size 2", "popped 1", "pushed 3", "size 2", "4 refused"}));
    // What was queued before the close is still read, then the end.
    auto rest = io.spawn(drain(q));
    io.settle();
    EXPECT_EQ(value_of(rest), (Values{"2", "3"}));
    EXPECT_FALSE(q->push_now("late"));
}

TEST_F(ChannelChatInDir, StoredLogComesFirstThenTextFlowsBothWaysUnechoedAndIsRecorded) {
    {
        auto h = profile_.history("bob");
        h->record(Direction::Sent, "one");
        h->record(Direction::Received, "two\nlines");
        h->record(Direction::Sent, "three");
    }
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(profile_, f.a, std::move(rp.initiator), true, std::string{"bob"}, f.a_in, f.a_out));
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    // The script: a "/help" and an empty value from A, an answer from B once it has
    // A's message (so B can send), then both sides close their input.
    auto script_body = [&]() -> net::awaitable<std::pair<Values, Values>> {
        Values at_a, at_b;
        // History values are queued before anything live.
        for (int i = 0; i < 4; ++i) at_a.push_back(*co_await f.a_in->pop());
        co_await f.a_out->push("");
        co_await f.a_out->push("/help");
        at_b.push_back(*co_await f.b_in->pop());
        co_await f.b_out->push("back at you");
        // Until B's answer is in: A's deliveries come meanwhile.
        do at_a.push_back(*co_await f.a_in->pop());
        while (at_a.back().starts_with("delivery"));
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
    EXPECT_EQ(at_b[0], "peer\n/help");
    EXPECT_EQ(at_b[1], delivery(1, true));
    for (std::size_t i = 2; i < at_b.size(); ++i) EXPECT_EQ(at_b[i], i == 2 ? disconnected_value : end_value);

    const MessageLog log = History::load(profile_, profile_.history_file("bob")).log();
    ASSERT_EQ(log.len(), 5u);
    EXPECT_EQ(log.messages()[3].text, "/help");
    EXPECT_EQ(log.messages()[3].direction, Direction::Sent);
    EXPECT_EQ(log.messages()[4].text, "back at you");
    EXPECT_EQ(log.messages()[4].direction, Direction::Received);
}

TEST(ChannelChat, ResponderDropsValuesUntilTheOpeningArrives) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto b = f.spawn(run_channel_chat(f.profile, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    f.b_out->push_now("too early");
    f.b_out->close();
    // The peer side reads: the stream must end without a single frame.
    auto peer_body = [&]() -> net::awaitable<std::string> {
        try {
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

TEST(ChannelChat, PeerLeavingGivesOneDisconnectValueAndTheSessionWaitsForItsInput) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(f.profile, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out));
    auto script_body = [&]() -> net::awaitable<Values> {
        f.b.close();
        Values seen;
        seen.push_back(*co_await f.a_in->pop());
        // Still running: its input is open. Closing it ends the session with success.
        const bool open_after_disconnect = !f.a_in->closed();
        f.a_out->close();
        for (auto& v : co_await drain(f.a_in)) seen.push_back(v);
        if (!open_after_disconnect) seen.push_back("<closed early>");
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    EXPECT_EQ(failure_of(a), "");
    EXPECT_EQ(value_of(script), (Values{disconnected_value, end_value}));
    EXPECT_FALSE(f.a_out->push_now("refused")) << "a finished session takes no more values";
}

TEST(ChannelChat, ASendToAGonePeerEndsTheSessionWithTheErrorAndClosesBothQueues) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    auto a = f.spawn(run_channel_chat(f.profile, f.a, std::move(rp.initiator), true, std::nullopt, f.a_in, f.a_out));
    auto script_body = [&]() -> net::awaitable<Values> {
        // A reset, not an orderly close: once A has seen it, every write fails.
        f.b.set_option(net::socket_base::linger{true, 0});
        f.b.close();
        Values seen;
        seen.push_back(*co_await f.a_in->pop());
        co_await f.a_out->push("after the end");
        for (auto& v : co_await drain(f.a_in)) seen.push_back(v);
        co_return seen;
    };
    auto script = f.spawn(script_body());
    f.settle();
    const std::string failure = failure_of(a);
    EXPECT_NE(failure, "");
    EXPECT_NE(failure, "<did not finish>");
    EXPECT_EQ(value_of(script), (Values{disconnected_value, end_value, delivery(1, false)}));
    EXPECT_TRUE(f.a_out->closed());
    EXPECT_TRUE(f.a_in->closed());
}

TEST_F(ChannelChatInDir, UndecryptableMessagesAreReportedAndFilesFromThePeerAreSaved) {
    Fixture f;
    RatchetPair rp = RatchetPair::make();
    RatchetPair stranger = RatchetPair::make();
    test::TempDir src;
    { std::ofstream(src.file("note.txt")) << "file body"; }
    auto b = f.spawn(run_channel_chat(profile_, f.b, std::move(rp.responder), false, std::nullopt, f.b_in, f.b_out));
    SharedRatchet peer{std::move(rp.initiator)};
    auto script_body = [&]() -> net::awaitable<Values> {
        co_await send_chat(peer, f.a, {});
        // A well-formed message under another session's keys.
        auto foreign = stranger.initiator.encrypt(text_payload("x"), as_bytes(chat_ad));
        co_await write_frame_async(f.a, 4, encode_ratchet(*foreign));
        co_await send_file(peer, f.a, src.file("note.txt"));
        co_await send_chat(peer, f.a, text_payload("after the file"));
        Values seen;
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
    EXPECT_EQ(test::slurp("recv-note.txt"), "file body");
}

}  // namespace
}  // namespace hyldrex::demo
