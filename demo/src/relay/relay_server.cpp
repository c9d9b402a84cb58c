// The relay server: checks each request on the connection's own task, then
// asks the store to apply it; every accepted deposit and every burning pull
// is answered only once the store holds it durably.
#include "relay/relay_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/crypto.hpp>
#include "profile/durable_file.hpp"

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "base/loop.hpp"
#include "relay/journal_store.hpp"
#include "relay/redis_store.hpp"
#include "relay/relay_settings.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::chrono::seconds sweep_period{600};
/// What a reader holds while a frame arrives; frames larger than this are read
/// straight into their own payload. The buffer is taken afresh for each
/// request (an idle connection holds none), so it is sized for a typical
/// request, not the largest.
constexpr std::size_t reader_capacity = 4 * 1024;


/// `text` between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 16) out += digits[c >> 4];
            out += digits[c & 15];
            out += '}';
        } else {
            out += ch;
        }
    }
    return out + "\"";
}



/// The per-request lines on standard output, gathered: a line joins a buffer,
/// and the first line of a burst schedules one write of the whole buffer
/// after the handlers already queued on the loop, so the replies sent after
/// one group commit cost one write to the terminal, not one each.
class RequestLog : public std::enable_shared_from_this<RequestLog> {
public:
    explicit RequestLog(net::any_io_executor ex) : ex_(std::move(ex)) {}

    void line(std::string text) {
        bool first;
        {
            std::lock_guard lock{mu_};
            first = buf_.empty();
            if (first) buf_ = std::move(text);
            else buf_ += text;
        }
        if (first) net::post(ex_, [self = shared_from_this()] { self->flush(); });
    }

private:
    void flush() {
        std::string text;
        {
            std::lock_guard lock{mu_};
            text.swap(buf_);
        }
        if (!text.empty()) out(text);
    }

    net::any_io_executor ex_;
    std::mutex mu_;
    std::string buf_;  // under mu_
};

/// The relay's shared state: the rules and the store, and how many
/// connections each source address holds.
struct RelayService {
    std::shared_ptr<RequestLog> log;
    RelayPolicy policy;
    std::shared_ptr<RelayStore> store;
    RelayLimits limits;
    std::mutex sources_mu;
    std::map<net::ip::address, std::size_t> sources;  // under sources_mu
    std::atomic<std::size_t> active{0};
};

/// A connection's deadline: it is closed unless it completes a valid request
/// before `deadline`. One timer per connection, woken only at a deadline, so
/// a request costs no timer of its own.
struct Watch {
    explicit Watch(const net::any_io_executor& ex) : timer(ex) {}
    net::steady_timer timer;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
};

net::awaitable<void> watchdog(std::shared_ptr<Watch> w, tcp::socket& sock) {
    for (;;) {
        w->timer.expires_at(w->deadline);
        co_await w->timer.async_wait(net::as_tuple(net::use_awaitable));
        if (w->done) co_return;
        if (std::chrono::steady_clock::now() >= w->deadline) {
            boost::system::error_code ignored;
            sock.close(ignored);
            co_return;
        }
    }
}

net::awaitable<void> reply(tcp::socket& sock, uint8_t type, std::span<const uint8_t> payload) {
    co_await write_frame_async(sock, type, payload);
}

net::awaitable<void> reply_text(tcp::socket& sock, std::string_view text) {
    co_await write_frame_async(sock, type_rejected, as_bytes(text));
}

