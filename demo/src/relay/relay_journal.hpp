// The relay store's files as bytes: the snapshot and the journal of changes
// beside it. Pure code over a Relay, so that loading can be tested and fuzzed
// without a file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>

namespace hyldrex::demo {

/// The snapshot file's bytes: the count, then per entry the token, the deposit
/// time, the blob's length and the blob.
Bytes snapshot_bytes(const Relay& relay);

/// Imports the complete leading records of `bytes`; returns how many.
uint64_t import_snapshot(Relay& relay, std::span<const uint8_t> bytes);


// --- The journal ------------------------------------------------------------
// Beside the snapshot, "<snapshot>.journal" holds the changes made since the
// snapshot was written: a header naming the snapshot (journal_label, then the
// SHA-256 of the snapshot's bytes), then records, each framed as its body's
// length (4 bytes), the body, and the first 8 bytes of the SHA-256 of length
// and body. Bodies begin with their kind: 1 deposit (token, deposit time, blob
// length, blob), 2 pull (token, the pull's time and time to live, how many
// live entries it took; it also dropped the token's expired entries), 3 put
// back (token, count, then each entry's deposit time, blob length and blob),
// 4 seen (the identity of an accepted request, and until when to keep it).

constexpr std::string_view journal_label = "hyldrex/v1/relay-journal";
/// No record body the store writes comes near this (a blob is at most one
/// frame); a length above it is damage, not a write cut short.
constexpr std::size_t journal_max_record_body = 4 << 20;
constexpr std::size_t journal_header_size = 24 + 32;
static_assert(journal_label.size() == 24);

/// The journal's path for the snapshot at `snapshot_path`.
inline std::string journal_path(const std::string& snapshot_path) { return snapshot_path + ".journal"; }

/// The header of a journal that applies to the snapshot `snapshot`.
Bytes journal_header(std::span<const uint8_t> snapshot);
/// The same from the SHA-256 of the snapshot's bytes.
Bytes journal_header_from_hash(const BlobHash& snapshot_hash);
/// A framed record of a deposit.
Bytes journal_deposit(const RelayToken& token, uint64_t deposited_at, std::span<const uint8_t> blob);
/// A framed record of a pull that took `count` live entries under `live`.
Bytes journal_take(const RelayToken& token, Liveness live, uint32_t count);
/// A framed record of entries put back in front of the token's list.
Bytes journal_put_back(const RelayToken& token, std::span<const RelayEntry> entries);
/// A framed record of an accepted request's identity, kept until `forget_after`.
Bytes journal_seen(const RequestId& id, uint64_t forget_after);

/// Where replaying a journal puts the request identities it records.
using SeenSink = std::function<void(const RequestId& id, uint64_t forget_after)>;

/// What replaying a journal found.
struct JournalReplay {
    bool names_snapshot = false;  // the header names the snapshot given
    std::size_t applied = 0;      // records applied
    std::size_t unread = 0;       // records not applied: the first bad one and every whole record after it
    bool torn_end = false;        // it ends in a record cut short (the tail of an interrupted write)
    std::size_t valid_bytes = 0;  // the header and the records applied
};

/// Applies the records of `journal` if its header names `snapshot`, up to the
/// first one cut short, failing its check or not well formed. Seen records go
/// to `seen` (dropped when it is empty).
JournalReplay replay_journal_records(Relay& relay, std::span<const uint8_t> snapshot,
                                     std::span<const uint8_t> journal, const SeenSink& seen = {});
JournalReplay replay_journal_records(Relay& relay, const BlobHash& snapshot_hash, std::span<const uint8_t> journal,
                                     const SeenSink& seen = {});
/// The same over the records that follow a journal's header (`names_snapshot`
/// left false, `valid_bytes` counting from the first record), so that a
/// journal can be replayed a piece at a time: pieces that end where a record
/// ends replay as the whole would.
JournalReplay replay_journal_tail(Relay& relay, std::span<const uint8_t> records, const SeenSink& seen = {});
/// replay_journal_records' count of records applied (0 for a journal of another snapshot).
std::size_t replay_journal(Relay& relay, std::span<const uint8_t> snapshot, std::span<const uint8_t> journal);

/// The framed records found in `bytes` by looking for a length and a check
/// that agree at every offset: an estimate of what a damaged file still holds.
std::size_t count_framed_records(std::span<const uint8_t> bytes);

}  // namespace hyldrex::demo
