// Where a relay keeps what it accepted: the blobs under their tokens and the
// identities of the requests it has served. The server checks a request
// (frame, freshness, capability, proof of work) before it reaches a store,
// and asks the store only to apply it. One interface, several stores: the
// journal on local files (the default) and a distributed store shared by many
// relay processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>

#include "base/loop.hpp"

namespace hyldrex::demo {

/// Why a store could not do what it was asked; the server answers with the
/// reason's text. `Replay` only comes from remember(): that request was served
/// before. `Full`: the store (or the token) is past its quota, or the disk has
/// no room. `Unavailable`: the store could not be written or reached; the
/// change was not made and may be tried again.
enum class StoreFault : uint8_t { Replay, Full, Unavailable };

/// The text a refusal carries on the wire: "Replay", "Full", "unavailable".
inline std::string_view fault_text(StoreFault f) {
    switch (f) {
    case StoreFault::Replay: return "Replay";
    case StoreFault::Full: return "Full";
    case StoreFault::Unavailable: return "unavailable";
    }
    return "unavailable";
}

/// What a store allows, fixed when it is made.
struct StoreLimits {
    /// Time to live of a blob, from its deposit.
    uint64_t ttl_secs = 1'209'600;
    /// Bytes the store may hold in all, counted as blob length plus 44 per
    /// entry (the size of its snapshot record).
    uint64_t max_bytes = uint64_t{1} << 30;
    /// Bytes one token's list may hold, counted the same way.
    uint64_t max_token_bytes = uint64_t{8} << 20;
};

/// A store's answer: the value, or why not.
template <typename T>
using StoreResult = std::variant<T, StoreFault>;

/// The store interface. Every operation may be called from any number of
/// coroutines at once, on any thread of the relay's loop; a store keeps its
/// own consistency. Operations that change the store return only once the
/// change is as durable as the store promises (on disk, or confirmed by its
/// replicas); a change that fails is not made, and the caller never sees it as
/// made. `now` is the relay's Unix time in seconds: an entry is live while
/// `now - deposited_at <= ttl_secs` (an entry stamped in the future is live).
/// Faults come back as values; exceptions are left for broken invariants.
class RelayStore {
public:
    virtual ~RelayStore() = default;

    /// Makes the store ready: loads what a previous process left (warning on
    /// standard error about anything it could not read) or connects. Returns
    /// the number of entries it holds. Throws Failure when the store cannot
    /// be used at all. Called once, before anything else.
    virtual net::awaitable<uint64_t> open() = 0;

    /// Where the store keeps its data, for the banner line ("persists to ...").
    virtual std::string describe() const = 0;

    /// Records the identity of a request that passed every check, to be kept
    /// until `forget_after` (Unix seconds). Replay when it is already known,
    /// Unavailable when the store could not record it. Every relay process
    /// on a shared store sees the same identities; a store's own files keep
    /// them across a restart. The record is durable no later than the change
    /// the same request then makes (a deposit, a burning pull).
    virtual net::awaitable<std::optional<StoreFault>> remember(const RequestId& id, uint64_t forget_after,
                                                                uint64_t now) = 0;

    /// Appends the blob to the token's list, stamped `now`. Full past the
    /// store's or the token's quota or when the disk is full; Unavailable when
    /// it could not be written. Returns once the deposit is durable.
    virtual net::awaitable<std::optional<StoreFault>> deposit(const RelayToken& token, Bytes blob, uint64_t now) = 0;

    /// Copies of the token's leading live blobs, in deposit order, as many as
    /// fit in a blob list of `max_reply_bytes` (stopping at the first that does
    /// not). Nothing is removed.
    virtual net::awaitable<StoreResult<std::vector<Bytes>>> peek(const RelayToken& token, uint64_t now,
                                                                 std::size_t max_reply_bytes) = 0;

    /// Atomically removes and returns the token's leading live entries that fit
    /// as peek() counts them, and drops the token's expired entries; live
    /// entries that did not fit stay in order. Two pulls never return the same
    /// entry. Returns once the removal is durable (at once when nothing was
    /// taken).
    virtual net::awaitable<StoreResult<std::vector<RelayEntry>>> pull(const RelayToken& token, uint64_t now,
                                                                      std::size_t max_reply_bytes) = 0;

    /// Puts entries taken by a pull whose reply could not be delivered back in
    /// front of the token's list, in their order, ahead of anything deposited
    /// since. Quotas do not apply: the entries were counted before.
    virtual net::awaitable<std::optional<StoreFault>> put_back(const RelayToken& token,
                                                               std::vector<RelayEntry> entries) = 0;

    /// Drops expired entries and forgotten request identities (a store whose
    /// engine expires keys by itself may do nothing). The relay calls it at
    /// start and every ten minutes.
    virtual net::awaitable<void> expire(uint64_t now) = 0;

    /// Finishes outstanding writes and releases files and connections. Nothing
    /// is called after it.
    virtual net::awaitable<void> close() = 0;
};

}  // namespace hyldrex::demo
