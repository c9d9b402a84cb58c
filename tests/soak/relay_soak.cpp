// Soak test of the relay as a real process: many concurrent connections send
// deposits, peeks, pulls and invalid input for a while, the relay is killed
// with SIGKILL and started again on the same snapshot in between, and at the
// end every blob is accounted for: every acknowledged deposit comes back
// exactly once, nothing appears that was not sent, and the relay still serves.
// One case is counted apart: a pull whose answer the kill cut off. The relay
// makes a pull's burn durable before it answers, so such a pull either had
// not run (its token's blobs come back later) or took them all with it (none
// does); anything in between is a fault.
//
// usage: hyldrex-relay-soak [--connections N] [--seconds D] [--kills K]
//                           [--idle-probe] [--seed S] [--relay PATH]
//                           [--redis HOST:PORT,...]
//
// With --redis the relay keeps its blobs in that Redis Cluster (which must
// hold none of the relay's keys yet) instead of its files; a restart then
// restores nothing of its own, and the drain alone accounts for the blobs.
//
// Everything runs on one thread of this process; the relay is the only other
// process, on loopback. Counts of operations depend on the machine's speed;
// the checks do not: they compare what the relay answered with what was sent.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hyldrex/pow.hpp>
#include <hyldrex/relay.hpp>
#include <hyldrex/wire.hpp>

#include "base/frames.hpp"
#include "relay/relay_server.hpp"

extern char** environ;

namespace {

using namespace hyldrex;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The relay's own limits, as the `relay` command runs with them.
const demo::RelayLimits relay_limits{};

/// Binds a fresh socket to the next of 200 loopback source addresses: the
/// relay gives each address only its share of places, and the soak plays
/// many hosts.
void bind_next_source(tcp::socket& s) {
    static std::atomic<uint32_t> next{0};
    const uint32_t n = next++ % 200;
    s.open(tcp::v4());
    s.bind({net::ip::address_v4{(uint32_t{127} << 24) | (2 + n)}, 0});
}

/// Proof-of-work difficulty of the soak's relay: low, so valid requests are
/// cheap, but not zero, so a stamp that does not verify is refused.
constexpr uint8_t soak_pow = 2;
/// Tokens each client deposits under, peeks at and pulls.
constexpr int slots_per_client = 2;
/// Longest blob a client deposits; replies are far below the frame cap
/// unless a token holds hundreds of blobs.
constexpr std::size_t max_soak_blob = 300;
/// Connections the connection-limit probe opens beyond the limit.
constexpr std::size_t probe_excess = 16;
/// Longest wait for any one answer, start or close: only a relay that hangs
/// reaches it.
constexpr auto hang_limit = 120s;

#ifndef HYLDREX_DEMO_BIN
#define HYLDREX_DEMO_BIN "hyldrex-demo"
#endif

struct Options {
    int connections = 200;
    int seconds = 60;
    int kills = 2;
    bool idle_probe = false;
    unsigned seed = std::random_device{}();
    std::string relay_bin = HYLDREX_DEMO_BIN;
    std::string redis;  // the cluster's nodes, or empty: the relay's own files
};

uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

/// A frame's bytes as given, version and length included, so that wrong ones
/// can be sent too.
Bytes raw_frame(uint8_t version, uint8_t type, uint32_t length, std::span<const uint8_t> payload) {
    ByteWriter w{frame_header_size + payload.size()};
    w.put_u8(version);
    w.put_u8(type);
    w.put_u32_be(length);
    w.put(payload);
    return std::move(w).finish();
}

Bytes frame(RelayFrame type, std::span<const uint8_t> payload) {
    return raw_frame(wire_version, static_cast<uint8_t>(type), static_cast<uint32_t>(payload.size()), payload);
}

std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

/// Wakes every coroutine waiting on it; waiters check their condition again.
class Signal {
public:
    explicit Signal(net::any_io_executor ex) : ex_(std::move(ex)) { reset(); }
    net::awaitable<void> wait() {
        auto timer = timer_;
        co_await timer->async_wait(net::as_tuple(net::use_awaitable));
    }
    void notify() {
        timer_->cancel();
        reset();
    }

private:
    void reset() { timer_ = std::make_shared<net::steady_timer>(ex_, Clock::time_point::max()); }
    net::any_io_executor ex_;
    std::shared_ptr<net::steady_timer> timer_;
};

net::awaitable<void> pause_for(Clock::duration d) {
    net::steady_timer t{co_await net::this_coro::executor, d};
    co_await t.async_wait(net::as_tuple(net::use_awaitable));
}

// ---------------------------------------------------------------------------
// What went wrong, and the figures

struct Report {
    std::vector<std::string> faults;
    std::map<std::string, uint64_t> served;                          // by kind
    std::map<std::string, uint64_t> connections;                     // by what became of them
    std::map<std::string, std::map<std::string, uint64_t>> input;  // kind -> answer -> count
    std::vector<std::string> restarts;

    void fault(std::string what) {
        if (faults.size() < 1000) faults.push_back(std::move(what));
    }
};

// ---------------------------------------------------------------------------
// The ledger: every blob sent, what the relay said about it, and where it
// must or may come back. Each client owns its tokens and uses them one
// request at a time, so the expected content of every token is exact.

class Ledger {
public:
    enum class State { Sent, Acked, Unanswered };

    Ledger(int clients, Report& report) : slots_(static_cast<std::size_t>(clients)), report_(report) {}

    void sent(const std::string& blob, int client, int slot) {
        blobs_.emplace(blob, Blob{client, slot, State::Sent, 0});
        ++sent_;
    }
    /// The relay acknowledged the deposit: from now on every pull and peek
    /// of the token shows it until one pull returns it.
    void acked(const std::string& blob) {
        Blob& b = blobs_.at(blob);
        b.state = State::Acked;
        slot(b).outstanding.push_back(blob);
    }
    /// The deposit's connection ended before the answer (a kill): it may or
    /// may not be stored.
    void unanswered(const std::string& blob) { blobs_.at(blob).state = State::Unanswered; }

    /// A pull of the token whose answer a kill cut off: the relay may have
    /// burned what it held, so its acknowledged blobs may now be gone.
    void cut_pull(int client, int s) {
        Slot& sl = slots_[static_cast<std::size_t>(client)][static_cast<std::size_t>(s)];
        cut_groups_.push_back(sl.outstanding);
        for (auto& b : sl.outstanding) sl.cut.insert(std::move(b));
        sl.outstanding.clear();
    }

