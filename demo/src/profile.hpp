// Profile storage: file names, the storage key, the identity and invite secrets.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/identity.hpp>

namespace hyldrex::demo {

/// HYLDREX_PROFILE, or "default" when unset or not valid UTF-8.
std::string profile();

/// "hyldrex-{profile}-{suffix}.bin".
std::string data_file(std::string_view suffix);

/// "hyldrex-{profile}-history-{contact}.bin", every character of the contact
/// that is not an ASCII letter or digit replaced by one "_".
std::string history_file(std::string_view contact);

/// The profile's storage key, read or created once per process.
KeyView storage_key();

/// Replaces a profile file atomically with mode 0600; failures are ignored.
void write_profile_file(const std::string& path, std::span<const uint8_t> data);

/// The profile's identity, created and saved if none can be opened.
Identity load_or_create_identity();

/// Seals `id` and writes it to the identity file (failures ignored).
void save_identity(const Identity& id);

/// Four space-separated groups of four lower-case hex digits: the first 8 bytes.
std::string fingerprint(std::span<const uint8_t, 32> key);
inline std::string key_fingerprint(std::span<const uint8_t, 32> key) { return fingerprint(key); }
std::string identity_fingerprint(const Identity& id);

/// Appends one secret to the sealed invite-secret file.
void save_invite_secret(std::span<const uint8_t> secret);
/// The stored invite secrets, oldest first; empty when missing or unopenable.
std::vector<Bytes> load_invite_secrets();

/// Two lower-case hex digits per byte.
std::string hex(std::span<const uint8_t> bytes);

/// Milliseconds since the Unix epoch, or 0 before it.
uint64_t now_ms();

/// The `whoami` command.
void print_whoami();

}  // namespace hyldrex::demo
