// A Redis Cluster client on the relay's event loop. Each connection is a
// socket on its own strand with a reader task (hiredis's reply parser fed
// from the socket) and a writer task (commands formatted by hiredis, queued
// and written in batches); replies come back in the order the commands were
// queued, so every batch of commands is answered by the next replies.
#include "relay/redis_cluster.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <hiredis.h>
#include <openssl/evp.h>

#include "base/address.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {

std::string_view RedisValue::error_code() const {
    if (kind != Kind::Error) return {};
    const std::string_view s{str};
    return s.substr(0, s.find(' '));
}

// Maps a key to its cluster slot. When the key holds a non-empty {…} section, only the text
// between the first '{' and the next '}' is hashed, so keys sharing that tag share a slot and can
// go to one node in one batch. For example, "a{b}c" hashes "b", while "a{}b" hashes all of "a{}b".
uint16_t key_slot(std::string_view key) {
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    // Bitwise CRC-16 with polynomial 0x1021: each byte enters the high bits of a register that
    // starts at zero, with no reflection and no final XOR.
    uint16_t crc = 0;
    for (const char ch : key) {
        crc ^= static_cast<uint16_t>(static_cast<uint8_t>(ch) << 8);
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    // Keeping the low 14 bits is the value modulo 16384, so the slot always lies in 0..16383.
    return crc & 16383;
}

// Only well-formed MOVED and ASK errors yield a Redirect. Other inputs give nullopt, so run()
// treats the reply as an ordinary answer rather than following it: a bare code, a missing space, a
// slot with trailing junk or above 16383, or an address parse_socket_address rejects.
std::optional<Redirect> parse_redirect(const RedisValue& reply) {
    const std::string_view code = reply.error_code();
    if (code != "MOVED" && code != "ASK") return std::nullopt;
    // "MOVED 3999 127.0.0.1:6381"
    std::string_view rest = std::string_view{reply.str}.substr(code.size());
    // error_code() stops at the first space, so after a MOVED or ASK match the rest is either
    // empty (a bare code) or begins with that space.
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    unsigned slot = 0;
    const std::string_view digits = rest.substr(0, space);
    // The slot must use up all its digits: "39x9" stops at 'x' and is refused.
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
    if (ec != std::errc{} || p != digits.data() + digits.size() || slot > 16383) return std::nullopt;
    std::string addr{rest.substr(space + 1)};
    if (!parse_socket_address(addr)) return std::nullopt;
    return Redirect{code == "ASK", static_cast<uint16_t>(slot), std::move(addr)};
}

// Splits a comma-separated address list and trims spaces around each item. One empty item (",," or
// a trailing comma) or one bad address refuses the whole list rather than being skipped; for
// example " h:1 , h:2" gives {"h:1", "h:2"}.
std::optional<std::vector<std::string>> parse_node_list(std::string_view text) {
    std::vector<std::string> nodes;
    for (bool more = true; more;) {
        const auto comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // `more` is decided before the item is checked, so the text after the last comma is still
        // read as the final item.
        more = comma != std::string_view::npos;
        if (more) text.remove_prefix(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty() || !parse_socket_address(std::string{item})) return std::nullopt;
        nodes.emplace_back(item);
    }
    if (nodes.empty()) return std::nullopt;
    return nodes;
}

// Lowercase hex SHA-1 of the script, two digits per byte, which gives 40 characters. EVALSHA names
// scripts by this digest.
std::string script_sha1(std::string_view script) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(script.data(), script.size(), md, &len, EVP_sha1(), nullptr) != 1) throw Failure{"SHA-1 failed"};
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

