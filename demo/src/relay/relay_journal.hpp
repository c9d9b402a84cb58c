// The relay store's files as bytes: the snapshot and the journal of changes
// beside it. Pure code over a Relay, so that loading can be tested and fuzzed
// without a file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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
// back (token, count, then each entry's deposit time, blob length and blob).

constexpr std::string_view journal_label = "hyldrex/v1/relay-journal";
constexpr std::size_t journal_header_size = 24 + 32;
static_assert(journal_label.size() == 24);

/// The header of a journal that applies to the snapshot `snapshot`.
Bytes journal_header(std::span<const uint8_t> snapshot);
/// A framed record of a deposit.
Bytes journal_deposit(const RelayToken& token, uint64_t deposited_at, std::span<const uint8_t> blob);
/// A framed record of a pull that took `count` live entries under `live`.
Bytes journal_take(const RelayToken& token, Liveness live, uint32_t count);
/// A framed record of entries put back in front of the token's list.
Bytes journal_put_back(const RelayToken& token, std::span<const RelayEntry> entries);
/// Applies the records of `journal` if its header names `snapshot`, up to the
/// first one cut short, failing its check or not well formed; returns how
/// many it applied (0 for a journal of another snapshot).
std::size_t replay_journal(Relay& relay, std::span<const uint8_t> snapshot, std::span<const uint8_t> journal);

}  // namespace hyldrex::demo