    /// The blobs a pull (burn) or a peek returned for the token, whose blob
    /// list took `payload_size` bytes.
    void returned(int client, int s, const std::vector<Bytes>& got, std::size_t payload_size, bool burn,
                  const std::string& context) {
        Slot& sl = slots_[static_cast<std::size_t>(client)][static_cast<std::size_t>(s)];
        std::vector<std::string> acked_in_reply;
        for (const auto& raw : got) {
            const std::string blob = text_of(raw);
            auto it = blobs_.find(blob);
            if (it == blobs_.end()) {
                report_.fault(context + ": returned a blob that was never sent or was refused: \"" + printable(blob) + "\"");
                continue;
            }
            Blob& b = it->second;
            if (b.client != client || b.slot != s) {
                report_.fault(context + ": returned a blob of another token: \"" + printable(blob) + "\"");
                continue;
            }
            if (b.pulls > 0) {
                report_.fault(context + ": returned a blob an earlier pull already took: \"" + printable(blob) + "\"");
                if (burn) ++b.pulls;
                continue;
            }
            if (burn) ++b.pulls;
            if (b.state == State::Acked && !sl.cut.contains(blob)) acked_in_reply.push_back(blob);
            if (burn) sl.cut.erase(blob);
        }
        // The acknowledged blobs come back in deposit order, all of them
        // unless the reply is full; a pull then takes them.
        const bool full = payload_size + blob_list_item_overhead + max_soak_blob > max_blob_list_size;
        const auto& want = sl.outstanding;
        const bool prefix = acked_in_reply.size() <= want.size() &&
                            std::equal(acked_in_reply.begin(), acked_in_reply.end(), want.begin());
        if (!prefix || (!full && acked_in_reply.size() != want.size())) {
            std::string missing;
            for (const auto& w : want)
                if (std::find(acked_in_reply.begin(), acked_in_reply.end(), w) == acked_in_reply.end())
                    missing += " \"" + printable(w) + "\"";
            report_.fault(context + ": acknowledged deposits missing or out of order: " +
                          std::to_string(acked_in_reply.size()) + " of " + std::to_string(want.size()) +
                          " came back; missing:" + missing);
        }
        const auto in_reply = [&](const std::string& x) {
            return std::find(acked_in_reply.begin(), acked_in_reply.end(), x) != acked_in_reply.end();
        };
        auto& out = sl.outstanding;
        if (!full) {
            // What had room and did not come back is lost: reported once,
            // here, and counted at the end.
            for (const auto& w : out)
                if (!in_reply(w)) blobs_.at(w).lost = true;
            out.erase(std::remove_if(out.begin(), out.end(), [&](const std::string& x) { return !in_reply(x); }),
                      out.end());
        }
        if (burn) out.erase(std::remove_if(out.begin(), out.end(), in_reply), out.end());
    }

    /// After the final drain: every acknowledged blob came back exactly once,
    /// or a pull a kill cut off may have taken it.
    struct Totals {
        uint64_t sent = 0, acked = 0, acked_pulled = 0, acked_cut = 0, acked_lost = 0;
        uint64_t unanswered = 0, unanswered_pulled = 0, pulled = 0, twice = 0;
        uint64_t cut_pulls = 0, cut_pulls_burned = 0, cut_pulls_not_done = 0;
    };
    Totals settle() {
        Totals t;
        t.sent = sent_;
        // A pull takes every live blob of its token that fits in one reply,
        // so a pull that a kill cut off either took all the acknowledged
        // blobs its token held (none comes back) or never ran (all do).
        for (const auto& group : cut_groups_) {
            ++t.cut_pulls;
            std::size_t back = 0, size = blob_list_header_size;
            for (const auto& b : group) {
                back += blobs_.at(b).pulls > 0;
                size += blob_list_item_overhead + b.size();
            }
            if (group.empty()) continue;
            if (back == 0) ++t.cut_pulls_burned;
            else if (back == group.size()) ++t.cut_pulls_not_done;
            else if (size <= max_blob_list_size)
                report_.fault("of the " + std::to_string(group.size()) + " blobs a cut-off pull could take, " +
                              std::to_string(back) + " came back: a pull took part of what fitted");
        }
        for (const auto& [blob, b] : blobs_) {
            t.pulled += b.pulls;
            switch (b.state) {
            case State::Sent:
                report_.fault("a deposit was never answered nor cut off: \"" + printable(blob) + "\"");
                break;
            case State::Acked:
                ++t.acked;
                if (b.pulls > 1) {
                    ++t.twice;  // reported by the pull that returned it again
                } else if (b.pulls == 1) {
                    ++t.acked_pulled;
                } else if (b.pulls == 0 && slot(b).cut.contains(blob)) {
                    ++t.acked_cut;
                } else if (b.pulls == 0 && b.lost) {
                    ++t.acked_lost;  // reported by the pull that missed it
                } else if (b.pulls == 0) {
                    report_.fault("acknowledged deposit never pulled: \"" + printable(blob) + "\"");
                }
                break;
            case State::Unanswered:
                ++t.unanswered;
                if (b.pulls == 1) ++t.unanswered_pulled;
                if (b.pulls > 1) ++t.twice;
                break;
            }
        }
        return t;
    }

    /// Blobs that must still be on the relay, and those that may be.
    std::size_t outstanding() const {
        std::size_t n = 0;
        for (const auto& c : slots_)
            for (const auto& s : c) n += s.outstanding.size();
        return n;
    }

    static std::string printable(const std::string& blob) { return blob.substr(0, blob.find('.')); }

private:
    struct Blob {
        int client;
        int slot;
        State state;
        int pulls;
        bool lost = false;  // acknowledged, and a pull that should have taken it did not
    };
    struct Slot {
        std::vector<std::string> outstanding;  // acknowledged, not yet pulled, in deposit order
        std::unordered_set<std::string> cut;   // acknowledged, held when a cut-off pull came
    };
    Slot& slot(const Blob& b) {
        return slots_[static_cast<std::size_t>(b.client)][static_cast<std::size_t>(b.slot)];
    }

    std::unordered_map<std::string, Blob> blobs_;
    std::vector<std::array<Slot, slots_per_client>> slots_;
    std::vector<std::vector<std::string>> cut_groups_;  // what each cut-off pull could take
    uint64_t sent_ = 0;
    Report& report_;
};

// ---------------------------------------------------------------------------
// The relay process: started with fork and exec on a fixed loopback port,
// its standard output drained (it logs every request), its standard error
// appended to a file that is searched at the end.

class RelayRunner {
public:
    RelayRunner(net::io_context& io, Options opt, std::string dir, Report& report)
        : io_(io), opt_(std::move(opt)), dir_(std::move(dir)), report_(report), changed_(io.get_executor()) {
        port_ = pick_port();
    }

