// The relay's store on Redis Cluster: any number of relay processes share
// one cluster, and hold no state of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relay/redis_cluster.hpp"
#include "relay/store.hpp"

namespace hyldrex::demo {

struct RedisStoreSettings {
    RedisClusterOptions cluster;
    /// Replicas that must confirm a deposit (WAIT) before it is acknowledged.
    int replicas = 1;
    /// How long WAIT may take.
    std::chrono::milliseconds wait_limit{1000};
};

/// The settings from HYLDREX_RELAY_REDIS ("host:port[,host:port…]"),
/// HYLDREX_RELAY_REDIS_PASSWORD and HYLDREX_RELAY_REDIS_REPLICAS (default 1;
/// a value that is not a number from 0 to 16 keeps it, with a warning).
/// Nothing when HYLDREX_RELAY_REDIS is unset or empty; throws Failure when it
/// names no valid node.
std::optional<RedisStoreSettings> redis_settings_from_env();

/// One token's blobs are one Redis list under the key "hx:{<token hex>}"
/// (its hash tag puts it on one shard): a header element with the bytes the
/// list holds, counted as the relay's quota counts them, then one element
/// per blob, its 8-byte deposit time followed by the blob, in deposit order.
/// Each operation on a list is one Lua script, so pulls are atomic. Redis
/// drops a list by its own expiry, one TTL after its newest blob; older
/// expired blobs under a list still in use are skipped by peeks and pulls
/// and dropped by the next deposit or pull. The replay cache is one key per
/// request, "hx:r:<id hex>", set with SET NX EXAT, seen by every relay.
/// The total quota is the cluster's own (maxmemory with noeviction: a
/// refused write answers "Full"); the per-token quota is kept here.
std::unique_ptr<RelayStore> make_redis_store(RedisStoreSettings settings, StoreLimits limits);

}  // namespace hyldrex::demo