namespace {

// Deep-copies hiredis's reply tree, recursing into arrays, so the hiredis object can be freed at
// once. Any reply type other than the five listed becomes Nil with no payload.
RedisValue copy_reply(const redisReply* r) {
    RedisValue v;
    switch (r->type) {
        case REDIS_REPLY_STRING: v.kind = RedisValue::Kind::String; break;
        case REDIS_REPLY_STATUS: v.kind = RedisValue::Kind::Status; break;
        case REDIS_REPLY_ERROR: v.kind = RedisValue::Kind::Error; break;
        case REDIS_REPLY_INTEGER: v.kind = RedisValue::Kind::Integer; break;
        case REDIS_REPLY_ARRAY: v.kind = RedisValue::Kind::Array; break;
        default: v.kind = RedisValue::Kind::Nil; break;
    }
    if (r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS || r->type == REDIS_REPLY_ERROR)
        v.str.assign(r->str, r->len);
    if (r->type == REDIS_REPLY_INTEGER) v.integer = r->integer;
    if (r->type == REDIS_REPLY_ARRAY) {
        v.elements.reserve(r->elements);
        for (std::size_t i = 0; i < r->elements; ++i) v.elements.push_back(copy_reply(r->element[i]));
    }
    return v;
}

/// Appends the command in the protocol's form (hiredis formats it).
void append_command(std::string& out, const RedisCommand& cmd) {
    // hiredis takes parallel arrays of pointers and lengths, so arguments may hold any bytes,
    // including NULs. The vectors only borrow cmd's strings for the call.
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    argv.reserve(cmd.size());
    lens.reserve(cmd.size());
    for (const auto& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    char* formatted = nullptr;
    const int n = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(), lens.data());
    // A negative length or a null buffer from the formatter is reported as an allocation failure.
    if (n < 0 || formatted == nullptr) throw std::bad_alloc{};
    out.append(formatted, static_cast<std::size_t>(n));
    // The formatted buffer belongs to hiredis and goes back through redisFreeCommand once it is
    // copied into `out`.
    redisFreeCommand(formatted);
}

using Replies = std::vector<RedisValue>;
using ReplyChannel = net::experimental::concurrent_channel<void(boost::system::error_code, Replies)>;

}  // namespace

/// One connection to one node. Commands are queued under a lock from any
/// thread; the socket is touched only on the connection's strand.
class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
public:
    // The socket and the watchdog share one strand, so the read loop, write loop, watchdog and
    // fail() never touch them concurrently.
    RedisConnection(net::any_io_executor ex, std::chrono::milliseconds reply_limit)
        : strand_(net::make_strand(ex)), sock_(strand_), watchdog_(strand_), reply_limit_(reply_limit),
          reader_(redisReaderCreate()) {
        if (!reader_) throw std::bad_alloc{};
    }
    // The read loop holds a shared_ptr to the connection, so the reader is freed only after that
    // loop has ended.
    ~RedisConnection() { redisReaderFree(reader_); }

    /// Connects to `addr` and sends AUTH when a password is given.
    static net::awaitable<std::shared_ptr<RedisConnection>> open(net::any_io_executor ex, std::string addr,
                                                                std::optional<std::string> password,
                                                                std::chrono::milliseconds reply_limit) {
        // The connection must be owned by a shared_ptr before any loop starts, because every loop
        // calls shared_from_this().
        auto conn = std::make_shared<RedisConnection>(ex, reply_limit);
        conn->addr_ = addr;
        // The dialled socket moves onto the connection's strand.
        tcp::socket dialled = co_await dial(addr, reply_limit);
        // The released native handle is re-adopted under the dialled socket's own protocol,
        // keeping IPv4 or IPv6 as dialled.
        const auto protocol = dialled.local_endpoint().protocol();
        conn->sock_.assign(protocol, dialled.release());
        // Batches are small and each one waits for its replies, so Nagle's delay would only add
        // latency.
        conn->sock_.set_option(tcp::no_delay(true));
        // The reader and the watchdog start before AUTH, since exec() receives its reply only
        // through read_loop and is timed only by watch().
        net::co_spawn(conn->strand_, conn->read_loop(), net::detached);
        net::co_spawn(conn->strand_, conn->watch(), net::detached);
        if (password) {
            const std::vector<RedisCommand> auth{RedisCommand{"AUTH", *password}};
            const Replies r = co_await conn->exec(auth);
            // A refused AUTH closes the connection and throws RedisUnavailable; refresh() and
            // run() rethrow that type instead of trying another node.
            if (r.at(0).is_error()) {
                conn->close();
                throw RedisUnavailable{"Redis at " + addr + " refused AUTH: " + r[0].str};
            }
        }
        co_return conn;
    }

    /// Queues the commands and returns their replies; throws
    /// boost::system::system_error when the connection fails first.
    net::awaitable<Replies> exec(const std::vector<RedisCommand>& cmds) {
        // Each exec() gets a one-slot channel on the caller's executor. The strand can hand over
        // the replies with try_send without waiting for the caller to be scheduled.
        auto ch = std::make_shared<ReplyChannel>(co_await net::this_coro::executor, 1);
        // `expected` is the command count: the batch is complete after exactly that many replies,
        // taken in order.
        auto batch = std::make_shared<Batch>(Batch{ch, cmds.size(), {}, std::chrono::steady_clock::now()});
        bool start_writer = false;
        {
            std::lock_guard lock{mu_};
            // A broken connection refuses new work at once with not_connected, before any byte is
            // queued.
            if (broken_) throw boost::system::system_error{net::error::not_connected};
            // Appending the bytes and the batch under one lock keeps the order of out_ the same as
            // the order of inflight_. That shared order is what pairs each reply with its caller.
            for (const auto& c : cmds) append_command(out_, c);
            inflight_.push_back(batch);
            // Only the caller that finds no writer running starts one; later callers just append
            // to out_ for that writer to pick up.
            if (!writing_) start_writer = writing_ = true;
        }
        if (start_writer) net::co_spawn(strand_, write_loop(), net::detached);
        // A non-zero ec comes from fail(): a socket error, a protocol error, a timeout or close().
        auto [ec, replies] = co_await ch->async_receive(net::as_tuple(net::use_awaitable));
        if (ec) throw boost::system::system_error{ec};
        co_return std::move(replies);
    }

    bool broken() const {
        std::lock_guard lock{mu_};
        return broken_;
    }
    void close() {
        net::post(strand_, [self = shared_from_this()] { self->fail(net::error::operation_aborted); });
    }