    uint16_t port() const { return port_; }
    bool up() const { return up_; }
    int kills() const { return kills_; }
    Signal& changed() { return changed_; }
    std::string stderr_path() const { return dir_ + "/relay-stderr.log"; }
    std::string snapshot_path() const { return dir_ + "/relay.bin"; }

    /// Starts the relay and waits for its banner; the restored count it shows.
    net::awaitable<uint64_t> start() {
        for (int attempt = 0;; ++attempt) {
            spawn();
            auto banner = co_await demo::within(hang_limit, read_banner(), "relay banner");
            if (banner) {
                up_ = true;
                changed_.notify();
                net::co_spawn(io_, drain(generation_), net::detached);
                co_return *banner;
            }
            // The port was taken in between (the relay says so and ends): another one.
            reap();
            if (attempt == 3) throw std::runtime_error("relay did not start: " + tail_of_stderr());
            port_ = pick_port();
        }
    }

    /// Ends the relay at once, as a crash would.
    void kill() {
        ++kills_;
        up_ = false;
        ++generation_;
        ::kill(pid_, SIGKILL);
        const int status = reap();
        if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            report_.fault("relay had already ended before it was killed: status " + std::to_string(status));
        changed_.notify();
    }

    /// Ends the relay for good at the end of the run (SIGTERM, by its PID).
    void stop() {
        up_ = false;
        ++generation_;
        if (running_) ::kill(pid_, SIGTERM);
        reap();
        changed_.notify();
    }
    /// Ends the relay if it still runs, after a run that was cut short.
    void end() {
        if (running_) stop();
    }

    /// A relay that ended by itself (crash, sanitizer report) is a fault.
    bool ended_by_itself() const { return died_; }

    std::string tail_of_stderr() const {
        std::ifstream f{stderr_path()};
        std::stringstream s;
        s << f.rdbuf();
        std::string all = s.str();
        return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
    }

private:
    static uint16_t pick_port() {
        net::io_context ctx;
        tcp::acceptor a{ctx, {net::ip::address_v4::loopback(), 0}};
        return a.local_endpoint().port();
    }

    void spawn() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const std::string addr = "127.0.0.1:" + std::to_string(port_);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string_view v{*e};
            if (v.starts_with("HYLDREX_")) continue;
            env.emplace_back(v);
        }
        env.push_back("HYLDREX_RELAY_POW=" + std::to_string(soak_pow));
        if (opt_.redis.empty())
            env.push_back("HYLDREX_RELAY_DATA=" + snapshot_path());
        else
            env.push_back("HYLDREX_RELAY_REDIS=" + opt_.redis);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string bin = opt_.relay_bin, cmd = "relay";
        std::string addr_arg = addr;
        char* argv[] = {bin.data(), cmd.data(), addr_arg.data(), nullptr};
        const std::string err_path = stderr_path();

        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            // Only async-signal-safe calls from here to exec.
            const int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (errfd < 0 || ::dup2(fds[1], 1) < 0 || ::dup2(errfd, 2) < 0) ::_exit(127);
            ::close_range(3, ~0U, 0);  // none of this process's sockets go to the relay
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        pid_ = pid;
        running_ = true;
        out_ = std::make_shared<net::posix::stream_descriptor>(io_, fds[0]);
        buffered_.clear();
    }

    /// Reads standard output up to the banner's second line; the restored
    /// count, or nothing when the relay ended first.
    net::awaitable<std::optional<uint64_t>> read_banner() {
        static const std::regex banner{R"(oblivious relay on .* (\d+) msg\(s\) restored\n  stores opaque blobs.*\n)"};
        std::array<char, 4096> buf;
        for (;;) {
            std::smatch m;
            if (std::regex_search(buffered_, m, banner)) co_return std::stoull(m[1]);
            auto [ec, n] = co_await out_->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec) co_return std::nullopt;
            buffered_.append(buf.data(), n);
        }
    }

    /// Keeps reading the log so the relay never blocks on it; the end of it
    /// before a kill or stop is a relay that ended by itself.
    net::awaitable<void> drain(int generation) {
        auto out = out_;
        std::array<char, 16384> buf;
        for (;;) {
            auto [ec, n] = co_await out->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec) break;
        }
        if (generation == generation_ && !died_) {
            died_ = true;
            up_ = false;
            report_.fault("the relay ended by itself; its standard error ends with:\n" + tail_of_stderr());
            changed_.notify();
        }
    }

    int reap() {
        int status = 0;
        if (!running_) return status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        running_ = false;
        return status;
    }

    net::io_context& io_;
    Options opt_;
    std::string dir_;
    Report& report_;
    Signal changed_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    bool running_ = false;  // started and not yet reaped
    bool up_ = false;
    bool died_ = false;
    int kills_ = 0;
    int generation_ = 0;
    std::shared_ptr<net::posix::stream_descriptor> out_;
    std::string buffered_;
};

// ---------------------------------------------------------------------------
// One connection and one exchange on it

/// What came back for a request: a frame, or the end of the connection
/// before a whole one.
struct Answer {
    bool closed = true;
    uint8_t type = 0;
    Bytes payload;

    std::string describe() const {
        if (closed) return "closed without reply";
        switch (static_cast<RelayFrame>(type)) {
        case RelayFrame::Stored: return "stored";
        case RelayFrame::Blobs: return "blob list";
        case RelayFrame::Reject: return "rejected: " + text_of(payload);
        default: return "frame of type " + std::to_string(type);
        }
    }
};

struct Conn {
    tcp::socket sock;
    int kills_at_open;
};

/// Reads one reply frame; a frame the relay should never send is a fault.
net::awaitable<Answer> read_answer(tcp::socket& sock, Report& report) {
    std::array<uint8_t, frame_header_size> head;
    auto [ec, n] = co_await net::async_read(sock, net::buffer(head), net::as_tuple(net::use_awaitable));
    if (ec) co_return Answer{};
    const uint32_t length = load_u32_be(head.data() + 2);
    if (head[0] != wire_version || length > max_payload) {
        report.fault("the relay sent a frame with version " + std::to_string(head[0]) + " and length " +
                     std::to_string(length));
        co_return Answer{};
    }
    Answer a{false, head[1], Bytes(length)};
    auto [ec2, n2] = co_await net::async_read(sock, net::buffer(a.payload), net::as_tuple(net::use_awaitable));
    if (ec2) co_return Answer{};
    co_return a;
}

