// The relay's program layer in process: connection limits with short bounds,
// the client's refusals and bounded waits
// against fake relays, and the mailbox's hours with an injected clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include <hyldrex/mailbox.hpp>
#include <hyldrex/relay.hpp>

#include "clients/mailbox.hpp"
#include "base/frames.hpp"
#include "clients/relay_client.hpp"
#include "relay/relay_server.hpp"
#include "in_temp_dir.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using namespace std::chrono_literals;
using test::FrameConn;
using test::TempDir;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

RelayToken token_of(uint8_t v) {
    RelayToken t;
    t.fill(v);
    return t;
}

Bytes request_payload(RelayOp op, const RelayToken& token, std::span<const uint8_t> blob = {}) {
    return encode_request(*build(op, std::nullopt, token, now_secs(), blob, 0), blob);
}

/// A relay served in this process on a loopback port, with the test's limits.
struct InProcessRelay {
    net::io_context ctx;
    TempDir dir;
    uint16_t port = 0;
    std::thread thread;

    explicit InProcessRelay(RelayLimits limits) {
        tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
        port = acceptor.local_endpoint().port();
        RelayPolicy policy;
        policy.pow_difficulty = 0;
        net::co_spawn(ctx, serve_relay_on(std::move(acceptor), std::move(policy), dir.file("store.bin"), limits),
                      net::detached);
        thread = std::thread{[this] { ctx.run(); }};
    }
    ~InProcessRelay() {
        ctx.stop();
        thread.join();
    }
};

/// Whether a fresh connection gets a peek answered (false: closed unanswered).
bool served(uint16_t port) {
    FrameConn c{port};
    if (!c.send_frame(static_cast<uint8_t>(RelayFrame::Peek), request_payload(RelayOp::Peek, token_of(0))))
        return false;
    const auto r = c.read_frame();
    return r && r->type == static_cast<uint8_t>(RelayFrame::Blobs);
}

/// Tries fresh connections until one is served; false if none is within 20 s.
/// The relay frees a place only once it has seen a connection end, which
/// happens on its own schedule.
bool eventually_served(uint16_t port) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up)
        if (served(port)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Connection limits

TEST(RelayLimits, ConnectionsThatCompleteNoFrameInTimeAreClosed) {
    InProcessRelay relay{{.idle = 300ms, .max_connections = 1024}};
    Bytes header_only(6);
    header_only[0] = 1;
    header_only[1] = static_cast<uint8_t>(RelayFrame::Peek);
    store_u32_be(header_only.data() + 2, 88);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"nothing sent", {}},
        {"half a header", Bytes{1, 15, 0}},
        {"a header without its payload", header_only},
        {"a header and part of its payload", [&] {
             Bytes b = header_only;
             b.resize(6 + 40);
             return b;
         }()},
    };
    for (const auto& [what, bytes] : cases) {
        FrameConn c{relay.port};
        ASSERT_TRUE(c.send_raw(bytes)) << what;
        EXPECT_TRUE(c.ends_without_data()) << what;
    }
}

TEST(RelayLimits, ConnectionsOverTheCapAreClosedUntilAPlaceFrees) {
    InProcessRelay relay{{.idle = 60s, .max_connections = 2}};
    auto first = std::make_unique<FrameConn>(relay.port);
    FrameConn second{relay.port};
    // Both are served, so both hold a place.
    for (FrameConn* c : {first.get(), &second}) {
        ASSERT_TRUE(c->send_frame(static_cast<uint8_t>(RelayFrame::Peek), request_payload(RelayOp::Peek, token_of(1))));
        ASSERT_TRUE(c->read_frame());
    }
    EXPECT_FALSE(served(relay.port));
    EXPECT_FALSE(served(relay.port));
    first.reset();
    EXPECT_TRUE(eventually_served(relay.port));
    // The one still open keeps being served.
    ASSERT_TRUE(second.send_frame(static_cast<uint8_t>(RelayFrame::Peek), request_payload(RelayOp::Peek, token_of(1))));
    EXPECT_TRUE(second.read_frame());
}