private:
    struct Batch {
        std::shared_ptr<ReplyChannel> ch;  // the waiting task receives the replies, or the error, here
        std::size_t expected;
        Replies replies;
        std::chrono::steady_clock::time_point queued;
    };

    // Swaps out_ away under the lock, so exec() can keep appending while bytes are written.
    // writing_ is cleared in the same locked section that finds out_ empty, so a later append sees
    // no writer and starts a new one, and no bytes are left unsent.
    net::awaitable<void> write_loop() {
        auto self = shared_from_this();
        std::string buf;
        for (;;) {
            {
                std::lock_guard lock{mu_};
                buf.clear();
                buf.swap(out_);
                if (buf.empty() || broken_) {
                    writing_ = false;
                    co_return;
                }
            }
            // async_write finishes only when all of buf is written or an error occurs.
            auto [ec, n] = co_await net::async_write(sock_, net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec) {
                fail(ec);
                co_return;
            }
        }
    }

    // Each read is fed to hiredis's parser, which may then yield none, one or several complete
    // replies.
    net::awaitable<void> read_loop() {
        auto self = shared_from_this();
        std::vector<char> buf(16384);
        for (;;) {
            auto [ec, n] = co_await sock_.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec) {
                fail(ec);
                co_return;
            }
            // Bytes the parser rejects mean the stream can no longer be trusted, so every waiting
            // batch fails with invalid_argument.
            if (redisReaderFeed(reader_, buf.data(), n) != REDIS_OK) {
                fail(net::error::invalid_argument);
                co_return;
            }
            for (;;) {
                void* raw = nullptr;
                if (redisReaderGetReply(reader_, &raw) != REDIS_OK) {
                    fail(net::error::invalid_argument);
                    co_return;
                }
                // A null reply means the buffered bytes do not yet hold a complete reply, so more
                // must be read.
                if (raw == nullptr) break;
                RedisValue value = copy_reply(static_cast<redisReply*>(raw));
                freeReplyObject(raw);
                std::shared_ptr<Batch> done;
                {
                    std::lock_guard lock{mu_};
                    if (inflight_.empty()) {
                        // A reply nobody asked for: the stream is out of step.
                        broken_ = true;
                    } else {
                        auto& front = inflight_.front();
                        front->replies.push_back(std::move(value));
                        // Once the oldest batch has one reply per command, it leaves the queue and
                        // is answered outside the lock.
                        if (front->replies.size() == front->expected) {
                            done = std::move(front);
                            inflight_.pop_front();
                        }
                    }
                }
                // The batch has already left inflight_, so fail() cannot answer it too; its
                // one-slot channel receives only this message.
                if (done) done->ch->try_send(boost::system::error_code{}, std::move(done->replies));
                // The out-of-step flag set above ends the connection here, after the lock is
                // released.
                if (broken()) {
                    fail(net::error::invalid_argument);
                    co_return;
                }
            }
        }
    }

    /// Closes the connection when the oldest command waits longer than the limit.
    net::awaitable<void> watch() {
        // Checks at a quarter of the limit, so a late batch is caught between 1× and about 1.25×
        // the limit. For example, a 2000 ms limit is checked every 500 ms.
        auto self = shared_from_this();
        for (;;) {
            watchdog_.expires_after(reply_limit_ / 4);
            co_await watchdog_.async_wait(net::as_tuple(net::use_awaitable));
            bool late = false;
            {
                std::lock_guard lock{mu_};
                // fail() sets broken_ and cancels this timer, which ends the loop on its next
                // turn.
                if (broken_) co_return;
                // Only the oldest batch is timed. Its age counts from when exec() queued it,
                // including time spent waiting for the writer.
                late = !inflight_.empty() && std::chrono::steady_clock::now() - inflight_.front()->queued > reply_limit_;
            }
            if (late) {
                fail(net::error::timed_out);
                co_return;
            }
        }
    }

    /// On the strand: the connection is done; every waiting batch gets `ec`.
    void fail(boost::system::error_code ec) {
        // Marking broken_ and taking inflight_ in one locked step stops later exec() calls from
        // joining. It also stops later replies from being matched to those batches.
        std::deque<std::shared_ptr<Batch>> waiting;
        {
            std::lock_guard lock{mu_};
            broken_ = true;
            waiting.swap(inflight_);
        }
        boost::system::error_code ignored;
        // Closing the socket ends the pending read or write with an error, whose loop calls fail()
        // again. That call finds inflight_ empty and answers no one twice.
        sock_.close(ignored);
        watchdog_.cancel();
        // Each waiter receives `ec` with no replies, which exec() rethrows as system_error.
        for (auto& b : waiting) b->ch->try_send(ec, Replies{});
    }

    net::strand<net::any_io_executor> strand_;
    tcp::socket sock_;
    net::steady_timer watchdog_;
    std::chrono::milliseconds reply_limit_;
    redisReader* reader_;  // the read loop's
    std::string addr_;

    mutable std::mutex mu_;
    std::string out_;  // formatted commands not yet handed to the writer
    // True while a write_loop runs; it is cleared only under mu_ when out_ is empty.
    bool writing_ = false;
    bool broken_ = false;
    // Batches queued or written whose replies are not yet complete, oldest first, matching the
    // reply order.
    std::deque<std::shared_ptr<Batch>> inflight_;
};

