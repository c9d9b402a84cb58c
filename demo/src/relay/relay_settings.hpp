// The relay's settings from the environment, read by the relay and its
// clients. Defaults are the core's RelayPolicy defaults.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <hyldrex/relay.hpp>
#include <hyldrex/secret.hpp>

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
/// of another length, or with a pair that is not hex, prints a note on
/// standard error and gives no key.
AccessKey access_key_from_env();
/// The decimal number in environment variable `name`, from `lowest` to
/// `highest`; `fallback` when it is unset or empty. Any other value (not a
/// number, out of range) also gives `fallback`, with a warning on standard
/// error naming the variable and saying it must be `what`.
template <typename T>
T number_from_env(const char* name, T fallback, T lowest, T highest, std::string_view what);
/// HYLDREX_RELAY_POW: a decimal 0..255, else the default difficulty (20).
uint8_t difficulty_from_env();
/// HYLDREX_RELAY_TTL: decimal seconds, else the default TTL (14 days).
uint64_t ttl_from_env();
/// HYLDREX_RELAY_DATA, else "relay-store.bin".
std::string data_path();

/// Unix seconds now (0 before the epoch), and the hour number.
uint64_t now_secs();
uint64_t current_epoch();
/// The first 4 bytes of a token as 8 lower-case hex digits.
std::string hex8(std::span<const uint8_t, 32> token);

}  // namespace hyldrex::demo
