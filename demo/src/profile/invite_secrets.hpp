// The file of pending invite secrets, sealed at rest. Pure code: no I/O, so it
// can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>

namespace hyldrex::demo {

/// Associated data of the sealed invite-secret file.
constexpr std::string_view invite_secrets_at_rest_label = "hyldrex/invites-at-rest/v1";

/// The plaintext of the invite-secret file: each secret as its length (4
/// bytes, big-endian) and its bytes, oldest first.
Bytes invite_secrets_bytes(std::span<const Bytes> secrets);
/// The secrets of that plaintext, oldest first. A truncated last record (and
/// fewer than 4 bytes left over) is dropped: the records before it are kept.
std::vector<Bytes> parse_invite_secrets(std::span<const uint8_t> plain);

/// The invite-secret file as written: the plaintext sealed at rest.
Bytes seal_invite_secrets(KeyView storage_key, std::span<const Bytes> secrets);
/// The secrets of a sealed invite-secret file; nothing when it does not open.
std::optional<std::vector<Bytes>> open_invite_secrets(KeyView storage_key, std::span<const uint8_t> blob);

}  // namespace hyldrex::demo
