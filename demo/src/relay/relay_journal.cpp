// The relay store's snapshot and journal: their byte forms and how they are
// applied to a relay on loading.
#include "relay/relay_journal.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include <hyldrex/crypto.hpp>

namespace hyldrex::demo {

Bytes snapshot_bytes(const Relay& relay) {
    const auto entries = relay.export_entries();
    // Sized up front: a growing buffer would hold up to twice the store
    // while it is copied, on top of the store and its export.
    std::size_t size = 4;
    for (const auto& e : entries) size += 44 + e.blob.size();
    ByteWriter w{size};
    w.put_u32_be(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.put(e.token);
        w.put_u64_be(e.deposited_at);
        w.put_u32_be(static_cast<uint32_t>(e.blob.size()));
        w.put(e.blob);
    }
    return std::move(w).finish();
}

uint64_t import_snapshot(Relay& relay, std::span<const uint8_t> bytes) {
    if (bytes.size() < 4) return 0;
    ByteReader r{bytes};
    const uint32_t n = r.u32_be();
    uint64_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (r.remaining() < 44) break;
        RelayToken token;
        r.copy(token);
        const uint64_t at = r.u64_be();
        const uint32_t len = r.u32_be();
        if (r.remaining() < len) break;
        const auto blob = r.take(len);
        relay.import_entry(token, at, Bytes(blob.begin(), blob.end()));
        ++count;
    }
    return count;
}

// --- The journal ------------------------------------------------------------

namespace {

enum class JournalRecord : uint8_t { Deposit = 1, Take = 2, PutBack = 3, Seen = 4 };

/// Bytes of a record's check: the leading bytes of the SHA-256 of its length and body.
constexpr std::size_t journal_check_size = 8;

std::array<uint8_t, journal_check_size> journal_check(std::span<const uint8_t> framed_body) {
    const auto digest = sha256(framed_body);
    std::array<uint8_t, journal_check_size> check;
    std::copy_n(digest.begin(), check.size(), check.begin());
    return check;
}

/// A record written in place: its length first, then the body, then the
/// check over both, in one buffer allocated once.
class RecordWriter {
public:
    explicit RecordWriter(std::size_t body_size) : w_{4 + body_size + journal_check_size} {
        w_.put_u32_be(static_cast<uint32_t>(body_size));
    }
    ByteWriter& body() { return w_; }
    Bytes finish() && {
        static constexpr std::array<uint8_t, journal_check_size> placeholder{};
        w_.put(placeholder);
        Bytes out = std::move(w_).finish();
        const std::size_t framed = out.size() - journal_check_size;
        const auto check = journal_check(std::span<const uint8_t>{out}.first(framed));
        std::copy(check.begin(), check.end(), out.begin() + static_cast<std::ptrdiff_t>(framed));
        return out;
    }

private:
    ByteWriter w_;
};

/// Applies one record's body; false when it is not a well-formed record.
bool apply_record(Relay& relay, std::span<const uint8_t> body, const SeenSink& seen) {
    ByteReader r{body};
    const uint8_t type = r.u8();
    RelayToken token;
    r.copy(token);
    switch (static_cast<JournalRecord>(type)) {
    case JournalRecord::Seen: {
        const uint64_t forget_after = r.u64_be();
        if (!r.done()) return false;
        if (seen) seen(token, forget_after);  // the identity sits where a token would
        return true;
    }
    case JournalRecord::Deposit: {
        const uint64_t at = r.u64_be();
        const auto blob = r.take(r.u32_be());
        if (!r.done()) return false;
        relay.import_entry(token, at, Bytes(blob.begin(), blob.end()));
        return true;
    }
    case JournalRecord::Take: {
        Liveness live;
        live.now = r.u64_be();
        live.ttl_secs = r.u64_be();
        const uint32_t count = r.u32_be();
        if (!r.done()) return false;
        relay.take_leading(token, live, count);
        return true;
    }
    case JournalRecord::PutBack: {
        const uint32_t n = r.u32_be();
        std::vector<RelayEntry> entries;
        for (uint32_t i = 0; i < n && r.remaining() >= 12; ++i) {
            RelayEntry e;
            e.deposited_at = r.u64_be();
            const auto blob = r.take(r.u32_be());
            e.blob.assign(blob.begin(), blob.end());
            entries.push_back(std::move(e));
        }
        if (entries.size() != n || !r.done()) return false;
        relay.restore_front(token, std::move(entries));
        return true;
    }
    }
    return false;
}

}  // namespace

Bytes journal_header(std::span<const uint8_t> snapshot) { return journal_header_from_hash(sha256(snapshot)); }

Bytes journal_header_from_hash(const BlobHash& snapshot_hash) {
    ByteWriter w{journal_header_size};
    w.put(as_bytes(journal_label));
    w.put(snapshot_hash);
    return std::move(w).finish();
}

Bytes journal_deposit(const RelayToken& token, uint64_t deposited_at, std::span<const uint8_t> blob) {
    RecordWriter r{1 + 32 + 8 + 4 + blob.size()};
    ByteWriter& w = r.body();
    w.put_u8(static_cast<uint8_t>(JournalRecord::Deposit));
    w.put(token);
    w.put_u64_be(deposited_at);
    w.put_u32_be(static_cast<uint32_t>(blob.size()));
    w.put(blob);
    return std::move(r).finish();
}

