// The relay's store on Redis Cluster. See redis_store.hpp for the layout.
#include "relay/redis_store.hpp"

#include "profile/profile.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

namespace hyldrex::demo {
namespace {

/// Every script starts with these: an element's deposit time, and whether
/// the element is live at ARGV's `now` under its `ttl`.
constexpr std::string_view lua_prelude = R"LUA(
local function stamp(e)
  local t = 0
  for i = 1, 8 do t = t * 256 + string.byte(e, i) end
  return t
end
local function live(e, now, ttl)
  local d = stamp(e)
  return now <= d or now - d <= ttl
end
local function cost(e) return #e - 8 + 44 end
)LUA";

// KEYS[1] list; ARGV element, now, ttl, per-token cap. Drops expired blobs at
// the head, then appends the element unless the token would pass its cap.
// The list lives until one TTL after its newest blob.
const std::string deposit_script = std::string{lua_prelude} + R"LUA(
local k = KEYS[1]
local now, ttl, cap = tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4])
local used = tonumber(redis.call('LPOP', k) or '0')
while true do
  local head = redis.call('LINDEX', k, 0)
  if not head or live(head, now, ttl) then break end
  redis.call('LPOP', k)
  used = used - cost(head)
end
local size = cost(ARGV[1])
if used + size > cap then
  if redis.call('LLEN', k) > 0 then redis.call('LPUSH', k, tostring(used)) end
  return 'FULL'
end
redis.call('RPUSH', k, ARGV[1])
redis.call('LPUSH', k, tostring(used + size))
local at = now + ttl + 1
if redis.call('EXPIRETIME', k) < at then redis.call('EXPIREAT', k, at) end
return 'OK'
)LUA";

// KEYS[1] list; ARGV now, ttl, max reply bytes, take (1) or peek (0). Walks
// the blobs from the first, skipping expired ones, and collects live ones
// while the blob list still fits; a take then removes everything walked
// (what it returns and the expired blobs among it).
const std::string read_script = std::string{lua_prelude} + R"LUA(
local k = KEYS[1]
local now, ttl, max, take = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3]), ARGV[4] == '1'
local out, size, walked, removed, total = {}, 4, 0, 0, redis.call('LLEN', k) - 1
local full = false
while not full and walked < total do
  local chunk = redis.call('LRANGE', k, walked + 1, walked + 64)
  if #chunk == 0 then break end
  for _, e in ipairs(chunk) do
    if live(e, now, ttl) then
      if size + 4 + #e - 8 > max then full = true break end
      size = size + 4 + #e - 8
      out[#out + 1] = e
    end
    walked = walked + 1
    removed = removed + cost(e)
  end
end
if take and walked > 0 then
  if walked == total then
    redis.call('DEL', k)
  else
    local used = tonumber(redis.call('LPOP', k)) - removed
    redis.call('LTRIM', k, walked, -1)
    redis.call('LPUSH', k, tostring(used))
  end
end
return out
)LUA";

// KEYS[1] list; ARGV expire-at, elements... Puts the elements back in front,
// in their order, after the header.
const std::string put_back_script = R"LUA(
local k = KEYS[1]
local used = tonumber(redis.call('LPOP', k) or '0')
for i = #ARGV, 2, -1 do
  redis.call('LPUSH', k, ARGV[i])
  used = used + #ARGV[i] - 8 + 44
end
redis.call('LPUSH', k, tostring(used))
local at = tonumber(ARGV[1])
if redis.call('EXPIRETIME', k) < at then redis.call('EXPIREAT', k, at) end
return 'OK'
)LUA";

std::string list_key(const RelayToken& token) { return "hx:{" + hex(token) + "}"; }

/// The element of one entry: its deposit time (8 bytes, big-endian), then the blob.
std::string element(uint64_t deposited_at, std::span<const uint8_t> blob) {
    std::string e(8 + blob.size(), '\0');
    for (int i = 0; i < 8; ++i) e[static_cast<std::size_t>(i)] = static_cast<char>(deposited_at >> (56 - 8 * i));
    std::copy(blob.begin(), blob.end(), e.begin() + 8);
    return e;
}

std::optional<RelayEntry> entry_of(const RedisValue& v) {
    if (v.kind != RedisValue::Kind::String || v.str.size() < 8) return std::nullopt;
    RelayEntry e;
    for (int i = 0; i < 8; ++i) e.deposited_at = e.deposited_at << 8 | static_cast<uint8_t>(v.str[static_cast<std::size_t>(i)]);
    e.blob.assign(v.str.begin() + 8, v.str.end());
    return e;
}