TEST(RelayLimits, APeerThatStopsReadingRepliesLosesItsConnectionAndItsPlace) {
    InProcessRelay relay{{.idle = 500ms, .max_connections = 1}};
    // A small receive buffer, so the relay's writes stall after a few replies.
    FrameConn greedy{relay.port, 4096};
    const Bytes big(60'000, 'b');
    ASSERT_TRUE(greedy.send_frame(static_cast<uint8_t>(RelayFrame::Deposit),
                                  request_payload(RelayOp::Deposit, token_of(2), big)));
    const auto stored = greedy.read_frame();
    ASSERT_TRUE(stored && stored->type == static_cast<uint8_t>(RelayFrame::Stored));
    // Far more 60 KB peek replies than any socket buffers hold, none read.
    Bytes requests;
    for (int i = 0; i < 300; ++i) {
        const Bytes peek = request_payload(RelayOp::Peek, token_of(2));  // each one new, or it is a replay
        requests.insert(requests.end(), {1, static_cast<uint8_t>(RelayFrame::Peek), 0, 0, 0, 88});
        requests.insert(requests.end(), peek.begin(), peek.end());
    }
    ASSERT_TRUE(greedy.send_raw(requests));

    // Its one place comes free although the greedy peer never closes.
    EXPECT_TRUE(eventually_served(relay.port));

    // What the greedy peer finds: whole replies, then the end of the stream.
    int replies = 0;
    for (;;) {
        std::optional<FrameConn::Reply> r;
        try {
            r = greedy.read_frame();
        } catch (const std::exception&) {
            break;
        }
        if (!r) break;
        EXPECT_EQ(decode_blobs(r->payload), std::vector<Bytes>{big});
        ++replies;
    }
    EXPECT_LT(replies, 300);
}

TEST(RelayLimits, JunkSendersAreClosedAndOneAddressHoldsOnlyItsShare) {
    InProcessRelay relay{{.idle = 400ms, .max_connections = 1024, .max_per_source = 3}};
    // A sender of frames that are answered but never a valid request keeps
    // no place: it is closed once the limit has passed since it opened.
    {
        FrameConn junk{relay.port};
        const auto until = std::chrono::steady_clock::now() + 5s;
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() < until) {
            if (!junk.send_frame(99, bytes_of("junk"))) break;
            try {
                const auto r = junk.read_frame();
                closed = !r;
                if (r) {
                    EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "unknown");
                }
            } catch (const std::exception&) {
                closed = true;
            }
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_TRUE(closed) << "a junk sender kept its connection for 5 s";
    }
    // Three connections from one address that keep making valid requests
    // hold its three places; a fourth from the same address is closed.
    std::vector<std::unique_ptr<FrameConn>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<FrameConn>(relay.port));
        ASSERT_TRUE(held.back()->send_frame(static_cast<uint8_t>(RelayFrame::Peek),
                                            request_payload(RelayOp::Peek, token_of(3))));
        ASSERT_TRUE(held.back()->read_frame());
    }
    EXPECT_FALSE(served(relay.port));
    held.pop_back();
    EXPECT_TRUE(eventually_served(relay.port));
}

// ---------------------------------------------------------------------------
// The client against fake relays

/// What a fake relay does once it has read the request frame.
enum class FakeBehaviour { Close, Hold, Reply };

/// Runs `client` against a one-connection fake relay on a loopback port of
/// one event loop; the client's failure text, "" for success.
template <typename T>
std::string against_fake(FakeBehaviour behaviour, std::function<net::awaitable<T>(std::string)> client,
                         uint8_t reply_type = 0, Bytes reply = {}, T* result = nullptr) {
    net::io_context ctx;
    tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
    const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    auto fake = [&]() -> net::awaitable<void> {
        tcp::socket s = co_await acceptor.async_accept(net::use_awaitable);
        co_await read_frame_async(s);
        if (behaviour == FakeBehaviour::Reply) co_await write_frame_async(s, reply_type, reply);
        if (behaviour != FakeBehaviour::Close) {
            // Until the client hangs up.
            std::array<uint8_t, 1> b;
            co_await net::async_read(s, net::buffer(b), net::as_tuple(net::use_awaitable));
        }
    };
    auto server = net::co_spawn(ctx, fake(), net::use_future);
    auto done = net::co_spawn(ctx, client(addr), net::use_future);
    ctx.run_for(20s);
    if (done.wait_for(0s) != std::future_status::ready) return "<did not finish>";
    try {
        if constexpr (std::is_void_v<T>) done.get();
        else if (result) *result = done.get();
        else done.get();
    } catch (const std::exception& e) {
        return error_text(e);
    }
    return "";
}