/// Sends `bytes` (dribbled in small pieces when `slow`) and reads the answer.
/// `half_close` ends the sending side after the bytes.
net::awaitable<Answer> exchange(Conn& c, std::span<const uint8_t> bytes, Report& report, std::mt19937_64* slow = nullptr,
                                bool half_close = false) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::size_t piece = bytes.size() - done;
        if (slow) {
            piece = std::min<std::size_t>(piece, 1 + (*slow)() % 16);
            co_await pause_for(std::chrono::milliseconds(1 + (*slow)() % 12));
        }
        auto [ec, n] = co_await net::async_write(c.sock, net::buffer(bytes.data() + done, piece),
                                                 net::as_tuple(net::use_awaitable));
        if (ec) break;  // the answer, if any, or the end is still read below
        done += n;
    }
    if (half_close) {
        boost::system::error_code ignored;
        c.sock.shutdown(tcp::socket::shutdown_send, ignored);
    }
    try {
        co_return co_await demo::within(hang_limit, read_answer(c.sock, report), "answer");
    } catch (const std::exception&) {
        report.fault("no answer within " + std::to_string(hang_limit.count()) + " s: the relay hangs");
        co_return Answer{};
    }
}

// ---------------------------------------------------------------------------
// The clients

/// What a client does next.
enum class Act {
    Deposit,
    Pull,
    Peek,
    SlowDeposit,
    Replay,
    BadVersion,
    Oversize,
    Truncated,
    Garbage,
    ShortPayload,
    UnknownType,
    BadPow,
    Stale,
    Reconnect,
};

struct ActInfo {
    Act act;
    const char* name;
    int weight;
    const char* expected;  // the answer an invalid input must get; nullptr for valid requests
};

// The mix. Every kind is also some client's first act, so each is sent even
// in a short run.
constexpr std::array<ActInfo, 14> acts = {{
    {Act::Deposit, "deposit", 32, nullptr},
    {Act::Pull, "pull", 14, nullptr},
    {Act::Peek, "peek", 10, nullptr},
    {Act::SlowDeposit, "valid deposit dribbled in small pieces", 1, "stored"},
    {Act::Replay, "replayed deposit (same frame again)", 4, "rejected: Replay"},
    {Act::BadVersion, "bad version byte", 3, "closed without reply"},
    {Act::Oversize, "length over the frame cap", 3, "closed without reply"},
    {Act::Truncated, "truncated frame, then end of stream", 3, "closed without reply"},
    {Act::Garbage, "garbage bytes", 3, "closed without reply"},
    {Act::ShortPayload, "request payload under 88 bytes", 4, "rejected: malformed"},
    {Act::UnknownType, "unknown frame type", 4, "rejected: unknown"},
    {Act::BadPow, "stamp that does not verify", 4, "rejected: BadPow"},
    {Act::Stale, "timestamp an hour old", 4, "rejected: Stale"},
    {Act::Reconnect, "reconnect", 6, nullptr},
}};

constexpr const char* acts_slow_name = acts[3].name;
static_assert(acts[3].act == Act::SlowDeposit);

struct Shared {
    Options opt;
    Report& report;
    Ledger ledger;
    RelayRunner& relay;
    bool stop = false;
    bool hold_connections = false;  // the connection-limit probe is running
    int running = 0;
    Signal finished;
    // The next answer of this kind ends the relay the moment it arrives: the
    // kill then falls just after the relay answered, where a relay that
    // answered before its change reached the disk would lose it or give it
    // twice.
    std::optional<Act> kill_after;
    std::string last_kill;  // how the last kill came
    Signal killed;

    Shared(Options o, Report& rep, RelayRunner& r, net::any_io_executor ex)
        : opt(std::move(o)), report(rep), ledger(opt.connections, rep), relay(r), finished(ex), killed(ex) {}

    void answered(Act kind) {
        if (kill_after != kind) return;
        kill_after.reset();
        last_kill = kind == Act::Pull ? "right after a pull's answer" : "right after a deposit's acknowledgement";
        relay.kill();
        killed.notify();
    }
};

class Client {
public:
    Client(Shared& sh, int index)
        : sh_(sh), index_(index), rng_(sh.opt.seed * 1000003ULL + static_cast<unsigned>(index)) {
        for (int s = 0; s < slots_per_client; ++s) {
            RelayToken& t = tokens_[static_cast<std::size_t>(s)];
            for (auto& x : t) x = static_cast<uint8_t>(rng_());
            store_u32_be(t.data(), static_cast<uint32_t>(index));  // distinct for sure
            t[4] = static_cast<uint8_t>(s);
        }
    }

    net::awaitable<void> run() {
        std::size_t first = static_cast<std::size_t>(index_) % acts.size();
        while (!sh_.stop) {
            if (!conn_) {
                co_await connect();
                continue;
            }
            const ActInfo& a = first < acts.size() ? acts[first] : pick();
            first = acts.size();
            co_await act(a);
        }
        conn_.reset();
    }

    /// The final drain: pulls every token until it is empty; how many blobs came back.
    net::awaitable<uint64_t> drain() {
        uint64_t got = 0;
        for (int s = 0; s < slots_per_client; ++s) {
            for (;;) {
                while (!conn_ && !sh_.relay.ended_by_itself()) co_await connect();
                if (!conn_) co_return got;
                auto n = co_await read_op(Act::Pull, s, "final drain");
                if (!n) co_return got;  // a fault, reported already
                got += *n;
                if (*n == 0) break;
            }
        }
        conn_.reset();
        co_return got;
    }

private:
    const ActInfo& pick() {
        int total = 0;
        for (const auto& a : acts) total += a.weight;
        int r = static_cast<int>(rng_() % static_cast<uint64_t>(total));
        for (const auto& a : acts) {
            if (r < a.weight) return a;
            r -= a.weight;
        }
        return acts[0];
    }