/// Answers one request frame, after the store is durable where the request
/// changed it. True when the request was valid (it passed every check).
/// Throws when the reply could not be written whole.
net::awaitable<bool> serve_request(RelayService& svc, tcp::socket& sock, const FrameView& frame) {
    const uint64_t now = now_secs();
    const auto op = request_op(frame.type);
    if (!op) {
        co_await reply_text(sock, "unknown");
        co_return false;
    }
    if (frame.payload.size() < request_header_size) {
        co_await reply_text(sock, "malformed");
        co_return false;
    }
    // The header is read in place; the blob is copied once, into the store.
    Request req;
    {
        ByteReader r{frame.payload.first(request_header_size)};
        r.copy(req.token);
        req.timestamp = r.u64_be();
        req.salt = r.u64_be();
        req.pow_nonce = r.u64_be();
        r.copy(req.capability);
    }
    const bool deposit = *op == RelayOp::Deposit;
    const bool pull = *op == RelayOp::Pull;
    const std::span<const uint8_t> blob = deposit ? frame.payload.subspan(request_header_size)
                                                  : std::span<const uint8_t>{};

    // Every check that needs no state, outside the store.
    const auto checked = check_request(svc.policy, *op, req, blob, now);
    std::optional<std::string_view> refused;
    if (const auto* why = std::get_if<RelayReject>(&checked)) refused = reject_name(*why);
    if (!refused) {
        if (const auto f = co_await svc.store->remember(std::get<RequestId>(checked), remember_until(svc.policy, req), now))
            refused = fault_text(*f);
    }
    if (refused) {
        co_await reply_text(sock, *refused);
        if (deposit) svc.log->line("[relay] deposit rejected: " + std::string(*refused) + "\n");
        else if (pull) svc.log->line("[relay] pull rejected: " + std::string(*refused) + "\n");
        co_return false;
    }

    const std::string tag = hex8(req.token);
    if (deposit) {
        const std::size_t size = blob.size();
        if (const auto f = co_await svc.store->deposit(req.token, Bytes(blob.begin(), blob.end()), now)) {
            co_await reply_text(sock, fault_text(*f));
            svc.log->line("[relay] deposit rejected: " + std::string(fault_text(*f)) + "\n");
            co_return true;
        }
        co_await reply(sock, type_stored, {});
        svc.log->line("[relay] deposit under " + tag + "… (" + std::to_string(size) + " opaque bytes)\n");
        co_return true;
    }

    if (!pull) {
        auto got = co_await svc.store->peek(req.token, now, max_payload);
        if (const auto* f = std::get_if<StoreFault>(&got)) {
            co_await reply_text(sock, fault_text(*f));
            co_return true;
        }
        const auto& blobs = std::get<std::vector<Bytes>>(got);
        co_await reply(sock, type_blobs, encode_blobs(std::span<const Bytes>{blobs}));
        svc.log->line("[relay] peek " + tag + "… → " + std::to_string(blobs.size()) + " record(s)\n");
        co_return true;
    }

    auto got = co_await svc.store->pull(req.token, now, max_payload);
    if (const auto* f = std::get_if<StoreFault>(&got)) {
        co_await reply_text(sock, fault_text(*f));
        svc.log->line("[relay] pull rejected: " + std::string(fault_text(*f)) + "\n");
        co_return true;
    }
    auto taken = std::move(std::get<std::vector<RelayEntry>>(got));
    bool written = true;
    try {
        co_await reply(sock, type_blobs, encode_blobs(std::span<const RelayEntry>{taken}));
    } catch (const std::exception&) {
        written = false;
    }
    svc.log->line("[relay] pull " + tag + "… → " + std::to_string(taken.size()) + " message(s), burned\n");
    if (!written) {
        // Nobody received them: they go back in front of the token's list.
        if (!taken.empty()) co_await svc.store->put_back(req.token, std::move(taken));
        throw Failure{"reply not written"};
    }
    co_return true;
}

net::awaitable<void> serve_connection(std::shared_ptr<RelayService> svc, tcp::socket sock) {
    auto watch = std::make_shared<Watch>(sock.get_executor());
    watch->deadline = std::chrono::steady_clock::now() + svc->limits.idle;
    net::co_spawn(sock.get_executor(), watchdog(watch, sock), net::detached);
    FrameReader<tcp::socket> reader{sock, reader_capacity};
    try {
        for (;;) {
            const FrameView frame = co_await reader.next_view();
            // A request that fails its checks does not move the deadline: a
            // junk sender is closed 10 s after its last valid request.
            if (co_await serve_request(*svc, sock, frame))
                watch->deadline = std::chrono::steady_clock::now() + svc->limits.idle;
        }
    } catch (const std::exception&) {
        // The peer left, sent a frame that cannot be read, ran out of time,
        // or did not take a whole reply (the stream is then out of step).
    }
    watch->done = true;
    watch->timer.cancel();
}

net::awaitable<void> sweeper(std::shared_ptr<RelayService> svc) {
    net::steady_timer timer{co_await net::this_coro::executor};
    for (;;) {
        co_await svc->store->expire(now_secs());
        timer.expires_after(sweep_period);
        co_await timer.async_wait(net::use_awaitable);
    }
}

StoreLimits store_limits_from(const RelayPolicy& policy) {
    StoreLimits l;
    l.ttl_secs = policy.ttl_secs;
    l.max_bytes = max_bytes_from_env();
    l.max_token_bytes = std::min(l.max_token_bytes, l.max_bytes);
    return l;
}