namespace {

constexpr std::size_t slot_count = 16384;

/// Whether a reply says the node cannot serve the command just now, so that
/// the same command may be tried again shortly.
bool transient(const RedisValue& v) {
    const std::string_view code = v.error_code();
    return code == "TRYAGAIN" || code == "CLUSTERDOWN" || code == "LOADING" || code == "MASTERDOWN";
}

}  // namespace

// The slot map, the node list and the per-node connection pools are shared by all tasks and
// guarded by `mu`.
struct RedisCluster::Impl {
    net::any_io_executor ex;
    RedisClusterOptions opt;

    mutable std::mutex mu;
    std::vector<std::string> nodes;                    // primaries by index
    // Each slot holds an index into `nodes`, so the map stays small and is replaced wholesale by
    // refresh().
    std::array<int16_t, slot_count> slots{};           // index into nodes, -1 unknown
    std::map<std::string, std::vector<std::shared_ptr<RedisConnection>>> pools;
    std::map<std::string, std::size_t> next;           // round robin per node
    // The time the last refresh() started; refresh_soon() skips refreshing within 100 ms of it.
    std::chrono::steady_clock::time_point refreshed{};

    // An unknown slot goes to the first known primary, or to the first seed before any map is
    // loaded; a wrong node answers MOVED. The seed list is never empty, since the constructor
    // refuses an empty one.
    std::string node_for(uint16_t slot) const {
        std::lock_guard lock{mu};
        const int16_t i = slots[slot];
        if (i >= 0) return nodes[static_cast<std::size_t>(i)];
        return nodes.empty() ? opt.seeds.front() : nodes.front();
    }