    net::awaitable<void> connect() {
        while (!sh_.stop && !sh_.relay.ended_by_itself() && (!sh_.relay.up() || sh_.hold_connections))
            co_await sh_.relay.changed().wait();
        if (sh_.stop) co_return;
        if (sh_.relay.ended_by_itself()) {
            co_await sh_.relay.changed().wait();  // until the run stops
            co_return;
        }
        Conn c{tcp::socket{co_await net::this_coro::executor}, sh_.relay.kills()};
        bind_next_source(c.sock);
        auto [ec] = co_await c.sock.async_connect({net::ip::address_v4::loopback(), sh_.relay.port()},
                                                  net::as_tuple(net::use_awaitable));
        if (ec) {
            // Killed just now, most likely: wait for the next start.
            ++sh_.report.connections["connect refused (relay down)"];
            if (sh_.relay.up() && sh_.relay.kills() == c.kills_at_open) co_await pause_for(20ms);
            co_return;
        }
        ++sh_.report.connections["opened by clients"];
        conn_ = std::move(c);
        last_deposit_.clear();
    }

    /// True when a kill came after the connection was opened: its end is the kill's doing.
    bool cut() const { return sh_.relay.kills() != conn_->kills_at_open; }

    void lost_connection(const char* after) {
        if (cut()) {
            ++sh_.report.connections["cut by a kill"];
        } else {
            sh_.report.fault(std::string("the relay closed a connection after a ") + after);
        }
        conn_.reset();
    }

    std::string next_blob() {
        // Unique by client and number; the dots make sizes vary.
        std::string b = "soak c" + std::to_string(index_) + " n" + std::to_string(seq_++) + " ";
        b.append(rng_() % (max_soak_blob - b.size()), '.');
        return b;
    }

    Bytes deposit_frame(int s, const std::string& blob, uint64_t timestamp, bool bad_pow) {
        const auto blob_bytes = as_bytes(blob);
        const RelayToken& token = tokens_[static_cast<std::size_t>(s)];
        auto req = build_deposit(std::nullopt, token, timestamp, blob_bytes, bad_pow ? 0 : soak_pow);
        if (!req) throw std::runtime_error("no proof of work");
        if (bad_pow) {
            // The first nonce that does not reach the relay's difficulty.
            const auto challenge = pow_challenge(RelayOp::Deposit, token, req->timestamp, req->salt, blob_bytes);
            while (pow::verify(challenge, soak_pow, req->pow_nonce)) ++req->pow_nonce;
        }
        return frame(RelayFrame::Deposit, encode_request(*req, blob_bytes));
    }

    net::awaitable<void> act(const ActInfo& a) {
        const int s = static_cast<int>(rng_() % slots_per_client);
        switch (a.act) {
        case Act::Deposit:
        case Act::SlowDeposit: co_await deposit(s, a.act == Act::SlowDeposit); break;
        case Act::Pull:
        case Act::Peek: co_await read_op(a.act, s, a.name); break;
        case Act::Reconnect:
            conn_.reset();
            ++sh_.report.connections["closed by clients to reconnect"];
            break;
        default: co_await invalid(a, s); break;
        }
    }

    net::awaitable<void> deposit(int s, bool slow) {
        const std::string blob = next_blob();
        const Bytes f = deposit_frame(s, blob, unix_now(), false);
        sh_.ledger.sent(blob, index_, s);
        const Answer ans = co_await exchange(*conn_, f, sh_.report, slow ? &rng_ : nullptr);
        if (slow) ++sh_.report.input[acts_slow_name][ans.closed && cut() ? "cut by a kill" : ans.describe()];
        if (ans.closed) {
            sh_.ledger.unanswered(blob);
            lost_connection("deposit");
            co_return;
        }
        if (ans.type != static_cast<uint8_t>(RelayFrame::Stored)) {
            // The ledger keeps it as unanswered: it must not appear, and if it does the pull says so.
            sh_.ledger.unanswered(blob);
            sh_.report.fault("a valid deposit got " + ans.describe());
            co_return;
        }
        sh_.ledger.acked(blob);
        ++sh_.report.served["deposits stored"];
        last_deposit_ = f;
        sh_.answered(Act::Deposit);
    }

    /// A pull or a peek; the number of blobs returned, or nothing when the
    /// connection ended first.
    net::awaitable<std::optional<uint64_t>> read_op(Act act, int s, std::string context) {
        const bool pull = act == Act::Pull;
        const RelayToken& token = tokens_[static_cast<std::size_t>(s)];
        const auto req = pull ? build_pull(std::nullopt, token, unix_now(), soak_pow)
                              : build_peek(std::nullopt, token, unix_now(), soak_pow);
        if (!req) throw std::runtime_error("no proof of work");
        const Bytes f = frame(pull ? RelayFrame::Pull : RelayFrame::Peek, encode_request(*req, {}));
        const Answer ans = co_await exchange(*conn_, f, sh_.report);
        if (ans.closed) {
            if (pull && cut()) sh_.ledger.cut_pull(index_, s);
            lost_connection(pull ? "pull" : "peek");
            co_return std::nullopt;
        }
        if (ans.type != static_cast<uint8_t>(RelayFrame::Blobs)) {
            sh_.report.fault(std::string("a valid ") + (pull ? "pull" : "peek") + " got " + ans.describe());
            co_return 0;
        }
        const auto blobs = decode_blobs(ans.payload);
        sh_.ledger.returned(index_, s, blobs, ans.payload.size(), pull,
                            context + " (client " + std::to_string(index_) + ", kill " +
                                std::to_string(sh_.relay.kills()) + ")");
        ++sh_.report.served[pull ? "pulls answered" : "peeks answered"];
        sh_.report.served[pull ? "blobs pulled" : "blobs peeked"] += blobs.size();
        if (pull && !blobs.empty()) sh_.answered(Act::Pull);
        co_return blobs.size();
    }

