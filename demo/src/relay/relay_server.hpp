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

#include "relay/relay_journal.hpp"
#include "base/tcp.hpp"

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
/// (freshness always the policy default, 300 s).
RelayPolicy policy_from_env();

/// Restores the snapshot at `path`: the number of entries imported, 0 when
/// there is none. A snapshot that exists but cannot be read is renamed aside
/// with a warning (0); Failure only when even that fails.
uint64_t load_snapshot(Relay& relay, const std::string& path);

/// Restores the store: the snapshot at `path`, then the complete records of
/// its journal when the journal names that snapshot. Returns the number of
/// entries in the store; like load_snapshot for a snapshot that cannot be read.
uint64_t load_store(Relay& relay, const std::string& path);

/// The journal's path for the snapshot at `snapshot_path`.
std::string journal_path(const std::string& snapshot_path);
/// Writes `data` to `tmp`, flushes it, renames it over `path` and flushes the
/// directory; false (with errno set) on any failure, the old file then whole.
bool replace_file_durably(const std::string& path, const std::string& tmp, std::span<const uint8_t> data);

/// The temporary name a snapshot is written under: the extension replaced
/// by "tmp" (or added); a snapshot named *.tmp gets "*.tmp.tmp".
std::string snapshot_tmp_path(const std::string& path);

/// `relay`: runs the relay on `bind` with the settings of the environment.
void run_relay(const std::string& bind);

}  // namespace hyldrex::demo