class RedisStore final : public RelayStore {
public:
    RedisStore(RedisStoreSettings s, StoreLimits limits) : settings_(std::move(s)), limits_(limits) {}

    net::awaitable<uint64_t> open() override {
        cluster_ = std::make_shared<RedisCluster>(co_await net::this_coro::executor, settings_.cluster);
        co_await cluster_->refresh();
        // A deposit is acknowledged once Redis has it; only an append-only
        // file flushed at every write keeps it through a crash of the node.
        try {
            RedisCommand config{"CONFIG", "GET", "appendfsync"};
            const std::vector<RedisValue> answers = co_await cluster_->on_primaries(std::move(config));
            for (const RedisValue& v : answers)
                if (v.elements.size() == 2 && v.elements[1].str != "always") {
                    err("[relay] WARNING: a Redis primary runs with appendfsync " + v.elements[1].str +
                        ": acknowledged deposits may be lost if it crashes; use appendfsync always\n");
                    break;
                }
        } catch (const std::exception&) {
            // CONFIG may be renamed away; the operator answers for it then.
        }
        co_return 0;
    }

    std::string describe() const override {
        std::string nodes;
        for (const auto& n : settings_.cluster.seeds) nodes += (nodes.empty() ? "" : ",") + n;
        return "Redis Cluster at " + nodes + " (each deposit confirmed by " + std::to_string(settings_.replicas) +
               " replica(s))";
    }

    net::awaitable<std::optional<StoreFault>> remember(const RequestId& id, uint64_t forget_after,
                                                        uint64_t now) override {
        const std::string key = "hx:r:" + hex(id);
        try {
            std::vector<RedisCommand> set{RedisCommand{"SET", key, "1", "NX", "EXAT", std::to_string(std::max(forget_after, now + 1))}};
            const auto r = co_await cluster_->run(key, std::move(set));
            if (r.at(0).kind == RedisValue::Kind::Nil) co_return StoreFault::Replay;
            if (r[0].kind == RedisValue::Kind::Status) co_return std::nullopt;
            co_return fault_of(r[0]);
        } catch (const RedisUnavailable& e) {
            co_return unavailable(e);
        }
    }

    net::awaitable<std::optional<StoreFault>> deposit(const RelayToken& token, Bytes blob, uint64_t now) override {
        try {
            std::vector<std::string> args{element(now, blob), std::to_string(now), std::to_string(limits_.ttl_secs),
                                          std::to_string(limits_.max_token_bytes)};
            const auto r = co_await cluster_->eval(deposit_script, list_key(token), std::move(args), wait_command());
            if (r.at(0).kind == RedisValue::Kind::String && r[0].str == "FULL") co_return StoreFault::Full;
            if (r[0].kind != RedisValue::Kind::String || r[0].str != "OK") co_return fault_of(r[0]);
            if (!confirmed(r)) co_return StoreFault::Unavailable;
            co_return std::nullopt;
        } catch (const RedisUnavailable& e) {
            co_return unavailable(e);
        }
    }

    net::awaitable<StoreResult<std::vector<Bytes>>> peek(const RelayToken& token, uint64_t now,
                                                         std::size_t max_reply_bytes) override {
        auto got = co_await read(token, now, max_reply_bytes, false);
        if (auto* f = std::get_if<StoreFault>(&got)) co_return *f;
        std::vector<Bytes> blobs;
        for (auto& e : std::get<std::vector<RelayEntry>>(got)) blobs.push_back(std::move(e.blob));
        co_return blobs;
    }

    net::awaitable<StoreResult<std::vector<RelayEntry>>> pull(const RelayToken& token, uint64_t now,
                                                              std::size_t max_reply_bytes) override {
        co_return co_await read(token, now, max_reply_bytes, true);
    }

    net::awaitable<std::optional<StoreFault>> put_back(const RelayToken& token,
                                                       std::vector<RelayEntry> entries) override {
        if (entries.empty()) co_return std::nullopt;
        uint64_t newest = 0;
        std::vector<std::string> args{""};
        for (const auto& e : entries) {
            newest = std::max(newest, e.deposited_at);
            args.push_back(element(e.deposited_at, e.blob));
        }
        args[0] = std::to_string(newest + limits_.ttl_secs + 1);
        try {
            const auto r = co_await cluster_->eval(put_back_script, list_key(token), std::move(args), wait_command());
            if (r.at(0).is_error()) co_return fault_of(r[0]);
            co_return std::nullopt;
        } catch (const RedisUnavailable& e) {
            co_return unavailable(e);
        }
    }