    net::awaitable<void> invalid(const ActInfo& a, int s) {
        Bytes bytes;
        bool half_close = false;
        auto random_bytes = [&](std::size_t n) {
            Bytes b(n);
            for (auto& x : b) x = static_cast<uint8_t>(rng_());
            return b;
        };
        switch (a.act) {
        case Act::Replay:
            if (last_deposit_.empty()) {  // nothing to replay yet on this connection
                co_await deposit(s, false);
                co_return;
            }
            bytes = last_deposit_;
            break;
        case Act::BadVersion: {
            uint8_t v = static_cast<uint8_t>(rng_());
            if (v == wire_version) v = 2;
            const Bytes payload = random_bytes(88 + rng_() % 64);
            bytes = raw_frame(v, static_cast<uint8_t>(RelayFrame::Deposit), static_cast<uint32_t>(payload.size()), payload);
            break;
        }
        case Act::Oversize: {
            const uint32_t len = static_cast<uint32_t>(max_payload + 1 + rng_() % (0xFFFFFFFFULL - max_payload));
            bytes = raw_frame(wire_version, static_cast<uint8_t>(RelayFrame::Deposit), len, random_bytes(rng_() % 64));
            break;
        }
        case Act::Truncated: {
            const uint32_t len = static_cast<uint32_t>(100 + rng_() % 900);
            bytes = raw_frame(wire_version, static_cast<uint8_t>(RelayFrame::Deposit), len, random_bytes(rng_() % len));
            half_close = true;
            break;
        }
        case Act::Garbage:
            bytes = random_bytes(frame_header_size + rng_() % 200);
            if (bytes[0] == wire_version) bytes[0] = 0xFF;
            break;
        case Act::ShortPayload: {
            static constexpr std::array<RelayFrame, 3> types = {RelayFrame::Deposit, RelayFrame::Pull, RelayFrame::Peek};
            bytes = frame(types[rng_() % types.size()], random_bytes(rng_() % request_header_size));
            break;
        }
        case Act::UnknownType: {
            uint8_t t = static_cast<uint8_t>(rng_());
            while (request_op(t)) t = static_cast<uint8_t>(rng_());
            const Bytes payload = random_bytes(rng_() % 200);
            bytes = raw_frame(wire_version, t, static_cast<uint32_t>(payload.size()), payload);
            break;
        }
        case Act::BadPow:
        case Act::Stale:
            // Blobs the relay must refuse: the ledger does not know them, so
            // any that came back would be reported.
            bytes = deposit_frame(s, "refused " + next_blob(), a.act == Act::Stale ? unix_now() - 3600 : unix_now(),
                                  a.act == Act::BadPow);
            break;
        default: co_return;
        }
        const Answer ans = co_await exchange(*conn_, bytes, sh_.report, nullptr, half_close);
        std::string got = ans.describe();
        const bool expected = got == a.expected;
        if (!expected && ans.closed && cut()) got = "cut by a kill";
        ++sh_.report.input[a.name][got];
        if (!expected && got != "cut by a kill")
            sh_.report.fault(std::string(a.name) + ": expected \"" + a.expected + "\", got \"" + got + "\"");
        if (ans.closed) {
            conn_.reset();
            if (expected) ++sh_.report.connections["closed by the relay after invalid input"];
            else if (got == "cut by a kill") ++sh_.report.connections["cut by a kill"];
        }
    }

    Shared& sh_;
    int index_;
    std::mt19937_64 rng_;
    std::array<RelayToken, slots_per_client> tokens_;
    std::optional<Conn> conn_;
    Bytes last_deposit_;  // the last acknowledged deposit's frame on this connection
    uint64_t seq_ = 0;
};

// ---------------------------------------------------------------------------
// Probes of the relay's limits

/// Opens the relay's connection limit and more at once, asks a peek on each,
/// and checks that the relay served at most its limit and closed the rest.
net::awaitable<void> probe_connection_limit(Shared& sh) {
    sh.hold_connections = true;  // clients open nothing new meanwhile
    const std::size_t total = relay_limits.max_connections + probe_excess;
    auto ex = co_await net::this_coro::executor;
    std::vector<tcp::socket> socks;
    socks.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        tcp::socket s{ex};
        bind_next_source(s);
        auto [ec] = co_await s.async_connect({net::ip::address_v4::loopback(), sh.relay.port()},
                                             net::as_tuple(net::use_awaitable));
        if (ec) {
            sh.report.fault("connection-limit probe: connect failed: " + ec.message());
            break;
        }
        socks.push_back(std::move(s));
    }
    RelayToken probe_token;
    probe_token.fill(0xEE);
    for (auto& s : socks) {
        const auto req = build_peek(std::nullopt, probe_token, unix_now(), soak_pow);
        const Bytes f = frame(RelayFrame::Peek, encode_request(*req, {}));
        co_await net::async_write(s, net::buffer(f), net::as_tuple(net::use_awaitable));
    }
    uint64_t served = 0, refused = 0;
    for (auto& s : socks) {
        Answer a;
        try {
            a = co_await demo::within(hang_limit, read_answer(s, sh.report), "probe answer");
        } catch (const std::exception&) {
            sh.report.fault("connection-limit probe: no answer within the hang limit");
        }
        if (a.closed) ++refused;
        else if (a.type == static_cast<uint8_t>(RelayFrame::Blobs)) ++served;
        else sh.report.fault("connection-limit probe: a peek got " + a.describe());
    }
    sh.report.connections["limit probe: opened at once"] += socks.size();
    sh.report.connections["limit probe: served"] += served;
    sh.report.connections["limit probe: closed at once by the connection limit"] += refused;
    if (served > relay_limits.max_connections)
        sh.report.fault("the relay served " + std::to_string(served) + " connections at once, over its limit of " +
                        std::to_string(relay_limits.max_connections));
    if (refused < probe_excess)
        sh.report.fault("the relay closed only " + std::to_string(refused) + " of " + std::to_string(total) +
                        " connections opened at once; at least " + std::to_string(probe_excess) + " are over its limit");
    if (served == 0) sh.report.fault("the relay served none of the connections within its limit");

    // The places free up as the relay sees the probe's connections end: end
    // each and wait for the relay's own close, then until one more connection
    // is served, so no client of the run is turned away by the probe.
    for (auto& s : socks) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        std::array<uint8_t, 256> sink;
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
            if (ec) break;
        }
    }
    socks.clear();
    for (int tries = 0;; ++tries) {
        Conn c{tcp::socket{ex}, sh.relay.kills()};
        bind_next_source(c.sock);
        auto [ec] = co_await c.sock.async_connect({net::ip::address_v4::loopback(), sh.relay.port()},
                                                  net::as_tuple(net::use_awaitable));
        const auto req = build_peek(std::nullopt, probe_token, unix_now(), soak_pow);
        if (!ec && !(co_await exchange(c, frame(RelayFrame::Peek, encode_request(*req, {})), sh.report)).closed) break;
        if (tries == 1000) {
            sh.report.fault("after the connection-limit probe the relay served no new connection");
            break;
        }
        co_await pause_for(10ms);
    }
    sh.hold_connections = false;
    sh.relay.changed().notify();
}