std::function<net::awaitable<void>(std::string)> depositing(std::chrono::milliseconds wait = 20s) {
    return [wait](std::string addr) -> net::awaitable<void> {
        co_await relay_deposit(addr, std::nullopt, 0, token_of(3), bytes_of("blob"), wait);
    };
}
std::function<net::awaitable<std::vector<Bytes>>(std::string)> pulling(std::chrono::milliseconds wait = 20s) {
    return [wait](std::string addr) -> net::awaitable<std::vector<Bytes>> {
        const Request req = *build_pull(std::nullopt, token_of(3), now_secs(), 0);
        co_return co_await relay_read(addr, static_cast<uint8_t>(RelayFrame::Pull), req, wait);
    };
}

TEST(RelayClient, RelayThatClosesWithoutReplying) {
    EXPECT_EQ(against_fake<void>(FakeBehaviour::Close, depositing()), "no relay reply: connection closed by peer");
    EXPECT_EQ(against_fake<std::vector<Bytes>>(FakeBehaviour::Close, pulling()), "connection closed by peer");
}

TEST(RelayClient, RelayThatNeverAnswersIsGivenUpAfterTheBound) {
    EXPECT_EQ(against_fake<void>(FakeBehaviour::Hold, depositing(200ms)), "no relay reply: timed out after 200 ms");
    EXPECT_EQ(against_fake<std::vector<Bytes>>(FakeBehaviour::Hold, pulling(200ms)), "no relay reply within 200 ms");
}

TEST(RelayClient, RepliesOfEachTypeAsTheOperationsReadThem) {
    const uint8_t blobs = static_cast<uint8_t>(RelayFrame::Blobs), rejected = static_cast<uint8_t>(RelayFrame::Reject),
                  stored = static_cast<uint8_t>(RelayFrame::Stored);
    EXPECT_EQ(against_fake<void>(FakeBehaviour::Reply, depositing(), stored), "");
    EXPECT_EQ(against_fake<void>(FakeBehaviour::Reply, depositing(), blobs, encode_blobs(std::vector<Bytes>{})),
              "unexpected relay reply");
    // Reason texts are peer-controlled: shown lossy and escaped.
    EXPECT_EQ(against_fake<void>(FakeBehaviour::Reply, depositing(), rejected, bytes_of("Bad\x1b[1m\xff")),
              "relay rejected the deposit: Bad\\x1b[1m\xef\xbf\xbd");
    EXPECT_EQ(against_fake<std::vector<Bytes>>(FakeBehaviour::Reply, pulling(), rejected, bytes_of("Stale")),
              "relay rejected the request: Stale");

    std::vector<Bytes> got{bytes_of("left over")};
    EXPECT_EQ(against_fake<std::vector<Bytes>>(FakeBehaviour::Reply, pulling(), stored, {}, &got), "");
    EXPECT_EQ(got, std::vector<Bytes>{});
    const std::vector<Bytes> sent{bytes_of("one"), bytes_of(""), bytes_of("three")};
    EXPECT_EQ(against_fake<std::vector<Bytes>>(FakeBehaviour::Reply, pulling(), blobs, encode_blobs(sent), &got), "");
    EXPECT_EQ(got, sent);
}

TEST(RelayClient, OnionHostsAreRefusedWithoutDialling) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> hosts = {
        {"abcdef.onion:9999", "abcdef.onion"},
        {"abcdef.onion", "abcdef.onion"},
        {"x.onion.example:1", std::nullopt},
        {"x.onion.example", std::nullopt},
        {"abcdef.ONION:1", std::nullopt},
        {"abcdef.onion:http", std::nullopt},  // not a numeric port: the whole text is the host
        {"abcdef.onion:", std::nullopt},
        {"[::1]:80", std::nullopt},
        {"127.0.0.1:80", std::nullopt},
    };
    for (const auto& [addr, host] : hosts) EXPECT_EQ(onion_host(addr), host) << addr;

    // Refused before any lookup or connection: no listener exists anywhere here.
    for (const std::string addr : {"abcdef.onion:9999", "abcdef.onion"}) {
        net::io_context ctx;
        auto f = net::co_spawn(
            ctx, [addr]() -> net::awaitable<void> { co_await open_relay(addr); }, net::use_future);
        ctx.run_for(20s);
        ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
        try {
            f.get();
            ADD_FAILURE() << addr << " was dialled";
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()),
                      "abcdef.onion is a .onion but this build has no Tor support — rebuild with cmake "
                      "-DHYLDREX_TOR=ON once a Tor transport exists");
        }
    }
}

