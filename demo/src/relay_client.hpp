// The relay's settings from the environment, and the client of its protocol:
// one fresh connection, one request and one reply per operation.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/relay.hpp>
#include <hyldrex/secret.hpp>

#include "tcp.hpp"

namespace hyldrex::demo {

using AccessKey = std::optional<Secret<32>>;

/// The relay protocol's frame types as bytes.
constexpr uint8_t type_deposit = static_cast<uint8_t>(RelayFrame::Deposit);
constexpr uint8_t type_pull = static_cast<uint8_t>(RelayFrame::Pull);
constexpr uint8_t type_blobs = static_cast<uint8_t>(RelayFrame::Blobs);
constexpr uint8_t type_rejected = static_cast<uint8_t>(RelayFrame::Reject);
constexpr uint8_t type_stored = static_cast<uint8_t>(RelayFrame::Stored);
constexpr uint8_t type_peek = static_cast<uint8_t>(RelayFrame::Peek);

/// HYLDREX_RELAY_KEY: 64 hex digits (surrounding white space trimmed). A value
/// of another length prints a note on standard error and gives no key; one
/// with a pair that is not hex gives no key silently.
AccessKey access_key_from_env();
/// HYLDREX_RELAY_POW: a decimal 0..255, else 20.
uint8_t difficulty_from_env();
/// HYLDREX_RELAY_TTL: decimal seconds, else 14 days.
uint64_t ttl_from_env();
/// HYLDREX_RELAY_DATA, else "relay-store.bin".
std::string data_path();
/// HYLDREX_RELAY when set and not empty.
std::optional<std::string> default_relay_addr();

/// Unix seconds now (0 before the epoch), and the hour number.
uint64_t now_secs();
uint64_t current_epoch();
/// The first 4 bytes of a token as 8 lower-case hex digits.
std::string hex8(std::span<const uint8_t, 32> token);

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