/// Connections that complete no frame, one silent and one that sent half a
/// header: the relay closes both after its idle limit. The seconds each
/// took go to `closed_after`.
net::awaitable<void> probe_idle(Shared& sh, std::vector<double>& closed_after) {
    auto ex = co_await net::this_coro::executor;
    const auto t0 = Clock::now();
    std::vector<tcp::socket> socks;
    for (int i = 0; i < 2; ++i) {
        tcp::socket s{ex};
        bind_next_source(s);
        auto [ec] = co_await s.async_connect({net::ip::address_v4::loopback(), sh.relay.port()},
                                             net::as_tuple(net::use_awaitable));
        if (ec) {
            sh.report.fault("idle probe: connect failed: " + ec.message());
            co_return;
        }
        socks.push_back(std::move(s));
    }
    const std::array<uint8_t, 3> half_header = {wire_version, static_cast<uint8_t>(RelayFrame::Peek), 0};
    co_await net::async_write(socks[1], net::buffer(half_header), net::as_tuple(net::use_awaitable));
    for (std::size_t i = 0; i < socks.size(); ++i) {
        Answer a;
        try {
            a = co_await demo::within(relay_limits.idle + hang_limit, read_answer(socks[i], sh.report), "idle");
        } catch (const std::exception&) {
            sh.report.fault("idle probe: a connection that sent no whole frame was still open after the idle "
                            "limit and the hang limit");
            continue;
        }
        if (!a.closed) sh.report.fault("idle probe: an idle connection got " + a.describe());
        closed_after.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ++sh.report.connections[i ? "closed by the idle limit (half a header sent)"
                                  : "closed by the idle limit (nothing sent)"];
    }
}

// ---------------------------------------------------------------------------
// The run

/// Kills the relay if the answer the kill waits for has not come in ten
/// seconds (a slow machine).
net::awaitable<void> kill_anyway(Shared& sh, int kills_before) {
    co_await pause_for(10s);
    if (!sh.kill_after || sh.relay.kills() != kills_before || sh.relay.ended_by_itself()) co_return;
    sh.kill_after.reset();
    sh.last_kill = "at a moment of its own";
    sh.relay.kill();
    sh.killed.notify();
}

