// The relay server: deposits, peeks and pulls over TCP, persisted by group commit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>

#include "relay/relay_journal.hpp"
#include "relay/store.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {

/// What the relay allows each connection.
struct RelayLimits {
    /// A connection that has not completed a valid request within this time of
    /// opening, or of its last valid request, is closed.
    std::chrono::steady_clock::duration idle = std::chrono::seconds{10};
    /// Connections served at once; one more is closed as soon as it is accepted.
    std::size_t max_connections = 1024;
    /// Connections served at once from one source address.
    std::size_t max_per_source = 64;
};

/// Serves requests on `acceptor` for ever: each is checked against `policy`
/// and applied to `store`, which is open; expired entries are dropped every
/// ten minutes, starting now.
net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, RelayPolicy policy, std::shared_ptr<RelayStore> store,
                                    RelayLimits limits = {});
/// The same over a journal store at `path`, opened first (its ttl is the policy's).
net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, RelayPolicy policy, std::string path,
                                    RelayLimits limits = {}, StoreLimits store_limits = {});

/// The relay's policy from HYLDREX_RELAY_POW, HYLDREX_RELAY_KEY and HYLDREX_RELAY_TTL
/// (freshness always the policy default, 300 s).
RelayPolicy policy_from_env();

/// Restores a relay store's files into `relay` (see load_journal_files):
/// the number of entries it then holds.
uint64_t load_store(Relay& relay, const std::string& path);

/// `relay`: runs the relay on `bind` with the settings of the environment.
void run_relay(const std::string& bind);

}  // namespace hyldrex::demo