/// Serves with `store`, which the banner's second line names as `where`.
net::awaitable<void> serve_relay(const std::string& bind, RelayPolicy policy, std::shared_ptr<RelayStore> store,
                                 std::string where) {
    const bool open = policy.access.is_open();
    const uint8_t difficulty = policy.pow_difficulty;
    const uint64_t restored = co_await store->open();

    tcp::acceptor acceptor = co_await listen_on(bind);
    out("oblivious relay on " + bind + " — " + (open ? "OPEN" : "GATED (shared key)") + " access, PoW " +
        std::to_string(difficulty) + " bits, " + std::to_string(restored) + " msg(s) restored\n");
    if (open) err("[relay] NOTE: running OPEN (no HYLDREX_RELAY_KEY). Anyone may use it; set the key to gate access.\n");
    out("  stores opaque blobs by token, burns on pull, persists to " + where + "\n");
    co_await serve_relay_on(std::move(acceptor), std::move(policy), std::move(store));
}

}  // namespace

net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, RelayPolicy policy, std::shared_ptr<RelayStore> store,
                                    RelayLimits limits) {
    auto ex = co_await net::this_coro::executor;
    auto svc = std::make_shared<RelayService>();
    svc->log = std::make_shared<RequestLog>(ex);
    svc->policy = std::move(policy);
    svc->store = std::move(store);
    svc->limits = limits;
    net::co_spawn(net::make_strand(ex), sweeper(svc), net::detached);

    net::steady_timer pause{ex};
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ex), net::as_tuple(net::use_awaitable));
        if (ec) {
            // Out of descriptors and the like: wait a little, then accept again.
            err("[relay] WARNING: accept failed: " + ec.message() + "; pausing\n");
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        boost::system::error_code peer_ec;
        const net::ip::address source = sock.remote_endpoint(peer_ec).address();
        bool admit = !peer_ec && svc->active.load() < limits.max_connections;
        if (admit) {
            std::lock_guard lock{svc->sources_mu};
            std::size_t& held = svc->sources[source];
            admit = held < limits.max_per_source;
            if (admit) ++held;
            else if (held == 0) svc->sources.erase(source);
        }
        if (!admit) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        ++svc->active;
        auto conn_ex = sock.get_executor();
        net::co_spawn(conn_ex, serve_connection(svc, std::move(sock)), [svc, source](std::exception_ptr) {
            --svc->active;
            std::lock_guard lock{svc->sources_mu};
            const auto it = svc->sources.find(source);
            if (it != svc->sources.end() && --it->second == 0) svc->sources.erase(it);
        });
    }
}

net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, RelayPolicy policy, std::string path,
                                    RelayLimits limits, StoreLimits store_limits) {
    store_limits.ttl_secs = policy.ttl_secs;
    auto store = std::make_shared<JournalStore>(path, store_limits);
    co_await store->open();
    co_await serve_relay_on(std::move(acceptor), std::move(policy), std::move(store), limits);
}

RelayPolicy policy_from_env() {
    RelayPolicy p;
    p.pow_difficulty = difficulty_from_env();
    if (auto key = access_key_from_env()) p.access = AccessPolicy::gated(key->view());
    p.ttl_secs = ttl_from_env();
    return p;
}

uint64_t load_store(Relay& relay, const std::string& path) { return load_journal_files(relay, path).entries; }

void run_relay(const std::string& bind) {
    RelayPolicy policy = policy_from_env();
    std::shared_ptr<RelayStore> store;
    std::string where;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    // HYLDREX_RELAY_REDIS: the blobs live in Redis Cluster, and no file is used.
    if (auto redis = redis_settings_from_env()) {
        store = make_redis_store(std::move(*redis), store_limits_from(policy));
        where = store->describe();
    } else {
        const std::string path = data_path();
        store = std::make_shared<JournalStore>(path, store_limits_from(policy));
        where = quoted_text(path);
        // The journal store writes on a thread of its own: the loop gets the
        // other cores. One loop thread serves requests without handing them
        // between threads, which is what a request mostly costs.
        threads = std::max(1u, threads - 1);
    }
    run_blocking([&] { return serve_relay(bind, std::move(policy), std::move(store), std::move(where)); }, threads);
}

}  // namespace hyldrex::demo
