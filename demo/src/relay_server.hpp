// The relay server: deposits, peeks and pulls over TCP, persisted by group commit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>

#include "tcp.hpp"

namespace hyldrex::demo {

/// What the relay allows each connection.
struct RelayLimits {
    /// A connection that completes no frame, or does not take a whole reply,
    /// within this time is closed.
    std::chrono::steady_clock::duration idle = std::chrono::seconds{60};
    /// Connections served at once; one more is closed as soon as it is accepted.
    std::size_t max_connections = 1024;
};

/// Serves requests on `acceptor` for ever: the store is `relay`, persisted to
/// `path` and its journal by group commit and swept every ten minutes, starting now. The
/// `relay` command runs it once the snapshot is loaded and the banner printed.
net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, Relay relay, std::string path, RelayLimits limits = {});

/// The relay's policy from HYLDREX_RELAY_POW, HYLDREX_RELAY_KEY and HYLDREX_RELAY_TTL
/// (freshness always 300 s).
RelayPolicy policy_from_env();

/// The snapshot file's bytes: the count, then per entry the token, the deposit
/// time, the blob's length and the blob.
Bytes snapshot_bytes(const Relay& relay);

/// Restores the snapshot at `path`: the number of entries imported, 0 when
/// there is none. A snapshot that exists but cannot be read is renamed aside
/// with a warning (0); Failure only when even that fails.
uint64_t load_snapshot(Relay& relay, const std::string& path);

/// Restores the store: the snapshot at `path`, then the complete records of
/// its journal when the journal names that snapshot. Returns the number of
/// entries in the store; like load_snapshot for a snapshot that cannot be read.
uint64_t load_store(Relay& relay, const std::string& path);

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

/// The journal's path for the snapshot at `snapshot_path`.
std::string journal_path(const std::string& snapshot_path);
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

/// Imports the complete leading records of `bytes`; returns how many.
uint64_t import_snapshot(Relay& relay, std::span<const uint8_t> bytes);

/// Writes `data` to `tmp`, flushes it, renames it over `path` and flushes the
/// directory; false (with errno set) on any failure, the old file then whole.
bool replace_file_durably(const std::string& path, const std::string& tmp, std::span<const uint8_t> data);

/// The temporary name a snapshot is written under: the extension replaced
/// by "tmp" (or added); a snapshot named *.tmp gets "*.tmp.tmp".
std::string snapshot_tmp_path(const std::string& path);

}  // namespace hyldrex::demo