    net::awaitable<void> expire(uint64_t) override { co_return; }  // Redis expires the keys itself

    net::awaitable<void> close() override {
        cluster_.reset();
        co_return;
    }

private:
    net::awaitable<StoreResult<std::vector<RelayEntry>>> read(const RelayToken& token, uint64_t now,
                                                              std::size_t max_reply_bytes, bool take) {
        try {
            // A take waits for the replicas too, so that a failover does not
            // bring the blobs back; they are handed out even when the
            // replicas fall short, as they are already gone from the primary.
            std::vector<std::string> args{std::to_string(now), std::to_string(limits_.ttl_secs),
                                          std::to_string(max_reply_bytes), take ? "1" : "0"};
            std::vector<RedisCommand> after;
            if (take) after = wait_command();
            const auto r = co_await cluster_->eval(read_script, list_key(token), std::move(args), std::move(after));
            if (r.at(0).kind != RedisValue::Kind::Array) co_return fault_of(r[0]);
            std::vector<RelayEntry> entries;
            for (const RedisValue& v : r[0].elements)
                if (auto e = entry_of(v)) entries.push_back(std::move(*e));
            co_return entries;
        } catch (const RedisUnavailable& e) {
            co_return unavailable(e);
        }
    }

    std::vector<RedisCommand> wait_command() const {
        if (settings_.replicas <= 0) return {};
        return {{"WAIT", std::to_string(settings_.replicas), std::to_string(settings_.wait_limit.count())}};
    }
    /// Whether WAIT, the reply after the script's, counted enough replicas.
    bool confirmed(const std::vector<RedisValue>& r) const {
        if (settings_.replicas <= 0) return true;
        const bool ok = r.size() >= 2 && r[1].kind == RedisValue::Kind::Integer && r[1].integer >= settings_.replicas;
        if (!ok) warn_once("only " + std::to_string(r.size() >= 2 ? r[1].integer : 0) + " of " +
                           std::to_string(settings_.replicas) + " replica(s) confirmed a deposit in time");
        return ok;
    }

    /// An error reply: "Full" when the cluster is out of memory, else unavailable.
    StoreFault fault_of(const RedisValue& v) const {
        if (v.error_code() == "OOM") return StoreFault::Full;
        warn_once("Redis answered " + (v.is_error() ? v.str : std::string{"unexpectedly"}));
        return StoreFault::Unavailable;
    }
    StoreFault unavailable(const RedisUnavailable& e) const {
        warn_once(e.what());
        return StoreFault::Unavailable;
    }
    /// A warning on standard error, at most one a second (a cluster that is
    /// down would otherwise print one per request).
    void warn_once(const std::string& what) const {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock{warn_mu_};
        if (now - last_warning_ < std::chrono::seconds{1}) return;
        last_warning_ = now;
        err("[relay] WARNING: " + what + "\n");
    }

    RedisStoreSettings settings_;
    StoreLimits limits_;
    std::shared_ptr<RedisCluster> cluster_;
    mutable std::mutex warn_mu_;
    mutable std::chrono::steady_clock::time_point last_warning_{};
};

}  // namespace

std::optional<RedisStoreSettings> redis_settings_from_env() {
    const char* nodes = std::getenv("HYLDREX_RELAY_REDIS");
    if (nodes == nullptr || *nodes == '\0') return std::nullopt;
    RedisStoreSettings s;
    auto seeds = parse_node_list(nodes);
    if (!seeds) throw Failure{"HYLDREX_RELAY_REDIS must be host:port[,host:port…]"};
    s.cluster.seeds = std::move(*seeds);
    if (const char* pw = std::getenv("HYLDREX_RELAY_REDIS_PASSWORD"); pw != nullptr && *pw != '\0')
        s.cluster.password = pw;
    if (const char* r = std::getenv("HYLDREX_RELAY_REDIS_REPLICAS"); r != nullptr) {
        int n = -1;
        const char* end = r + std::char_traits<char>::length(r);
        const auto [p, ec] = std::from_chars(r, end, n);
        if (ec != std::errc{} || p != end || *r == '\0' || n < 0 || n > 16)
            err("[relay] WARNING: HYLDREX_RELAY_REDIS_REPLICAS must be a number from 0 to 16; using 1\n");
        else
            s.replicas = n;
    }
    return s;
}

std::unique_ptr<RelayStore> make_redis_store(RedisStoreSettings settings, StoreLimits limits) {
    return std::make_unique<RedisStore>(std::move(settings), limits);
}

}  // namespace hyldrex::demo