TEST(RelayClient, DefaultRelayAddressOnlyFromANonEmptyVariable) {
    ::unsetenv("HYLDREX_RELAY");
    EXPECT_EQ(default_relay_addr(), std::nullopt);
    ::setenv("HYLDREX_RELAY", "", 1);
    EXPECT_EQ(default_relay_addr(), std::nullopt);
    ::setenv("HYLDREX_RELAY", "relay.example:7000", 1);
    EXPECT_EQ(default_relay_addr(), "relay.example:7000");
    ::unsetenv("HYLDREX_RELAY");
}

// ---------------------------------------------------------------------------
// The mailbox's hours, against the real relay program

/// The relay program in a temporary directory at difficulty 0, and this
/// process's client settings to match.
struct RelayProgram {
    TempDir dir;
    std::string addr;
    std::unique_ptr<test::Process> p;

    RelayProgram() : addr("127.0.0.1:" + std::to_string(test::free_port())) {
        ::setenv("HYLDREX_RELAY_POW", "0", 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
        test::EnvChanges env = test::clean_env;
        env.emplace_back("HYLDREX_RELAY_DATA", std::nullopt);
        env.emplace_back("HYLDREX_RELAY_TTL", std::nullopt);
        p = std::make_unique<test::Process>(std::vector<std::string>{test::demo_bin(), "relay", addr}, dir.path(), env);
        if (!p->wait_for(test::Process::Stream::Out, "persists to ") || !p->wait_for(test::Process::Stream::Out, "\n"))
            throw std::runtime_error("relay did not start: " + p->err());
    }
    ~RelayProgram() { ::unsetenv("HYLDREX_RELAY_POW"); }

    void deposit(const RelayToken& token, std::span<const uint8_t> blob) {
        run_blocking([&]() -> net::awaitable<void> { co_await relay_deposit(addr, std::nullopt, 0, token, blob); });
    }
    std::vector<Bytes> peek(const RelayToken& token) {
        std::vector<Bytes> out;
        run_blocking([&]() -> net::awaitable<void> { out = co_await relay_peek(addr, std::nullopt, 0, token); });
        return out;
    }
};

constexpr uint64_t hour = 480'000;  // some hour; the relay never sees what a token stands for

struct MailboxKeys {
    Secret<32> queue = mailbox::queue_secret_from_passphrase("hours");
    Secret<32> box = mailbox::box_key(queue.view());
    RelayToken token(uint64_t epoch) const { return mailbox::token(queue.view(), epoch); }
    Bytes sealed(std::string_view message) const { return mailbox::seal_message(box.view(), bytes_of(message)); }
};

/// What `recv` reports at the given hour, in the terminal's words.
std::string recv_in_hour(const RelayProgram& relay, uint64_t epoch, int* clock_reads = nullptr) {
    std::string shown;
    const MailboxReceived got = mailbox_recv_at(
        relay.addr, "hours", relay_access_from_env(),
        [&](const MailboxItem& item) {
            switch (item.kind) {
            case MailboxItem::Kind::Message: shown += "📬 " + item.text + "\n"; break;
            case MailboxItem::Kind::Undecryptable: shown += "[a blob failed to decrypt — wrong passphrase?]\n"; break;
            case MailboxItem::Kind::Replayed: shown += "[replayed]\n"; break;
            }
        },
        [&] {
            if (clock_reads) ++*clock_reads;
            return epoch;
        });
    if (got.messages == 0) return shown + "(no messages waiting for this queue)\n";
    return shown + "--- " + std::to_string(got.messages) + " message(s) pulled and burned from the relay ---\n";
}

// `recv` keeps what it has shown in a file in the working directory, so each
// of these runs in a fresh one.
class MailboxHours : public test::InTempDir {};

TEST_F(MailboxHours, AMessageIsCollectedInItsHourAndTheNextNotLater) {
    RelayProgram relay;
    const MailboxKeys k;
    relay.deposit(k.token(hour), k.sealed("sent in hour H"));
    EXPECT_EQ(recv_in_hour(relay, hour + 2), "(no messages waiting for this queue)\n");
    int reads = 0;
    EXPECT_EQ(recv_in_hour(relay, hour + 1, &reads),
              "📬 sent in hour H\n--- 1 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(reads, 2);

    relay.deposit(k.token(hour), k.sealed("also in H"));
    EXPECT_EQ(recv_in_hour(relay, hour), "📬 also in H\n--- 1 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(recv_in_hour(relay, hour + 1), "(no messages waiting for this queue)\n");
}

TEST_F(MailboxHours, ThisHourIsPulledBeforeThePreviousOne) {
    RelayProgram relay;
    const MailboxKeys k;
    relay.deposit(k.token(hour), k.sealed("older"));
    relay.deposit(k.token(hour + 1), k.sealed("newer"));
    relay.deposit(k.token(hour + 1), k.sealed("newest"));
    EXPECT_EQ(recv_in_hour(relay, hour + 1),
              "📬 newer\n📬 newest\n📬 older\n--- 3 message(s) pulled and burned from the relay ---\n");
}

TEST_F(MailboxHours, BlobsThatAreNotMessagesAreBurnedButNotCounted) {
    RelayProgram relay;
    const MailboxKeys k;
    // Shorter than a nonce: skipped silently. Long enough but sealed under
    // another key: reported. Both are gone afterwards.
    relay.deposit(k.token(hour), bytes_of("short"));
    EXPECT_EQ(recv_in_hour(relay, hour), "(no messages waiting for this queue)\n");
    EXPECT_EQ(relay.peek(k.token(hour)), std::vector<Bytes>{});

    const Secret<32> other = mailbox::box_key(mailbox::queue_secret_from_passphrase("other").view());
    relay.deposit(k.token(hour), mailbox::seal_message(other.view(), bytes_of("not for you")));
    relay.deposit(k.token(hour), bytes_of("eleven byte"));
    relay.deposit(k.token(hour), k.sealed("real"));
    EXPECT_EQ(recv_in_hour(relay, hour),
              "[a blob failed to decrypt — wrong passphrase?]\n📬 real\n"
              "--- 1 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(relay.peek(k.token(hour)), std::vector<Bytes>{});
}


// ---------------------------------------------------------------------------
// The mailbox against relays that do not play fair

/// A fake relay in a thread of its own: the n-th request it reads (from 0,
/// over all connections) is answered with the blob list `reply(n)`, which
/// may block.
struct ScriptedRelay {
    net::io_context ctx;
    tcp::acceptor acceptor{ctx, {net::ip::address_v4::loopback(), 0}};
    std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    std::function<std::vector<Bytes>(int)> reply;
    std::atomic<int> requests{0};
    std::thread thread;

    explicit ScriptedRelay(std::function<std::vector<Bytes>(int)> r) : reply(std::move(r)) {
        net::co_spawn(ctx, serve(), net::detached);
        thread = std::thread{[this] { ctx.run(); }};
    }
    ~ScriptedRelay() {
        ctx.stop();
        thread.join();
    }
    net::awaitable<void> serve() {
        for (;;) {
            tcp::socket s = co_await acceptor.async_accept(net::use_awaitable);
            net::co_spawn(ctx, answer(std::move(s)), net::detached);
        }
    }
    net::awaitable<void> answer(tcp::socket s) {
        try {
            for (;;) {
                co_await read_frame_async(s);
                const std::vector<Bytes> blobs = reply(requests++);
                co_await write_frame_async(s, static_cast<uint8_t>(RelayFrame::Blobs), encode_blobs(blobs));
            }
        } catch (const std::exception&) {
            // The client hung up.
        }
    }
};

class MailboxAgainstFakes : public test::InTempDir {
protected:
    void SetUp() override {
        test::InTempDir::SetUp();
        ::setenv("HYLDREX_RELAY_POW", "0", 1);
        ::unsetenv("HYLDREX_RELAY_KEY");
    }
    void TearDown() override {
        ::unsetenv("HYLDREX_RELAY_POW");
        test::InTempDir::TearDown();
    }
    /// Each item `recv` reported as one letter: M message, U undecryptable, R replayed.
    static MailboxReceived recv(const std::string& addr, std::string* items = nullptr) {
        return mailbox_recv_at(
            addr, "hours", relay_access_from_env(),
            [&](const MailboxItem& item) {
                if (items) *items += item.kind == MailboxItem::Kind::Message ? 'M'
                                     : item.kind == MailboxItem::Kind::Replayed ? 'R' : 'U';
            },
            [] { return hour; });
    }
};

TEST_F(MailboxAgainstFakes, ARelayThatNeverRunsDryIsPulledAFixedNumberOfTimes) {
    const MailboxKeys k;
    // Every reply a new message: an honest relay would have run dry.
    ScriptedRelay endless{[&](int n) { return std::vector<Bytes>{k.sealed("message " + std::to_string(n))}; }};
    test::EnvChanges env = test::clean_env;
    env.emplace_back("HYLDREX_RELAY_POW", "0");
    env.emplace_back("HYLDREX_RELAY_KEY", std::nullopt);
    const test::RunResult r = test::run({test::demo_bin(), "recv", endless.addr, "hours"}, dir_.path(), env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both hours' tokens pulled to the cap, each reply shown, then the line
    // that more may be waiting before the count.
    EXPECT_EQ(endless.requests, 2 * mailbox_max_pulls);
    const auto lines = test::lines_of(r.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("📬 message "); }),
              2 * mailbox_max_pulls);
    EXPECT_EQ(lines[lines.size() - 2], "(stopped pulling: the relay still had more after " +
                                           std::to_string(mailbox_max_pulls) +
                                           " pulls of one hour's token; more may be waiting — run recv again)");
    EXPECT_EQ(lines.back(), "--- " + std::to_string(2 * mailbox_max_pulls) +
                                " message(s) pulled and burned from the relay ---");

    // A relay that runs dry one pull before the cap in each hour is emptied
    // without the line.
    ScriptedRelay long_but_finite{[&](int n) {
        if (n % mailbox_max_pulls == mailbox_max_pulls - 1) return std::vector<Bytes>{};
        return std::vector<Bytes>{k.sealed("message " + std::to_string(n))};
    }};
    const MailboxReceived got = recv(long_but_finite.addr);
    EXPECT_FALSE(got.stopped_early);
    EXPECT_EQ(got.messages, 2u * (mailbox_max_pulls - 1));
    EXPECT_EQ(long_but_finite.requests, 2 * mailbox_max_pulls);
}

TEST_F(MailboxAgainstFakes, TwoRecvsAtOnceKeepEachOthersShownMessages) {
    const MailboxKeys k;
    const Bytes a = k.sealed("pulled by the first"), b = k.sealed("pulled by the second");
    // The first recv's relay holds its reply until the second recv is done:
    // the first has started (and, before the lock, read the record) by then.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> asked;
    ScriptedRelay first{[&](int n) {
        if (n > 0) return std::vector<Bytes>{};
        asked.set_value();
        released.wait();
        return std::vector<Bytes>{a};
    }};
    ScriptedRelay second{[&](int n) { return n == 0 ? std::vector<Bytes>{b} : std::vector<Bytes>{}; }};

    std::string first_items;
    std::thread t{[&] { recv(first.addr, &first_items); }};
    asked.get_future().wait();
    std::string second_items;
    const MailboxReceived by_second = recv(second.addr, &second_items);
    release.set_value();
    t.join();
    EXPECT_EQ(first_items, "M");
    EXPECT_EQ(second_items, "M");
    EXPECT_EQ(by_second.not_remembered, std::nullopt);

    // Both were recorded: delivered again, both are dropped as replays.
    ScriptedRelay replayer{[&](int n) { return n == 0 ? std::vector<Bytes>{a, b} : std::vector<Bytes>{}; }};
    std::string replayed;
    EXPECT_EQ(recv(replayer.addr, &replayed).messages, 0u);
    EXPECT_EQ(replayed, "RR");
}

}  // namespace
}  // namespace hyldrex::demo