    // MOVED updates only the one slot it names, adding the node when it is new; refresh() later
    // reloads the whole map.
    void moved(const Redirect& r) {
        std::lock_guard lock{mu};
        auto it = std::find(nodes.begin(), nodes.end(), r.addr);
        if (it == nodes.end()) it = nodes.insert(nodes.end(), r.addr);
        slots[r.slot] = static_cast<int16_t>(it - nodes.begin());
    }

    /// A connection to `addr`, made when the pool's turn holds none that works.
    net::awaitable<std::shared_ptr<RedisConnection>> connection(const std::string& addr) {
        // Connections are taken round robin per node. For example, with two per node, successive
        // calls use entries 0, 1, 0, 1.
        std::size_t turn;
        {
            std::lock_guard lock{mu};
            auto& pool = pools[addr];
            pool.resize(opt.connections_per_node);
            turn = next[addr]++ % pool.size();
            if (pool[turn] && !pool[turn]->broken()) co_return pool[turn];
        }
        // Dialling happens outside the lock, so two tasks may connect the same entry at once. The
        // one that finds a working connection already stored closes its own and uses the stored
        // one.
        auto conn = co_await RedisConnection::open(ex, addr, opt.password, opt.reply_limit);
        std::shared_ptr<RedisConnection> loser;
        {
            std::lock_guard lock{mu};
            auto& slot = pools[addr][turn];
            if (slot && !slot->broken()) {
                loser = conn;  // another task connected first: use its connection
                conn = slot;
            } else {
                slot = conn;
            }
        }
        if (loser) loser->close();
        co_return conn;
    }

    // Closes the connection and clears its pool entry, so the next turn at that entry dials
    // afresh.
    void forget(const std::string& addr, const std::shared_ptr<RedisConnection>& conn) {
        conn->close();
        std::lock_guard lock{mu};
        for (auto& c : pools[addr])
            if (c == conn) c.reset();
    }
};

RedisCluster::RedisCluster(net::any_io_executor ex, RedisClusterOptions options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
    impl_->ex = ex;
    impl_->opt = options_;
    // Every slot starts unknown (-1) until a MOVED reply or refresh() fills it.
    impl_->slots.fill(-1);
    if (options_.seeds.empty()) throw Failure{"no Redis node given"};
}

// close() posts fail() onto each connection's strand with its own shared_ptr, so each connection
// outlives the cluster until it has closed.
RedisCluster::~RedisCluster() {
    for (auto& [addr, pool] : impl_->pools)
        for (auto& c : pool)
            if (c) c->close();
}

// Lists each distinct primary that serves at least one slot in the current map, ordered by the
// first slot it serves.
std::vector<std::string> RedisCluster::primaries() const {
    std::lock_guard lock{impl_->mu};
    std::vector<std::string> used;
    for (const int16_t i : impl_->slots)
        if (i >= 0 && std::find(used.begin(), used.end(), impl_->nodes[static_cast<std::size_t>(i)]) == used.end())
            used.push_back(impl_->nodes[static_cast<std::size_t>(i)]);
    return used;
}