net::awaitable<void> soak(Shared& sh, std::vector<std::unique_ptr<Client>>& clients, int& exit_code) {
    RelayRunner& relay = sh.relay;
    const Options& opt = sh.opt;
    const auto t0 = Clock::now();
    const auto at = [&](double fraction) {
        return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt.seconds * fraction));
    };
    auto wait_until = [](Clock::time_point t) -> net::awaitable<void> {
        net::steady_timer timer{co_await net::this_coro::executor, t};
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    };

    const uint64_t first = co_await relay.start();
    sh.report.restarts.push_back("start: " + std::to_string(first) + " restored");

    sh.running = static_cast<int>(clients.size());
    for (auto& c : clients)
        net::co_spawn(co_await net::this_coro::executor, c->run(), [&sh](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    sh.report.fault(std::string("a client stopped: ") + x.what());
                }
            }
            if (--sh.running == 0) sh.finished.notify();
        });

    // The connection-limit probe halfway to the first kill; the kills at
    // equal spacing through the run.
    const double segment = 1.0 / (opt.kills + 1);
    co_await wait_until(at(segment / 2));
    if (!relay.ended_by_itself()) co_await probe_connection_limit(sh);
    for (int k = 1; k <= opt.kills && !relay.ended_by_itself(); ++k) {
        co_await wait_until(at(segment * k));
        // Odd kills follow a pull's answer, even ones a deposit's; if none
        // comes for a while, the kill comes anyway.
        const int kills_before = relay.kills();
        sh.kill_after = k % 2 ? Act::Pull : Act::Deposit;
        net::co_spawn(co_await net::this_coro::executor, kill_anyway(sh, kills_before), net::detached);
        while (relay.kills() == kills_before && !relay.ended_by_itself()) co_await sh.killed.wait();
        const std::size_t owed = sh.ledger.outstanding();
        const uint64_t restored = co_await relay.start();
        sh.report.restarts.push_back("kill " + std::to_string(k) + " at " +
                                     std::to_string(static_cast<int>(opt.seconds * segment * k)) + " s, " +
                                     sh.last_kill + ": " + std::to_string(restored) + " restored (" +
                                     std::to_string(owed) + " acknowledged and not yet pulled at the kill)");
    }
    co_await wait_until(at(1.0));
    sh.stop = true;
    relay.changed().notify();
    while (sh.running > 0) co_await sh.finished.wait();
    const double run_secs = std::chrono::duration<double>(Clock::now() - t0).count();

    // Acknowledged means on disk: one more kill before the drain, with no
    // request in flight, so the drain reads only what the disk kept.
    uint64_t restored = 0;
    if (!relay.ended_by_itself()) {
        relay.kill();
        restored = co_await relay.start();
        sh.report.restarts.push_back("kill before the drain: " + std::to_string(restored) + " restored");
    }
    std::vector<double> idle_closed;
    if (opt.idle_probe && !relay.ended_by_itself()) co_await probe_idle(sh, idle_closed);

    uint64_t drained = 0;
    sh.stop = false;
    for (auto& c : clients) drained += co_await c->drain();
    if (!relay.ended_by_itself() && sh.opt.redis.empty() && drained != restored)
        sh.report.fault("the drain pulled " + std::to_string(drained) + " blobs, the restart restored " +
                        std::to_string(restored));

    // Still serving: a deposit, a peek and a pull on a fresh connection.
    bool serving = false;
    if (!relay.ended_by_itself()) {
        Conn c{tcp::socket{co_await net::this_coro::executor}, relay.kills()};
        bind_next_source(c.sock);
        auto [ec] = co_await c.sock.async_connect({net::ip::address_v4::loopback(), relay.port()},
                                                  net::as_tuple(net::use_awaitable));
        if (!ec) {
            RelayToken t;
            t.fill(0xAB);
            const Bytes blob = {'l', 'a', 's', 't'};
            const auto dep = build_deposit(std::nullopt, t, unix_now(), blob, soak_pow);
            const auto peek = build_peek(std::nullopt, t, unix_now(), soak_pow);
            const auto pull = build_pull(std::nullopt, t, unix_now(), soak_pow);
            const Answer a1 = co_await exchange(c, frame(RelayFrame::Deposit, encode_request(*dep, blob)), sh.report);
            const Answer a2 = co_await exchange(c, frame(RelayFrame::Peek, encode_request(*peek, {})), sh.report);
            const Answer a3 = co_await exchange(c, frame(RelayFrame::Pull, encode_request(*pull, {})), sh.report);
            const auto one = [&](const Answer& a) {
                return !a.closed && a.type == static_cast<uint8_t>(RelayFrame::Blobs) && decode_blobs(a.payload) ==
                                                                                               std::vector<Bytes>{blob};
            };
            serving = a1.describe() == "stored" && one(a2) && one(a3);
        }
        if (!serving) sh.report.fault("the relay no longer serves a deposit, peek and pull at the end");
    }
    const bool died = relay.ended_by_itself();
    if (!died) relay.stop();

    const std::string err = relay.tail_of_stderr();
    for (const char* marker : {"WARNING", "runtime error", "Sanitizer"})
        if (err.find(marker) != std::string::npos) {
            sh.report.fault(std::string("the relay's standard error has \"") + marker + "\":\n" + err);
            break;
        }

    const Ledger::Totals t = sh.ledger.settle();

    // The figures.
    std::printf("relay soak: %d connections, %.1f s, %d kills during the run (seed %u)\n", opt.connections, run_secs,
                opt.kills, opt.seed);
    std::printf("\nrelay starts:\n");
    for (const auto& r : sh.report.restarts) std::printf("  %s\n", r.c_str());
    std::printf("\nrequests served:\n");
    for (const auto& [k, v] : sh.report.served) std::printf("  %-40s %10llu\n", k.c_str(), (unsigned long long)v);
    std::printf("\nconnections:\n");
    for (const auto& [k, v] : sh.report.connections)
        std::printf("  %-52s %8llu\n", k.c_str(), (unsigned long long)v);
    for (double s : idle_closed)
        std::printf("  idle connection closed after %.1f s (limit %lld s)\n", s,
                    (long long)std::chrono::duration_cast<std::chrono::seconds>(relay_limits.idle).count());
    std::printf("\ninvalid input and slow senders, and how the relay answered:\n");
    for (const auto& a : acts) {
        if (!a.expected) continue;
        const auto it = sh.report.input.find(a.name);
        uint64_t n = 0;
        std::string how;
        if (it != sh.report.input.end())
            for (const auto& [answer, count] : it->second) {
                n += count;
                how += (how.empty() ? "" : ", ") + answer + " " + std::to_string(count);
            }
        std::printf("  %-38s %7llu  (%s)\n", a.name, (unsigned long long)n, how.c_str());
        if (n == 0) sh.report.fault(std::string("no \"") + a.name + "\" was sent");
    }
    std::printf("\nblobs:\n");
    std::printf("  deposits sent                                 %10llu\n", (unsigned long long)t.sent);
    std::printf("  acknowledged                                  %10llu\n", (unsigned long long)t.acked);
    std::printf("    pulled back exactly once                    %10llu\n", (unsigned long long)t.acked_pulled);
    std::printf("    taken by a pull whose answer a kill cut off %10llu\n", (unsigned long long)t.acked_cut);
    std::printf("    lost (missing from a pull that had room)    %10llu\n", (unsigned long long)t.acked_lost);
    std::printf("  pulls whose answer a kill cut off             %10llu\n", (unsigned long long)t.cut_pulls);
    std::printf("    had burned their token's blobs (lost)       %10llu\n", (unsigned long long)t.cut_pulls_burned);
    std::printf("    had not run (their blobs came back later)   %10llu\n", (unsigned long long)t.cut_pulls_not_done);
    std::printf("  answer cut off by a kill                      %10llu\n", (unsigned long long)t.unanswered);
    std::printf("    stored all the same, pulled once            %10llu\n", (unsigned long long)t.unanswered_pulled);
    std::printf("  blobs pulled in all (drain: %llu)              %10llu\n", (unsigned long long)drained,
                (unsigned long long)t.pulled);
    std::printf("  blobs pulled more than once                   %10llu\n", (unsigned long long)t.twice);
    std::printf("  relay still serving at the end                %10s\n", serving ? "yes" : "NO");

    if (t.acked == 0) sh.report.fault("no deposit was acknowledged");
    if (sh.report.served["blobs pulled"] == 0) sh.report.fault("no pull returned a blob during the run");

    if (sh.report.faults.empty()) {
        std::printf("\nPASS: every acknowledged deposit came back exactly once, except those a pull took whose "
                    "answer a kill cut off; nothing came back twice or unsent; every input got its answer\n");
        exit_code = 0;
    } else {
        std::printf("\nFAIL: %zu fault(s):\n", sh.report.faults.size());
        for (std::size_t i = 0; i < sh.report.faults.size() && i < 40; ++i)
            std::printf("  - %s\n", sh.report.faults[i].c_str());
        exit_code = 1;
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
            return argv[++i];
        };
        if (a == "--connections") o.connections = std::stoi(value());
        else if (a == "--seconds") o.seconds = std::stoi(value());
        else if (a == "--kills") o.kills = std::stoi(value());
        else if (a == "--seed") o.seed = static_cast<unsigned>(std::stoul(value()));
        else if (a == "--relay") o.relay_bin = value();
        else if (a == "--idle-probe") o.idle_probe = true;
        else if (a == "--redis") o.redis = value();
        else throw std::runtime_error("unknown option " + a);
    }
    if (o.connections < 1 || o.seconds < 1 || o.kills < 0) throw std::runtime_error("bad option value");
    return o;
}

/// Raises the descriptor limit so that both processes can hold the clients
/// and the connection-limit probe.
void raise_descriptor_limit(std::size_t need) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    if (r.rlim_cur >= need) return;
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, need);
    ::setrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < need)
        throw std::runtime_error("descriptor limit " + std::to_string(r.rlim_max) + " is below the " +
                                 std::to_string(need) + " the soak needs");
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options opt = parse(argc, argv);
        ::signal(SIGPIPE, SIG_IGN);
        raise_descriptor_limit(static_cast<std::size_t>(opt.connections) + relay_limits.max_connections +
                               probe_excess + 256);

        std::string tmpl = (std::filesystem::temp_directory_path() / "hyldrex-soak-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary directory");
        const std::string dir = tmpl;

        net::io_context io{1};
        Report report;
        RelayRunner relay{io, opt, dir, report};
        Shared sh{opt, report, relay, io.get_executor()};
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < opt.connections; ++i) clients.push_back(std::make_unique<Client>(sh, i));

        int exit_code = 2;
        net::co_spawn(io, soak(sh, clients, exit_code), [&](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    std::fprintf(stderr, "relay soak: %s\n", x.what());
                }
            }
            io.stop();
        });
        io.run();
        relay.end();  // whatever happened above, the relay goes with the soak
        if (exit_code == 0) {
            std::filesystem::remove_all(dir);
        } else {
            std::printf("the relay's files and standard error are kept in %s\n", dir.c_str());
        }
        return exit_code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "relay soak: %s\n", e.what());
        return 2;
    }
}
