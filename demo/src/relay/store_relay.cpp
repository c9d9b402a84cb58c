// The relay over a RelayStore: each request is checked here (frame,
// freshness, capability, proof of work) and the store only applies it.
#include "relay/store_relay.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/pow.hpp>
#include <hyldrex/secret.hpp>

#include "base/frames.hpp"
#include "relay/relay_settings.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::size_t reader_capacity = 16 * 1024;

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// The checks before the store: freshness, capability, proof of work.
std::optional<RelayReject> check(const RelayPolicy& p, RelayOp op, const Request& req, std::span<const uint8_t> blob,
                                 uint64_t now) {
    const uint64_t distance = now > req.timestamp ? now - req.timestamp : req.timestamp - now;
    if (distance > p.freshness_secs) return RelayReject::Stale;
    if (auto key = p.access.key()) {
        const CapabilityTag want = capability_tag(*key, op, req.token, req.timestamp, req.salt, req.pow_nonce, blob);
        if (!equal_ct(want, req.capability)) return RelayReject::BadCapability;
    }
    if (!pow::verify(pow_challenge(op, req.token, req.timestamp, req.salt, blob), p.pow_difficulty, req.pow_nonce))
        return RelayReject::BadPow;
    return std::nullopt;
}

struct Shared {
    RelayPolicy policy;
    std::unique_ptr<RelayStore> store;
};

net::awaitable<void> reply(tcp::socket& sock, RelayLimits limits, uint8_t type, std::span<const uint8_t> payload) {
    co_await within(limits.idle, write_frame_async(sock, type, payload), "reply not written");
}

net::awaitable<void> serve_request(Shared& s, tcp::socket& sock, const Frame& frame, RelayLimits limits) {
    const uint64_t now = now_secs();
    const auto op = request_op(frame.type);
    if (!op) {
        co_await reply(sock, limits, type_rejected, text_bytes("unknown"));
        co_return;
    }
    auto parsed = parse_request(frame.payload);
    if (!parsed) {
        co_await reply(sock, limits, type_rejected, text_bytes("malformed"));
        co_return;
    }
    auto& [req, blob] = *parsed;
    const std::string tag = hex8(req.token);
    if (*op != RelayOp::Deposit) blob.clear();
    std::optional<std::string> refused;
    if (auto why = check(s.policy, *op, req, blob, now)) {
        refused = std::string{reject_name(*why)};
    } else {
        const RequestId id = request_id(*op, req.token, req.timestamp, req.salt, req.pow_nonce, blob);
        // A request is refused as stale once its timestamp is more than the
        // freshness window away: it need not be remembered longer.
        const uint64_t forget_after = req.timestamp + s.policy.freshness_secs + 1;
        if (auto fault = co_await s.store->remember(id, forget_after, now)) refused = std::string{fault_text(*fault)};
    }
    if (refused) {
        co_await reply(sock, limits, type_rejected, text_bytes(*refused));
        if (*op == RelayOp::Deposit) out("[relay] deposit rejected: " + *refused + "\n");
        if (*op == RelayOp::Pull) out("[relay] pull rejected: " + *refused + "\n");
        co_return;
    }
    if (*op == RelayOp::Deposit) {
        const std::size_t size = blob.size();
        if (auto fault = co_await s.store->deposit(req.token, std::move(blob), now)) {
            const std::string_view why = fault_text(*fault);
            co_await reply(sock, limits, type_rejected, text_bytes(why));
            out("[relay] deposit rejected: " + std::string{why} + "\n");
            co_return;
        }
        co_await reply(sock, limits, type_stored, {});
        out("[relay] deposit under " + tag + "… (" + std::to_string(size) + " opaque bytes)\n");
        co_return;
    }
    if (*op == RelayOp::Peek) {
        auto got = co_await s.store->peek(req.token, now, max_blob_list_size);
        if (auto* f = std::get_if<StoreFault>(&got)) {
            co_await reply(sock, limits, type_rejected, text_bytes(fault_text(*f)));
            co_return;
        }
        const auto& blobs = std::get<std::vector<Bytes>>(got);
        co_await reply(sock, limits, type_blobs, encode_blobs(std::span<const Bytes>{blobs}));
        out("[relay] peek " + tag + "… → " + std::to_string(blobs.size()) + " record(s)\n");
        co_return;
    }
    auto got = co_await s.store->pull(req.token, now, max_blob_list_size);
    if (auto* f = std::get_if<StoreFault>(&got)) {
        const std::string_view why = fault_text(*f);
        co_await reply(sock, limits, type_rejected, text_bytes(why));
        out("[relay] pull rejected: " + std::string{why} + "\n");
        co_return;
    }
    auto& taken = std::get<std::vector<RelayEntry>>(got);
    bool written = true;
    try {
        co_await reply(sock, limits, type_blobs, encode_blobs(std::span<const RelayEntry>{taken}));
    } catch (const std::exception&) {
        written = false;
    }
    out("[relay] pull " + tag + "… → " + std::to_string(taken.size()) + " message(s), burned\n");
    if (!written) {
        // Nobody received them: they go back in front of the token's list.
        if (!taken.empty()) co_await s.store->put_back(req.token, std::move(taken));
        throw Failure{"reply not written"};
    }
}

net::awaitable<void> serve_connection(std::shared_ptr<Shared> s, tcp::socket sock, RelayLimits limits) {
    FrameReader<tcp::socket> reader{sock, reader_capacity};
    for (;;) {
        Frame frame;
        try {
            frame = co_await within(limits.idle, reader.next(), "idle");
        } catch (const std::exception&) {
            co_return;
        }
        try {
            co_await serve_request(*s, sock, frame, limits);
        } catch (const std::exception&) {
            co_return;
        }
    }
}

}  // namespace

net::awaitable<void> serve_store_relay(const std::string& bind, RelayPolicy policy, std::unique_ptr<RelayStore> store,
                                       RelayLimits limits) {
    auto ex = co_await net::this_coro::executor;
    const bool open = policy.access.is_open();
    const uint8_t difficulty = policy.pow_difficulty;
    const uint64_t restored = co_await store->open();
    auto shared = std::make_shared<Shared>(Shared{std::move(policy), std::move(store)});

    tcp::acceptor acceptor = co_await listen_on(bind);
    out("oblivious relay on " + bind + " — " + (open ? "OPEN" : "GATED (shared key)") + " access, PoW " +
        std::to_string(difficulty) + " bits, " + std::to_string(restored) + " msg(s) restored\n");
    if (open) err("[relay] NOTE: running OPEN (no HYLDREX_RELAY_KEY). Anyone may use it; set the key to gate access.\n");
    out("  stores opaque blobs by token, burns on pull, persists to " + shared->store->describe() + "\n");

    auto active = std::make_shared<std::atomic<std::size_t>>(0);
    net::steady_timer pause{ex};
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ex), net::as_tuple(net::use_awaitable));
        if (ec) {
            err("[relay] WARNING: accept failed: " + ec.message() + "; pausing\n");
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        if (active->load() >= limits.max_connections) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        ++*active;
        auto conn_ex = sock.get_executor();
        net::co_spawn(conn_ex, serve_connection(shared, std::move(sock), limits),
                      [active](std::exception_ptr) { --*active; });
    }
}

}  // namespace hyldrex::demo