// Asks the known primaries first, then the seeds, for CLUSTER SLOTS. The first non-empty array
// replaces the whole map. `refreshed` is stamped at the start, so callers arriving within 100 ms
// skip their own refresh.
net::awaitable<void> RedisCluster::refresh() {
    Impl& m = *impl_;
    std::vector<std::string> candidates;
    {
        std::lock_guard lock{m.mu};
        candidates = m.nodes;
        m.refreshed = std::chrono::steady_clock::now();
    }
    candidates.insert(candidates.end(), options_.seeds.begin(), options_.seeds.end());
    std::string last = "no node answered";
    for (const std::string& addr : candidates) {
        Replies r;
        try {
            auto conn = co_await m.connection(addr);
            try {
                const std::vector<RedisCommand> slots_cmd{RedisCommand{"CLUSTER", "SLOTS"}};
                r = co_await conn->exec(slots_cmd);
            } catch (const std::exception&) {
                // A connection that failed mid-command is dropped from the pool before the next
                // candidate is tried.
                m.forget(addr, conn);
                throw;
            }
        } catch (const RedisUnavailable&) {
            throw;  // AUTH refused: every node will say the same
        } catch (const std::exception& e) {
            last = addr + ": " + error_text(e);
            continue;
        }
        const RedisValue& v = r.at(0);
        if (v.kind != RedisValue::Kind::Array || v.elements.empty()) {
            last = addr + ": " + (v.is_error() ? v.str : "no slots served");
            continue;
        }
        // [[start, end, [host, port, id, ...], replicas...], ...]
        std::vector<std::string> nodes;
        std::array<int16_t, slot_count> slots;
        slots.fill(-1);
        // A node reporting an empty host or "?" is reached at the host part of the address that
        // was asked.
        const std::string asked_host = addr.substr(0, addr.rfind(':'));
        for (const RedisValue& range : v.elements) {
            // Ranges without a primary host and port are skipped, so their slots stay unknown
            // (-1).
            if (range.elements.size() < 3 || range.elements[2].elements.size() < 2) continue;
            const long long lo = range.elements[0].integer, hi = range.elements[1].integer;
            const RedisValue& primary = range.elements[2];
            std::string host = primary.elements[0].str;
            if (host.empty() || host == "?") host = asked_host;
            // An IPv6 literal is bracketed so host:port stays parseable; for example, host "::1"
            // with port 7000 becomes "[::1]:7000".
            if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
            const std::string node = host + ":" + std::to_string(primary.elements[1].integer);
            auto it = std::find(nodes.begin(), nodes.end(), node);
            if (it == nodes.end()) it = nodes.insert(nodes.end(), node);
            // Ranges are clamped to 0..16383, so a bad bound cannot index past the map.
            for (long long s = std::max(0LL, lo); s <= hi && s < static_cast<long long>(slot_count); ++s)
                slots[static_cast<std::size_t>(s)] = static_cast<int16_t>(it - nodes.begin());
        }
        std::lock_guard lock{m.mu};
        m.nodes = std::move(nodes);
        m.slots = slots;
        co_return;
    }
    throw RedisUnavailable{"cannot load the Redis Cluster slot map: " + last};
}

