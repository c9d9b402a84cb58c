// A Redis Cluster client on the relay's own event loop: hiredis formats the
// commands and parses the replies, our sockets and coroutines carry them.
// Commands are routed by our copy of the cluster's slot map and follow
// MOVED and ASK redirections; commands to one node share a few pipelined
// connections, so no request holds a thread or a connection of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"

namespace hyldrex::demo {

/// One reply of Redis, copied out of hiredis's reply object.
struct RedisValue {
    enum class Kind { String, Array, Integer, Nil, Status, Error };
    Kind kind = Kind::Nil;
    std::string str;        // String, Status, Error
    long long integer = 0;  // Integer
    std::vector<RedisValue> elements;

    bool is_error() const { return kind == Kind::Error; }
    /// The first word of an error ("MOVED", "ASK", "NOSCRIPT", ...); empty otherwise.
    std::string_view error_code() const;
};

/// A command as its arguments, the command word first.
using RedisCommand = std::vector<std::string>;

/// The store could not reach the cluster, or the cluster could not confirm a
/// write within its limits: nothing is acknowledged, the client is told
/// "unavailable".
struct RedisUnavailable : Failure {
    using Failure::Failure;
};

/// The cluster slot (0..16383) of a key: CRC16 (XMODEM) of the key, or of its
/// hash tag, the text between the first "{" and the next "}" when that text
/// is not empty.
uint16_t key_slot(std::string_view key);

/// Where a MOVED or ASK error sends the command: the slot and "host:port".
struct Redirect {
    bool ask = false;
    uint16_t slot = 0;
    std::string addr;
};
std::optional<Redirect> parse_redirect(const RedisValue& reply);

/// "host:port" pairs, separated by commas, spaces around each ignored; nothing
/// when the text holds none or one is not of that form.
std::optional<std::vector<std::string>> parse_node_list(std::string_view text);

struct RedisClusterOptions {
    std::vector<std::string> seeds;        // "host:port" of nodes to ask for the slot map
    std::optional<std::string> password;  // sent with AUTH on every connection
    std::size_t connections_per_node = 4;
    /// How long one command may take, redirections and retries included.
    std::chrono::milliseconds budget{10'000};
    /// How long a node may take to answer once the command is sent.
    std::chrono::milliseconds reply_limit{5'000};
};

class RedisConnection;

/// The cluster as the relay sees it. Thread-safe: any coroutine on any thread
/// may run commands at once.
class RedisCluster : public std::enable_shared_from_this<RedisCluster> {
public:
    RedisCluster(net::any_io_executor ex, RedisClusterOptions options);
    ~RedisCluster();
    RedisCluster(const RedisCluster&) = delete;
    RedisCluster& operator=(const RedisCluster&) = delete;

    /// Loads the slot map from the first seed (or known node) that answers;
    /// throws RedisUnavailable when none does.
    net::awaitable<void> refresh();

    /// Runs `commands` in order on one connection to the node serving `key`'s
    /// slot and returns their replies; a redirection of the first command
    /// sends them all again where it points (after ASKING for an ASK). A
    /// node that cannot be reached, a cluster that is down and TRYAGAIN are
    /// retried until the budget runs out. Once the commands may have reached
    /// a node whose connection then fails, they are not sent again (they may
    /// have run): that, and a spent budget, throw RedisUnavailable.
    net::awaitable<std::vector<RedisValue>> run(std::string_view key, std::vector<RedisCommand> commands);

    /// Runs a Lua script by its SHA-1 (EVALSHA), loading it with EVAL where
    /// the node does not know it yet, followed by `after` on the same
    /// connection (for WAIT). Returns the script's reply and those of `after`.
    net::awaitable<std::vector<RedisValue>> eval(std::string_view script, std::string_view key,
                                                 std::vector<std::string> args, std::vector<RedisCommand> after = {});

    /// Runs one command on every primary of the current map; their replies.
    net::awaitable<std::vector<RedisValue>> on_primaries(RedisCommand command);

    /// The primaries of the current map, "host:port" each.
    std::vector<std::string> primaries() const;
    const RedisClusterOptions& options() const { return options_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    RedisClusterOptions options_;
};

/// The SHA-1 of a script as 40 lower-case hex digits, as EVALSHA names it.
std::string script_sha1(std::string_view script);

}  // namespace hyldrex::demo
