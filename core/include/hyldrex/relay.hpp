// Relay requests and the relay's rule book: what a request proves (freshness,
// access, proof of work, uniqueness), the values derived from it, the byte
// forms of requests and blob lists, and the store of blobs under tokens.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/secret.hpp>
#include <hyldrex/wire.hpp>

namespace hyldrex {

constexpr std::string_view request_id_label = "hyldrex/v1/relay-request-id";
constexpr std::string_view capability_label = "hyldrex/v1/relay-capability";

/// The operations; each one's code enters every value derived from a request.
enum class RelayOp : uint8_t { Deposit = 1, Pull = 2, Peek = 3 };

/// Frame types on a connection to a relay.
enum class RelayFrame : uint8_t {
    Deposit = 10,  // client: request payload then the blob
    Pull = 11,     // client: request payload
    Blobs = 12,    // relay: blob list, the answer to a pull or a peek
    Reject = 13,   // relay: the reason as text
    Stored = 14,   // relay: empty, the answer to a deposit
    Peek = 15,     // client: request payload
};

/// The frame type that carries a request of `op`.
RelayFrame request_frame(RelayOp op);
/// The operation a request frame of this type asks for; nothing for other types.
std::optional<RelayOp> request_op(uint8_t frame_type);

/// Why the relay refuses a request, in the order of the checks.
enum class RelayReject : uint8_t { Stale, BadCapability, BadPow, Replay };

/// The reason's name, which is also its text on the wire: "Stale", ...
std::string_view reject_name(RelayReject r);

using RelayToken = std::array<uint8_t, 32>;
using BlobHash = std::array<uint8_t, 32>;
using RequestId = std::array<uint8_t, 32>;
using CapabilityTag = std::array<uint8_t, 32>;
constexpr std::size_t pow_challenge_size = 81;
using PowChallenge = std::array<uint8_t, pow_challenge_size>;

/// A request to a relay. It carries neither its operation nor its blob: the
/// relay takes the operation from the frame type and the blob from the
/// deposit's payload (empty for pulls and peeks).
struct Request {
    RelayToken token{};      // the slot on the relay
    uint64_t timestamp = 0;  // client's Unix seconds when built
    uint64_t salt = 0;       // fresh random, makes each request unique
    uint64_t pow_nonce = 0;
    CapabilityTag capability{};  // all zero when built without an access key

    bool operator==(const Request&) const = default;
};

/// SHA-256 of the blob (of the empty string for pulls and peeks).
BlobHash blob_hash(std::span<const uint8_t> blob);

/// op || token || timestamp || salt || blob hash: what the proof of work covers.
PowChallenge pow_challenge(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt,
                           std::span<const uint8_t> blob);

/// SHA-256 of request_id_label || op || token || timestamp || salt || pow_nonce || blob hash.
RequestId request_id(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt, uint64_t pow_nonce,
                     std::span<const uint8_t> blob);

/// HMAC-SHA-256 under the access key of capability_label followed by the
/// fields of request_id.
CapabilityTag capability_tag(KeyView access_key, RelayOp op, const RelayToken& token, uint64_t timestamp,
                             uint64_t salt, uint64_t pow_nonce, std::span<const uint8_t> blob);

/// A request of `op` over `blob` with a fresh random salt, a solved proof of
/// work and, given an access key, its capability tag. Nothing only if no nonce
/// exists. `tries` counts the stamp hashes of the search (see pow::solve).
std::optional<Request> build(RelayOp op, std::optional<KeyView> access_key, const RelayToken& token,
                             uint64_t timestamp, std::span<const uint8_t> blob, uint8_t difficulty,
                             std::atomic<uint64_t>* tries = nullptr);
std::optional<Request> build_deposit(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                     std::span<const uint8_t> blob, uint8_t difficulty,
                                     std::atomic<uint64_t>* tries = nullptr);
std::optional<Request> build_pull(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                  uint8_t difficulty, std::atomic<uint64_t>* tries = nullptr);
std::optional<Request> build_peek(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                  uint8_t difficulty, std::atomic<uint64_t>* tries = nullptr);

// --- Byte forms -------------------------------------------------------------

/// token, timestamp, salt, pow_nonce, capability; the blob follows.
constexpr std::size_t request_header_size = 88;
/// A blob list reply, like every frame, holds at most max_payload bytes.
constexpr std::size_t max_blob_list_size = max_payload;
/// The largest blob a deposit frame can carry.
constexpr std::size_t max_deposit_blob = max_payload - request_header_size;

/// The request payload: the header then the blob.
Bytes encode_request(const Request& req, std::span<const uint8_t> blob);
/// The request and a copy of the blob (bytes 88 to the end, possibly empty);
/// nothing for a payload shorter than 88 bytes.
std::optional<std::pair<Request, Bytes>> parse_request(std::span<const uint8_t> payload);

struct RelayEntry;

/// The count (4 bytes) then each blob as its 4-byte length and its bytes.
Bytes encode_blobs(std::span<const Bytes> blobs);
Bytes encode_blobs(std::span<const RelayEntry> entries);
/// The complete leading blobs of a blob list: a short or truncated list gives
/// the blobs before the damage, never an error; bytes after the last are ignored.
std::vector<Bytes> decode_blobs(std::span<const uint8_t> payload);

/// Bytes a blob list takes for the header alone and for each blob besides its bytes.
constexpr std::size_t blob_list_header_size = 4;
constexpr std::size_t blob_list_item_overhead = 4;

// --- The store --------------------------------------------------------------

/// One stored blob and the relay's time of its deposit (Unix seconds).
struct RelayEntry {
    Bytes blob;
    uint64_t deposited_at = 0;