// Sends the whole batch to the node serving the key's slot, so every command should belong to that
// slot. It follows redirects, refreshes and retries transient errors until options_.budget runs
// out; a lost connection ends it at once.
net::awaitable<Replies> RedisCluster::run(std::string_view key, std::vector<RedisCommand> commands) {
    Impl& m = *impl_;
    auto self = shared_from_this();
    const auto deadline = std::chrono::steady_clock::now() + options_.budget;
    const uint16_t slot = key_slot(key);
    std::optional<std::string> ask;
    // The pause doubles from 10 ms up to a cap of 500 ms: 10, 20, 40, 80, 160, 320, then 500, 500.
    std::chrono::milliseconds pause{10};
    net::steady_timer timer{co_await net::this_coro::executor};
    std::string why;
    auto back_off = [&]() -> net::awaitable<void> {
        timer.expires_after(pause);
        co_await timer.async_wait(net::as_tuple(net::use_awaitable));
        pause = std::min(pause * 2, std::chrono::milliseconds{500});
    };
    auto refresh_soon = [&]() -> net::awaitable<void> {
        bool due;
        {
            std::lock_guard lock{m.mu};
            due = std::chrono::steady_clock::now() - m.refreshed > std::chrono::milliseconds{100};
        }
        if (!due) co_return;
        try {
            co_await refresh();
        } catch (const std::exception&) {
            // The next attempt finds out again.
        }
    };

    while (std::chrono::steady_clock::now() < deadline) {
        // After an ASK, attempts go to the named node until a reply that is not an ASK redirect
        // ends the loop, or a connect failure or transient error clears it.
        const std::string addr = ask ? *ask : m.node_for(slot);
        std::shared_ptr<RedisConnection> conn;
        try {
            conn = co_await m.connection(addr);
        } catch (const RedisUnavailable&) {
            throw;
        } catch (const std::exception& e) {
            why = addr + ": " + error_text(e);
        }
        if (!conn) {
            // Nothing was sent: a node down (failing over), or gone.
            ask.reset();
            co_await refresh_soon();
            co_await back_off();
            continue;
        }
        std::vector<RedisCommand> batch;
        // ASKING lets the target of an ASK accept this one request for a migrating slot. Its reply
        // is removed below, so callers see replies only to their own commands.
        if (ask) batch.push_back(RedisCommand{std::string{"ASKING"}});
        batch.insert(batch.end(), commands.begin(), commands.end());
        Replies replies;
        try {
            replies = co_await conn->exec(batch);
        } catch (const std::exception& e) {
            why = error_text(e);
        }
        if (replies.empty()) {
            m.forget(addr, conn);
            // The node may have run them: running them again could store twice.
            throw RedisUnavailable{"lost the connection to Redis at " + addr + ": " + why};
        }
        if (ask) replies.erase(replies.begin());
        const RedisValue& first = replies.at(0);
        // Only the first reply is checked for a redirect; all the commands share one slot, so a
        // redirect applies to the whole batch.
        if (auto r = parse_redirect(first)) {
            if (r->ask) {
                ask = r->addr;
            } else {
                // MOVED is lasting, so the slot is recorded at once and a refresh is attempted if
                // none ran in the last 100 ms.
                m.moved(*r);
                ask.reset();
                co_await refresh_soon();
            }
            continue;
        }
        if (transient(first)) {
            why = addr + ": " + first.str;
            ask.reset();
            // CLUSTERDOWN suggests the map itself may have changed; the other transient errors
            // only wait and retry.
            if (first.error_code() == "CLUSTERDOWN") co_await refresh_soon();
            co_await back_off();
            continue;
        }
        co_return replies;
    }
    throw RedisUnavailable{"Redis Cluster did not answer in time" + (why.empty() ? std::string{} : ": " + why)};
}

// Runs the script by its SHA-1, cached per thread; std::less<> lets the string_view look up the
// map without allocating. On NOSCRIPT, the same batch, `after` commands included, is sent again
// with EVAL carrying the script text.
net::awaitable<Replies> RedisCluster::eval(std::string_view script, std::string_view key, std::vector<std::string> args,
                                          std::vector<RedisCommand> after) {
    static thread_local std::map<std::string, std::string, std::less<>> shas;
    auto it = shas.find(script);
    if (it == shas.end()) it = shas.emplace(std::string{script}, script_sha1(script)).first;
    // numkeys is "1": `key` is the script's only KEYS entry, and `args` become its ARGV.
    RedisCommand cmd{"EVALSHA", it->second, "1", std::string{key}};
    cmd.insert(cmd.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    std::vector<RedisCommand> batch;
    batch.push_back(std::move(cmd));
    batch.insert(batch.end(), after.begin(), after.end());
    Replies r = co_await run(key, batch);
    if (r.at(0).error_code() != "NOSCRIPT") co_return r;
    // The node has not seen the script yet (or restarted): EVAL loads it.
    batch[0][0] = "EVAL";
    batch[0][1] = std::string{script};
    co_return co_await run(key, std::move(batch));
}

// Sends one command to each primary in the current map, one after another, and collects one reply
// per primary in primaries() order. A failed connect propagates as thrown; a failed command drops
// the connection and becomes RedisUnavailable.
net::awaitable<Replies> RedisCluster::on_primaries(RedisCommand command) {
    Replies out;
    for (const std::string& addr : primaries()) {
        auto conn = co_await impl_->connection(addr);
        Replies r;
        try {
            const std::vector<RedisCommand> one{command};
            r = co_await conn->exec(one);
        } catch (const std::exception& e) {
            impl_->forget(addr, conn);
            throw RedisUnavailable{"Redis at " + addr + ": " + error_text(e)};
        }
        out.push_back(std::move(r.at(0)));
    }
    co_return out;
}

}  // namespace hyldrex::demo
