// The client of the relay protocol: one fresh connection, one request and one
// reply per operation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>
#include <hyldrex/secret.hpp>

#include "base/failure.hpp"
#include "base/tcp.hpp"
#include "relay/relay_settings.hpp"

namespace hyldrex::demo {

/// The relay answered a request with a refusal. The message is today's line
/// ("relay rejected the deposit: BadPow"); `reason` the relay's reason text.
struct RelayRefused : Failure {
    RelayRefused(std::string_view what, std::string reason_text);
    std::string reason;
};

/// What a client needs to be served by a relay: its access key, if it is
/// gated, and the proof-of-work difficulty it asks for.
struct RelayAccess {
    AccessKey key;
    uint8_t difficulty = 0;
};
/// HYLDREX_RELAY_KEY and HYLDREX_RELAY_POW, read once (a bad value warns).
RelayAccess relay_access_from_env();

/// HYLDREX_RELAY when set and not empty.
std::optional<std::string> default_relay_addr();

/// How long a relay may take to answer once the request is sent.
constexpr std::chrono::seconds reply_limit{30};

/// The host of a relay address when it is a .onion name (the text before a
/// final ":digits", else the whole address); nothing for any other host.
std::optional<std::string> onion_host(const std::string& relay_addr);

/// A connection to the relay; refuses a .onion host (no Tor in this build)
/// without dialling. Dialling gives up after 30 s.
net::awaitable<tcp::socket> open_relay(const std::string& relay_addr);

/// Deposits `blob` under `token`; on success the relay holds it. The reply
/// is awaited for `reply_wait` once the request is sent.
net::awaitable<void> relay_deposit(const std::string& relay_addr, const AccessKey& access, uint8_t difficulty,
                                   const RelayToken& token, std::span<const uint8_t> blob,
                                   std::chrono::steady_clock::duration reply_wait = reply_limit);
/// The blobs under `token`, left on the relay.
net::awaitable<std::vector<Bytes>> relay_peek(const std::string& relay_addr, const AccessKey& access,
                                              uint8_t difficulty, const RelayToken& token);
/// The blobs under `token`, burned on the relay.
net::awaitable<std::vector<Bytes>> relay_pull(const std::string& relay_addr, const AccessKey& access,
                                              uint8_t difficulty, const RelayToken& token);
/// The request step shared by peek (frame type 15) and pull (11); the reply
/// is awaited for `reply_wait`.
net::awaitable<std::vector<Bytes>> relay_read(const std::string& relay_addr, uint8_t frame_type, const Request& req,
                                              std::chrono::steady_clock::duration reply_wait = reply_limit);

}  // namespace hyldrex::demo