    bool operator==(const RelayEntry&) const = default;
};

/// One entry with its token, as a snapshot records it.
struct ExportedEntry {
    RelayToken token{};
    uint64_t deposited_at = 0;
    Bytes blob;

    bool operator==(const ExportedEntry&) const = default;
};

/// Which entries are live: those at most `ttl_secs` old at `now`. An entry
/// stamped later than now counts as age 0.
struct Liveness {
    uint64_t now = 0;
    uint64_t ttl_secs = 0;
    bool live(uint64_t deposited_at) const { return now <= deposited_at || now - deposited_at <= ttl_secs; }
};

/// Hashes 32-byte keys with SipHash under a key drawn once per process, so
/// that clients, who choose tokens, cannot aim them at one bucket.
struct ProcessKeyedHash {
    std::size_t operator()(const std::array<uint8_t, 32>& key) const noexcept;
};

/// Where a relay keeps its blobs: per token, a list in deposit order. The
/// relay calls it only while it has exclusive access, so implementations
/// need no lock of their own. `max_reply_bytes` bounds the blob-list encoding
/// of what a peek or take returns: the leading live blobs that fit, stopping
/// at the first that does not.
class BlobStore {
public:
    virtual ~BlobStore() = default;

    /// Adds an entry at the end of the token's list.
    virtual void append(const RelayToken& token, RelayEntry entry) = 0;
    /// Copies of the leading live blobs under the token that fit; nothing is removed.
    virtual std::vector<Bytes> peek_live(const RelayToken& token, Liveness live,
                                         std::size_t max_reply_bytes) const = 0;
    /// Removes and returns the leading live entries that fit, and drops the
    /// token's expired entries; live entries that did not fit stay, in order.
    virtual std::vector<RelayEntry> take_live(const RelayToken& token, Liveness live,
                                              std::size_t max_reply_bytes) = 0;
    /// Puts entries back before everything now under the token.
    virtual void put_front(const RelayToken& token, std::vector<RelayEntry> entries) = 0;
    /// Drops every expired entry and every token left without entries.
    virtual void sweep(Liveness live) = 0;
    /// Every entry, expired ones included: tokens in no particular order, each
    /// token's entries in deposit order.
    virtual std::vector<ExportedEntry> export_entries() const = 0;
    /// How many entries it holds, expired ones included.
    virtual std::size_t entry_count() const = 0;
};

/// The store in memory. It also counts what it holds: each entry costs its
/// blob's length plus the 44 bytes of its snapshot record.
class MemoryBlobStore final : public BlobStore {
public:
    static constexpr uint64_t entry_overhead = 44;

    void append(const RelayToken& token, RelayEntry entry) override;
    std::vector<Bytes> peek_live(const RelayToken& token, Liveness live, std::size_t max_reply_bytes) const override;
    std::vector<RelayEntry> take_live(const RelayToken& token, Liveness live, std::size_t max_reply_bytes) override;
    void put_front(const RelayToken& token, std::vector<RelayEntry> entries) override;
    void sweep(Liveness live) override;
    std::vector<ExportedEntry> export_entries() const override;

    /// Removes the token's last entry (undoing an append); false when it has none.
    bool pop_back(const RelayToken& token);
    /// Calls `f(token, entry)` for every entry, in export_entries' order,
    /// without copying any blob.
    template <typename F>
    void visit(F&& f) const {
        for (const auto& [token, list] : lists_)
            for (const auto& e : list.entries) f(token, e);
    }
    /// Entries held, and their cost in bytes, in all and under one token.
    std::size_t entry_count() const override { return entries_; }
    uint64_t total_bytes() const { return bytes_; }
    uint64_t token_bytes(const RelayToken& token) const;

private:
    struct List {
        std::vector<RelayEntry> entries;  // never empty
        uint64_t bytes = 0;
    };
    static uint64_t cost(const RelayEntry& e) { return e.blob.size() + entry_overhead; }
    void forget(List& list, const RelayEntry& e);

