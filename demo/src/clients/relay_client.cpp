// The client side of the relay protocol.
#include "clients/relay_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/pow.hpp>

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

/// Shows that work is going on, on standard error and only when it is a
/// terminal, while the calling thread searches a proof of work.
class Spinner {
public:
    Spinner() {
        if (::isatty(STDERR_FILENO) != 1) return;
        thread_ = std::thread([this] {
            static constexpr const char* frames[] = {"|", "/", "-", "\\"};
            std::unique_lock lock{mu_};
            for (unsigned i = 0; !done_; ++i) {
                err(std::string("\r") + frames[i % 4] + " proof of work…");
                cv_.wait_for(lock, std::chrono::milliseconds(120), [this] { return done_; });
            }
            err("\r\x1b[K");
        });
    }
    ~Spinner() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock{mu_};
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

std::optional<KeyView> key_view(const AccessKey& access) {
    if (!access) return std::nullopt;
    return access->view();
}

/// A request of `op` with its proof of work solved (the spinner shows meanwhile),
/// stamped with the time just before the search.
Request solved(RelayOp op, const AccessKey& access, const RelayToken& token, std::span<const uint8_t> blob,
               uint8_t difficulty) {
    std::optional<Request> req;
    {
        Spinner working;
        req = build(op, key_view(access), token, now_secs(), blob, difficulty);
    }
    if (!req) throw Failure{"could not solve proof of work"};
    return *req;
}

/// Runs `body` on a strand of its own, so the deadlines inside never race the socket.
template <typename T>
net::awaitable<T> on_own_strand(net::awaitable<T> body) {
    auto strand = net::make_strand(co_await net::this_coro::executor);
    co_return co_await net::co_spawn(strand, std::move(body), net::use_awaitable);
}

/// "30 s", or milliseconds for a wait shorter than a second.
std::string wait_text(std::chrono::steady_clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms >= 1000 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

net::awaitable<void> deposit_body(std::string relay_addr, Request req, Bytes blob,
                                  std::chrono::steady_clock::duration reply_wait) {
    tcp::socket sock = co_await open_relay(relay_addr);
    co_await write_frame_async(sock, type_deposit, encode_request(req, blob));
    std::optional<Frame> reply;
    std::string failure;
    try {
        reply = co_await within(reply_wait, read_frame_async(sock), "timed out after " + wait_text(reply_wait));
    } catch (const std::exception& e) {
        failure = error_text(e);
    }
    if (!reply) throw Failure{"no relay reply: " + failure};
    if (reply->type == type_rejected)
        throw RelayRefused{"relay rejected the deposit: ", utf8_lossy(reply->payload)};
    if (reply->type != type_stored) throw Failure{"unexpected relay reply"};
}

net::awaitable<std::vector<Bytes>> read_body(std::string relay_addr, uint8_t frame_type, Request req,
                                             std::chrono::steady_clock::duration reply_wait) {
    tcp::socket sock = co_await open_relay(relay_addr);
    co_await write_frame_async(sock, frame_type, encode_request(req, {}));
    const Frame reply =
        co_await within(reply_wait, read_frame_async(sock), "no relay reply within " + wait_text(reply_wait));
    if (reply.type == type_rejected)
        throw RelayRefused{"relay rejected the request: ", utf8_lossy(reply.payload)};
    if (reply.type == type_blobs) co_return decode_blobs(reply.payload);
    co_return std::vector<Bytes>{};
}

}  // namespace

RelayRefused::RelayRefused(std::string_view what, std::string reason_text)
    : Failure{std::string(what) + display_safe(reason_text)}, reason(std::move(reason_text)) {}

RelayAccess relay_access_from_env() {
    RelayAccess access;
    access.key = access_key_from_env();
    access.difficulty = difficulty_from_env();
    return access;
}

std::optional<std::string> default_relay_addr() {
    const char* v = std::getenv("HYLDREX_RELAY");
    if (v == nullptr || *v == '\0' || !is_utf8(as_bytes(v))) return std::nullopt;
    return std::string{v};
}

std::optional<std::string> onion_host(const std::string& relay_addr) {
    std::string host = relay_addr;
    if (const auto colon = relay_addr.rfind(':'); colon != std::string::npos) {
        const std::string_view port = std::string_view{relay_addr}.substr(colon + 1);
        if (!port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos)
            host = relay_addr.substr(0, colon);
    }
    if (!host.ends_with(".onion")) return std::nullopt;
    return host;
}

net::awaitable<tcp::socket> open_relay(const std::string& relay_addr) {
    if (const auto host = onion_host(relay_addr))
        throw Failure{display_safe(*host) +
                      " is a .onion but this build has no Tor support — rebuild with cmake -DHYLDREX_TOR=ON "
                      "once a Tor transport exists"};
    co_return co_await dial(relay_addr);
}

net::awaitable<void> relay_deposit(const std::string& relay_addr, const AccessKey& access, uint8_t difficulty,
                                   const RelayToken& token, std::span<const uint8_t> blob,
                                   std::chrono::steady_clock::duration reply_wait) {
    const Request req = solved(RelayOp::Deposit, access, token, blob, difficulty);
    co_await on_own_strand(deposit_body(relay_addr, req, Bytes(blob.begin(), blob.end()), reply_wait));
}

net::awaitable<std::vector<Bytes>> relay_read(const std::string& relay_addr, uint8_t frame_type, const Request& req,
                                              std::chrono::steady_clock::duration reply_wait) {
    co_return co_await on_own_strand(read_body(relay_addr, frame_type, req, reply_wait));
}

net::awaitable<std::vector<Bytes>> relay_peek(const std::string& relay_addr, const AccessKey& access,
                                              uint8_t difficulty, const RelayToken& token) {
    co_return co_await relay_read(relay_addr, type_peek, solved(RelayOp::Peek, access, token, {}, difficulty));
}

net::awaitable<std::vector<Bytes>> relay_pull(const std::string& relay_addr, const AccessKey& access,
                                              uint8_t difficulty, const RelayToken& token) {
    co_return co_await relay_read(relay_addr, type_pull, solved(RelayOp::Pull, access, token, {}, difficulty));
}

}  // namespace hyldrex::demo