Bytes journal_take(const RelayToken& token, Liveness live, uint32_t count) {
    RecordWriter r{1 + 32 + 8 + 8 + 4};
    ByteWriter& w = r.body();
    w.put_u8(static_cast<uint8_t>(JournalRecord::Take));
    w.put(token);
    w.put_u64_be(live.now);
    w.put_u64_be(live.ttl_secs);
    w.put_u32_be(count);
    return std::move(r).finish();
}

Bytes journal_put_back(const RelayToken& token, std::span<const RelayEntry> entries) {
    std::size_t size = 1 + 32 + 4;
    for (const auto& e : entries) size += 12 + e.blob.size();
    RecordWriter r{size};
    ByteWriter& w = r.body();
    w.put_u8(static_cast<uint8_t>(JournalRecord::PutBack));
    w.put(token);
    w.put_u32_be(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        w.put_u64_be(e.deposited_at);
        w.put_u32_be(static_cast<uint32_t>(e.blob.size()));
        w.put(e.blob);
    }
    return std::move(r).finish();
}

Bytes journal_seen(const RequestId& id, uint64_t forget_after) {
    RecordWriter r{1 + 32 + 8};
    ByteWriter& w = r.body();
    w.put_u8(static_cast<uint8_t>(JournalRecord::Seen));
    w.put(id);
    w.put_u64_be(forget_after);
    return std::move(r).finish();
}

namespace {

/// Whether `rest` holds one record, body and check intact, whose length
/// field is not the length of the body that fills it.
bool whole_under_other_length(std::span<const uint8_t> rest) {
    if (rest.size() <= 4 + journal_check_size) return false;
    const std::size_t len = rest.size() - 4 - journal_check_size;
    if (len > journal_max_record_body) return false;
    Bytes framed(rest.begin(), rest.end() - journal_check_size);
    store_u32_be(framed.data(), static_cast<uint32_t>(len));
    const auto check = journal_check(framed);
    return std::equal(check.begin(), check.end(), rest.end() - journal_check_size);
}

/// The length of the whole framed record at the start of `rest` when it is
/// complete and passes its check; nothing otherwise (`*cut` tells a record
/// cut short from a failing one).
std::optional<std::size_t> framed_at(std::span<const uint8_t> rest, bool* cut = nullptr) {
    if (cut) *cut = false;
    if (rest.size() < 4 || (rest.size() < 4 + journal_check_size && load_u32_be(rest.data()) <= journal_max_record_body)) {
        if (cut) *cut = true;
        return std::nullopt;
    }
    if (rest.size() < 4 + journal_check_size) return std::nullopt;
    ByteReader r{rest.first(4)};
    const std::size_t len = r.u32_be();
    // A length no record has is damage, not the start of a write cut short.
    if (len > journal_max_record_body) return std::nullopt;
    if (rest.size() - 4 - journal_check_size < len) {
        // Cut short, unless the bytes there are a whole record that passes
        // its check under the length they fill: then the length was damaged.
        if (cut) *cut = !whole_under_other_length(rest);
        return std::nullopt;
    }
    const auto check = journal_check(rest.first(4 + len));
    if (!std::equal(check.begin(), check.end(), rest.begin() + static_cast<std::ptrdiff_t>(4 + len)))
        return std::nullopt;
    return 4 + len + journal_check_size;
}

}  // namespace

std::size_t count_framed_records(std::span<const uint8_t> bytes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        if (const auto n = framed_at(bytes.subspan(at))) {
            ++count;
            at += *n;
        } else {
            ++at;
        }
    }
    return count;
}

JournalReplay replay_journal_records(Relay& relay, std::span<const uint8_t> snapshot,
                                     std::span<const uint8_t> journal, const SeenSink& seen) {
    return replay_journal_records(relay, sha256(snapshot), journal, seen);
}

JournalReplay replay_journal_records(Relay& relay, const BlobHash& snapshot_hash, std::span<const uint8_t> journal,
                                     const SeenSink& seen) {
    JournalReplay out;
    const Bytes header = journal_header_from_hash(snapshot_hash);
    if (journal.size() < journal_header_size || !std::equal(header.begin(), header.end(), journal.begin())) {
        out.unread = count_framed_records(journal);
        return out;
    }
    out = replay_journal_tail(relay, journal.subspan(journal_header_size), seen);
    out.names_snapshot = true;
    out.valid_bytes += journal_header_size;
    return out;
}

JournalReplay replay_journal_tail(Relay& relay, std::span<const uint8_t> records, const SeenSink& seen) {
    JournalReplay out;
    std::span<const uint8_t> rest = records;
    while (!rest.empty()) {
        bool cut = false;
        const auto n = framed_at(rest, &cut);
        if (!n || !apply_record(relay, rest.subspan(4, *n - 4 - journal_check_size), seen)) {
            // A record cut short at the very end is the torn tail of a write
            // that was never acknowledged; anything else is damage, and the
            // records after it are not applied out of order.
            // Zeros where a record should start are space the file system
            // gave the file before that write reached it: no record either.
            const bool zeros = std::all_of(rest.begin(), rest.end(), [](uint8_t b) { return b == 0; });
            if ((cut && count_framed_records(rest) == 0) || zeros) {
                out.torn_end = true;
            } else {
                out.unread = 1 + count_framed_records(rest.subspan(1));
            }
            break;
        }
        ++out.applied;
        out.valid_bytes += *n;
        rest = rest.subspan(*n);
    }
    return out;
}

std::size_t replay_journal(Relay& relay, std::span<const uint8_t> snapshot, std::span<const uint8_t> journal) {
    const JournalReplay r = replay_journal_records(relay, snapshot, journal);
    return r.names_snapshot ? r.applied : 0;
}

}  // namespace hyldrex::demo
