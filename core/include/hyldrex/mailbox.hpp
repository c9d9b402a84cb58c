// The passphrase mailbox: an hourly relay token and a sealing key from a passphrase.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::mailbox {

constexpr std::string_view queue_secret_label = "hyldrex/v1/queue-secret";
constexpr std::string_view token_label = "hyldrex/v1/loc";
constexpr std::string_view box_key_label = "hyldrex/v1/boxkey";
constexpr std::string_view blob_ad = "hyldrex/mailbox";

/// HMAC-SHA-256 keyed with the label over the passphrase's bytes as given.
Secret<32> queue_secret_from_passphrase(std::string_view passphrase);

/// The relay token of one hour: HMAC(queue secret, label || epoch as 8 bytes).
std::array<uint8_t, 32> token(KeyView queue_secret, uint64_t epoch);

/// HMAC(queue secret, label): the key messages are sealed with.
Secret<32> box_key(KeyView queue_secret);

/// 12 fresh random nonce bytes followed by the message sealed under the box key.
Bytes seal_message(KeyView box_key, std::span<const uint8_t> message);

/// The message of a mailbox blob; nothing when it is shorter than a nonce or does not open.
std::optional<Bytes> open_message(KeyView box_key, std::span<const uint8_t> blob);

}  // namespace hyldrex::mailbox