    std::unordered_map<RelayToken, List, ProcessKeyedHash> lists_;
    std::size_t entries_ = 0;
    uint64_t bytes_ = 0;
};

/// Who may use a relay: anyone (requests' capabilities are ignored), or
/// holders of one shared 32-byte access key.
class AccessPolicy {
public:
    static AccessPolicy open() { return AccessPolicy{}; }
    static AccessPolicy gated(KeyView key) {
        AccessPolicy p;
        p.key_.emplace(key);
        return p;
    }
    bool is_open() const { return !key_; }
    /// The access key of a gated relay; nothing for an open one.
    std::optional<KeyView> key() const {
        if (!key_) return std::nullopt;
        return key_->view();
    }

private:
    std::optional<Secret<32>> key_;
};

struct RelayPolicy {
    uint8_t pow_difficulty = 20;   // leading zero bits the stamp hash needs
    AccessPolicy access;
    uint64_t freshness_secs = 300;  // largest accepted |now - timestamp|
    uint64_t ttl_secs = 1'209'600;  // how long a blob is kept, 14 days
};

/// The checks of a request that need no state, in this order: freshness,
/// capability (gated relays), proof of work. The request's identity when all
/// pass, else the reason of the first that fails. Hashes the blob once.
std::variant<RequestId, RelayReject> check_request(const RelayPolicy& policy, RelayOp op, const Request& req,
                                                   std::span<const uint8_t> blob, uint64_t now);

/// Until when an accepted request's identity must be remembered: after that
/// the request is refused as Stale before any replay check.
uint64_t remember_until(const RelayPolicy& policy, const Request& req);

/// The relay's state and rules: its policy, its blobs, and the identities of
/// the requests it accepted (the replay cache). No I/O, no clock: every
/// operation takes the caller's Unix time `now`. Not synchronised: every call,
/// try_peek included (it writes the replay cache), needs exclusive access.
class Relay {
public:
    /// An empty relay with its blobs in memory.
    explicit Relay(RelayPolicy policy);
    /// A relay over another store; its entries count as imported.
    Relay(RelayPolicy policy, std::unique_ptr<BlobStore> store);

    const RelayPolicy& policy() const { return policy_; }

    /// The checks every operation runs, in this order: freshness, capability
    /// (gated relays), proof of work, replay. The reason of the first that
    /// fails, or nothing when all pass and the request's identity is now in
    /// the replay cache. A refused request changes nothing, except that the
    /// replay check prunes the cache before it looks.
    std::optional<RelayReject> validate(RelayOp op, const Request& req, std::span<const uint8_t> blob, uint64_t now);

    /// Stores the blob under the request's token; the reason if refused.
    std::optional<RelayReject> try_deposit(const Request& req, Bytes blob, uint64_t now);

    /// Copies of the live blobs under the token in deposit order, as many as
    /// fit in a blob list of `max_reply_bytes`; nothing is removed.
    std::variant<std::vector<Bytes>, RelayReject> try_peek(const Request& req, uint64_t now,
                                                           std::size_t max_reply_bytes = max_blob_list_size);

    /// Removes and returns the live entries under the token in deposit order,
    /// as many as fit in a blob list of `max_reply_bytes`; the rest stay for
    /// the next pull. Expired entries under the token are dropped.
    std::variant<std::vector<RelayEntry>, RelayReject> try_pull(const Request& req, uint64_t now,
                                                                std::size_t max_reply_bytes = max_blob_list_size);

    /// Puts the entries of a pull whose reply could not be delivered back
    /// before everything deposited under the token since.
    void restore_front(const RelayToken& token, std::vector<RelayEntry> entries);

    /// Drops the token's entries that are expired under `live` and removes its
    /// first `count` live ones, unchecked: a pull replayed from a record of it.
    /// Returns how many live entries it removed (fewer than `count` only when
    /// the token held fewer).
    std::size_t take_leading(const RelayToken& token, Liveness live, std::size_t count);

    /// Drops expired entries and emptied tokens, then prunes the replay cache.
    void sweep(uint64_t now);
    /// Forgets accepted requests whose timestamp is more than freshness + 1
    /// seconds from now: they would be refused as Stale before the replay check.
    void prune_seen(uint64_t now);

    /// Every stored entry, expired ones not yet swept included; each token's
    /// entries in deposit order.
    std::vector<ExportedEntry> export_entries() const;
    /// Appends one entry to the token's list, unchecked (restoring a snapshot).
    void import_entry(const RelayToken& token, uint64_t deposited_at, Bytes blob);

    /// Number of stored entries, expired ones not yet swept included.
    std::size_t entry_count() const { return store_->entry_count(); }
    /// Number of request identities in the replay cache.
    std::size_t seen_size() const { return seen_.size(); }

private:
    Liveness liveness(uint64_t now) const { return {now, policy_.ttl_secs}; }

    RelayPolicy policy_;
    std::unique_ptr<BlobStore> store_;
    // The replay cache: identity -> timestamp, and the identities by
    // timestamp, so a prune removes the old ends without walking the rest.
    std::unordered_map<RequestId, uint64_t, ProcessKeyedHash> seen_;
    std::map<uint64_t, std::vector<RequestId>> seen_by_time_;
};

}  // namespace hyldrex
