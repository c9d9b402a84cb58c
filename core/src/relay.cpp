// Relay requests, their derived values and byte forms, and the relay's checks
// and in-memory store.
#include <hyldrex/relay.hpp>

#include <hyldrex/pow.hpp>

#include <algorithm>
#include <limits>

#include "siphash.hpp"

namespace hyldrex {
namespace {

constexpr std::size_t request_fields_size = 1 + 32 + 8 + 8 + 8 + 32;  // op .. blob hash, after the label
static_assert(pow_challenge_size == 1 + 32 + 8 + 8 + 32);
static_assert(request_header_size == 32 + 8 + 8 + 8 + 32);
static_assert(max_deposit_blob == 65448);

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

PowChallenge challenge_of(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt,
                          const BlobHash& hash) {
    ByteWriter w{pow_challenge_size};
    w.put_u8(static_cast<uint8_t>(op));
    w.put(token);
    w.put_u64_be(timestamp);
    w.put_u64_be(salt);
    w.put(hash);
    const Bytes b = std::move(w).finish();
    PowChallenge out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// The label, then the fields that request identity and capability tag share.
Bytes labelled_fields(std::string_view label, RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt,
                      uint64_t pow_nonce, const BlobHash& hash) {
    ByteWriter w{label.size() + request_fields_size};
    w.put(as_bytes(label));
    w.put_u8(static_cast<uint8_t>(op));
    w.put(token);
    w.put_u64_be(timestamp);
    w.put_u64_be(salt);
    w.put_u64_be(pow_nonce);
    w.put(hash);
    return std::move(w).finish();
}

RequestId id_of(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt, uint64_t pow_nonce,
                const BlobHash& hash) {
    return sha256(labelled_fields(request_id_label, op, token, timestamp, salt, pow_nonce, hash));
}

CapabilityTag tag_of(KeyView key, RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt,
                     uint64_t pow_nonce, const BlobHash& hash) {
    const Bytes fields = labelled_fields(capability_label, op, token, timestamp, salt, pow_nonce, hash);
    const Secret<32> mac = hmac_sha256(key, fields);
    CapabilityTag out;
    std::copy(mac.view().begin(), mac.view().end(), out.begin());
    return out;
}

const SipKey& process_hash_key() {
    static const SipKey key = [] {
        std::array<uint8_t, 16> bytes;
        random_fill(bytes);
        SipKey k{};
        for (std::size_t i = 0; i < bytes.size(); ++i) k[i / 8] |= uint64_t{bytes[i]} << (8 * (i % 8));
        wipe(bytes);
        return k;
    }();
    return key;
}

// Blob list size budget: the header, then each blob with its length field.
class ReplyBudget {
public:
    explicit ReplyBudget(std::size_t max) : left_(max) {}
    /// Reserves room for the list header; false if even that does not fit.
    bool start() {
        open_ = left_ >= blob_list_header_size;
        if (open_) left_ -= blob_list_header_size;
        return open_;
    }
    /// Reserves room for one more blob; once one does not fit, none does.
    bool take(std::size_t blob_size) {
        if (!open_ || left_ < blob_list_item_overhead || left_ - blob_list_item_overhead < blob_size) {
            open_ = false;
            return false;
        }
        left_ -= blob_list_item_overhead + blob_size;
        return true;
    }

private:
    std::size_t left_;
    bool open_ = false;
};

template <typename Blobs, typename BlobOf>
Bytes encode_list(const Blobs& items, BlobOf blob_of) {
    std::size_t total = blob_list_header_size;
    for (const auto& it : items) total += blob_list_item_overhead + blob_of(it).size();
    ByteWriter w{total};
    w.put_u32_be(static_cast<uint32_t>(items.size()));
    for (const auto& it : items) {
        const Bytes& b = blob_of(it);
        w.put_u32_be(static_cast<uint32_t>(b.size()));
        w.put(b);
    }
    return std::move(w).finish();
}

}  // namespace

RelayFrame request_frame(RelayOp op) {
    switch (op) {
    case RelayOp::Deposit: return RelayFrame::Deposit;
    case RelayOp::Pull: return RelayFrame::Pull;
    case RelayOp::Peek: return RelayFrame::Peek;
    }
    fatal("relay: unknown operation");
}

std::optional<RelayOp> request_op(uint8_t frame_type) {
    switch (static_cast<RelayFrame>(frame_type)) {
    case RelayFrame::Deposit: return RelayOp::Deposit;
    case RelayFrame::Pull: return RelayOp::Pull;
    case RelayFrame::Peek: return RelayOp::Peek;
    default: return std::nullopt;
    }
}

std::string_view reject_name(RelayReject r) {
    switch (r) {
    case RelayReject::Stale: return "Stale";
    case RelayReject::BadCapability: return "BadCapability";
    case RelayReject::BadPow: return "BadPow";
    case RelayReject::Replay: return "Replay";
    }
    fatal("relay: unknown rejection");
}

BlobHash blob_hash(std::span<const uint8_t> blob) { return sha256(blob); }

PowChallenge pow_challenge(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt,
                           std::span<const uint8_t> blob) {
    return challenge_of(op, token, timestamp, salt, blob_hash(blob));
}

RequestId request_id(RelayOp op, const RelayToken& token, uint64_t timestamp, uint64_t salt, uint64_t pow_nonce,
                     std::span<const uint8_t> blob) {
    return id_of(op, token, timestamp, salt, pow_nonce, blob_hash(blob));
}

CapabilityTag capability_tag(KeyView access_key, RelayOp op, const RelayToken& token, uint64_t timestamp,
                             uint64_t salt, uint64_t pow_nonce, std::span<const uint8_t> blob) {
    return tag_of(access_key, op, token, timestamp, salt, pow_nonce, blob_hash(blob));
}

std::optional<Request> build(RelayOp op, std::optional<KeyView> access_key, const RelayToken& token,
                             uint64_t timestamp, std::span<const uint8_t> blob, uint8_t difficulty,
                             std::atomic<uint64_t>* tries) {
    std::array<uint8_t, 8> salt_bytes;
    random_fill(salt_bytes);
    Request req;
    req.token = token;
    req.timestamp = timestamp;
    req.salt = ByteReader{salt_bytes}.u64_be();
    const BlobHash hash = blob_hash(blob);
    const auto nonce = pow::solve(challenge_of(op, token, timestamp, req.salt, hash), difficulty, tries);
    if (!nonce) return std::nullopt;
    req.pow_nonce = *nonce;
    if (access_key) req.capability = tag_of(*access_key, op, token, timestamp, req.salt, req.pow_nonce, hash);
    return req;
}

std::optional<Request> build_deposit(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                     std::span<const uint8_t> blob, uint8_t difficulty, std::atomic<uint64_t>* tries) {
    return build(RelayOp::Deposit, access_key, token, timestamp, blob, difficulty, tries);
}

std::optional<Request> build_pull(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                  uint8_t difficulty, std::atomic<uint64_t>* tries) {
    return build(RelayOp::Pull, access_key, token, timestamp, {}, difficulty, tries);
}

std::optional<Request> build_peek(std::optional<KeyView> access_key, const RelayToken& token, uint64_t timestamp,
                                  uint8_t difficulty, std::atomic<uint64_t>* tries) {
    return build(RelayOp::Peek, access_key, token, timestamp, {}, difficulty, tries);
}

// --- Byte forms ---------------------------------------------------------------

Bytes encode_request(const Request& req, std::span<const uint8_t> blob) {
    ByteWriter w{request_header_size + blob.size()};
    w.put(req.token);            // 0..31
    w.put_u64_be(req.timestamp);  // 32..39
    w.put_u64_be(req.salt);       // 40..47
    w.put_u64_be(req.pow_nonce);  // 48..55
    w.put(req.capability);        // 56..87
    w.put(blob);                  // 88..
    return std::move(w).finish();
}

std::optional<std::pair<Request, Bytes>> parse_request(std::span<const uint8_t> payload) {
    if (payload.size() < request_header_size) return std::nullopt;
    ByteReader r{payload};
    Request req;
    r.copy(req.token);
    req.timestamp = r.u64_be();
    req.salt = r.u64_be();
    req.pow_nonce = r.u64_be();
    r.copy(req.capability);
    const auto blob = r.rest();
    return std::pair{req, Bytes(blob.begin(), blob.end())};
}

Bytes encode_blobs(std::span<const Bytes> blobs) {
    return encode_list(blobs, [](const Bytes& b) -> const Bytes& { return b; });
}

Bytes encode_blobs(std::span<const RelayEntry> entries) {
    return encode_list(entries, [](const RelayEntry& e) -> const Bytes& { return e.blob; });
}

std::vector<Bytes> decode_blobs(std::span<const uint8_t> payload) {
    std::vector<Bytes> out;
    if (payload.size() < blob_list_header_size) return out;
    ByteReader r{payload};
    const uint32_t count = r.u32_be();
    for (uint32_t i = 0; i < count; ++i) {
        if (r.remaining() < blob_list_item_overhead) break;
        const uint32_t len = r.u32_be();
        if (r.remaining() < len) break;
        const auto blob = r.take(len);
        out.emplace_back(blob.begin(), blob.end());
    }
    return out;
}

// --- The store ------------------------------------------------------------------

std::size_t ProcessKeyedHash::operator()(const std::array<uint8_t, 32>& key) const noexcept {
    return static_cast<std::size_t>(siphash24(process_hash_key(), key));
}

void MemoryBlobStore::forget(List& list, const RelayEntry& e) {
    list.bytes -= cost(e);
    bytes_ -= cost(e);
    --entries_;
}

void MemoryBlobStore::append(const RelayToken& token, RelayEntry entry) {
    List& list = lists_[token];
    list.bytes += cost(entry);
    bytes_ += cost(entry);
    ++entries_;
    list.entries.push_back(std::move(entry));
}

bool MemoryBlobStore::pop_back(const RelayToken& token) {
    const auto it = lists_.find(token);
    if (it == lists_.end()) return false;
    forget(it->second, it->second.entries.back());
    it->second.entries.pop_back();
    if (it->second.entries.empty()) lists_.erase(it);
    return true;
}

uint64_t MemoryBlobStore::token_bytes(const RelayToken& token) const {
    const auto it = lists_.find(token);
    return it == lists_.end() ? 0 : it->second.bytes;
}

std::vector<Bytes> MemoryBlobStore::peek_live(const RelayToken& token, Liveness live,
                                              std::size_t max_reply_bytes) const {
    std::vector<Bytes> out;
    const auto it = lists_.find(token);
    ReplyBudget budget{max_reply_bytes};
    if (it == lists_.end() || !budget.start()) return out;
    for (const auto& e : it->second.entries) {
        if (!live.live(e.deposited_at)) continue;
        if (!budget.take(e.blob.size())) break;
        out.push_back(e.blob);
    }
    return out;
}

std::vector<RelayEntry> MemoryBlobStore::take_live(const RelayToken& token, Liveness live,
                                                   std::size_t max_reply_bytes) {
    std::vector<RelayEntry> taken;
    const auto it = lists_.find(token);
    if (it == lists_.end()) return taken;
    ReplyBudget budget{max_reply_bytes};
    budget.start();
    List& list = it->second;
    std::vector<RelayEntry> kept;
    for (auto& e : list.entries) {
        if (!live.live(e.deposited_at)) {  // expired: dropped with the pull
            forget(list, e);
            continue;
        }
        if (budget.take(e.blob.size())) {
            forget(list, e);
            taken.push_back(std::move(e));
        } else {
            kept.push_back(std::move(e));
        }
    }
    if (kept.empty()) lists_.erase(it);
    else list.entries = std::move(kept);
    return taken;
}

void MemoryBlobStore::put_front(const RelayToken& token, std::vector<RelayEntry> entries) {
    if (entries.empty()) return;
    List& list = lists_[token];
    for (const auto& e : entries) {
        list.bytes += cost(e);
        bytes_ += cost(e);
        ++entries_;
    }
    entries.insert(entries.end(), std::make_move_iterator(list.entries.begin()),
                   std::make_move_iterator(list.entries.end()));
    list.entries = std::move(entries);
}

void MemoryBlobStore::sweep(Liveness live) {
    for (auto it = lists_.begin(); it != lists_.end();) {
        List& list = it->second;
        std::erase_if(list.entries, [&](const RelayEntry& e) {
            if (live.live(e.deposited_at)) return false;
            forget(list, e);
            return true;
        });
        if (list.entries.empty()) it = lists_.erase(it);
        else ++it;
    }
}

std::vector<ExportedEntry> MemoryBlobStore::export_entries() const {
    std::vector<ExportedEntry> out;
    visit([&](const RelayToken& token, const RelayEntry& e) { out.push_back({token, e.deposited_at, e.blob}); });
    return out;
}

// --- The relay ------------------------------------------------------------------

Relay::Relay(RelayPolicy policy) : Relay(std::move(policy), std::make_unique<MemoryBlobStore>()) {}

Relay::Relay(RelayPolicy policy, std::unique_ptr<BlobStore> store)
    : policy_(std::move(policy)), store_(std::move(store)) {}

std::variant<RequestId, RelayReject> check_request(const RelayPolicy& policy, RelayOp op, const Request& req,
                                                   std::span<const uint8_t> blob, uint64_t now) {
    // Freshness.
    if (distance(now, req.timestamp) > policy.freshness_secs) return RelayReject::Stale;

    const BlobHash hash = blob_hash(blob);
    // Capability, when gated.
    if (const auto key = policy.access.key()) {
        const CapabilityTag expected = tag_of(*key, op, req.token, req.timestamp, req.salt, req.pow_nonce, hash);
        if (!equal_ct(expected, req.capability)) return RelayReject::BadCapability;
    }

    // Proof of work.
    const PowChallenge challenge = challenge_of(op, req.token, req.timestamp, req.salt, hash);
    if (!pow::verify(challenge, policy.pow_difficulty, req.pow_nonce)) return RelayReject::BadPow;

    return id_of(op, req.token, req.timestamp, req.salt, req.pow_nonce, hash);
}

uint64_t remember_until(const RelayPolicy& policy, const Request& req) {
    return saturating_add(req.timestamp, saturating_add(policy.freshness_secs, 1));
}

std::optional<RelayReject> Relay::validate(RelayOp op, const Request& req, std::span<const uint8_t> blob,
                                           uint64_t now) {
    const auto checked = check_request(policy_, op, req, blob, now);
    if (const auto* why = std::get_if<RelayReject>(&checked)) return *why;
    const RequestId& id = std::get<RequestId>(checked);

    // Replay.
    prune_seen(now);
    if (seen_.contains(id)) return RelayReject::Replay;

    seen_.emplace(id, req.timestamp);
    seen_by_time_[req.timestamp].push_back(id);
    return std::nullopt;
}

std::optional<RelayReject> Relay::try_deposit(const Request& req, Bytes blob, uint64_t now) {
    if (const auto reject = validate(RelayOp::Deposit, req, blob, now)) return reject;
    store_->append(req.token, RelayEntry{std::move(blob), now});
    return std::nullopt;
}

std::variant<std::vector<Bytes>, RelayReject> Relay::try_peek(const Request& req, uint64_t now,
                                                              std::size_t max_reply_bytes) {
    if (const auto reject = validate(RelayOp::Peek, req, {}, now)) return *reject;
    return store_->peek_live(req.token, liveness(now), max_reply_bytes);
}

std::variant<std::vector<RelayEntry>, RelayReject> Relay::try_pull(const Request& req, uint64_t now,
                                                                   std::size_t max_reply_bytes) {
    if (const auto reject = validate(RelayOp::Pull, req, {}, now)) return *reject;
    return store_->take_live(req.token, liveness(now), max_reply_bytes);
}

void Relay::restore_front(const RelayToken& token, std::vector<RelayEntry> entries) {
    store_->put_front(token, std::move(entries));
}

std::size_t Relay::take_leading(const RelayToken& token, Liveness live, std::size_t count) {
    // Every live entry fits an unbounded reply, so this drops exactly the
    // expired ones; the live ones past `count` go back in their order.
    auto live_entries = store_->take_live(token, live, std::numeric_limits<std::size_t>::max());
    if (live_entries.size() <= count) return live_entries.size();
    const auto first_kept = live_entries.begin() + static_cast<std::ptrdiff_t>(count);
    store_->put_front(token, std::vector<RelayEntry>(std::make_move_iterator(first_kept),
                                                     std::make_move_iterator(live_entries.end())));
    return count;
}

void Relay::sweep(uint64_t now) {
    store_->sweep(liveness(now));
    prune_seen(now);
}

void Relay::prune_seen(uint64_t now) {
    const uint64_t window = saturating_add(policy_.freshness_secs, 1);
    const uint64_t oldest = now > window ? now - window : 0;
    const uint64_t newest = saturating_add(now, window);
    const auto forget = [this](auto first, auto last) {
        for (auto it = first; it != last; ++it)
            for (const auto& id : it->second) seen_.erase(id);
        seen_by_time_.erase(first, last);
    };
    forget(seen_by_time_.upper_bound(newest), seen_by_time_.end());
    forget(seen_by_time_.begin(), seen_by_time_.lower_bound(oldest));
}

std::vector<ExportedEntry> Relay::export_entries() const { return store_->export_entries(); }

void Relay::import_entry(const RelayToken& token, uint64_t deposited_at, Bytes blob) {
    store_->append(token, RelayEntry{std::move(blob), deposited_at});
}

}  // namespace hyldrex
