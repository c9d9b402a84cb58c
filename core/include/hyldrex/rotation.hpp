// Identity rotation: the record by which one identity key hands over to another,
// signed by both, and where and how it is left for each contact on a relay.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex {

constexpr std::string_view migration_label = "hyldrex/v1/identity-migration";
constexpr std::string_view migrate_loc_label = "hyldrex/v1/migrate-loc";
constexpr std::string_view migrate_key_label = "hyldrex/v1/migrate-key";
/// Associated data of a migration record sealed for the relay.
constexpr std::string_view migration_blob_ad = "hyldrex/migration-blob";

/// old_pub, new_pub, sig_old, sig_new.
constexpr std::size_t migration_record_size = 2 * id_pub_size + 2 * sig_size;
static_assert(migration_record_size == 192);
/// The label, old_pub, new_pub: what both signatures cover.
constexpr std::size_t migration_message_size = 29 + 2 * id_pub_size;
static_assert(migration_message_size == migration_label.size() + 2 * id_pub_size);
/// Nonce, sealed record, tag.
constexpr std::size_t migration_blob_size = nonce_size + migration_record_size + tag_size;

using MigrationMessage = std::array<uint8_t, migration_message_size>;

/// A statement that `old_pub` is replaced by `new_pub`, signed by both keys.
struct MigrationRecord {
    IdentityPublic old_pub{};
    IdentityPublic new_pub{};
    Signature sig_old{};
    Signature sig_new{};

    /// The 192-byte form: the four fields in order, nothing else.
    Bytes to_bytes() const;
    /// The record of exactly 192 bytes; nothing for any other length. No signature is checked.
    static std::optional<MigrationRecord> from_bytes(std::span<const uint8_t> in);

    bool operator==(const MigrationRecord&) const = default;
};

/// The label followed by `old_pub` and `new_pub`.
MigrationMessage migrate_signed(const IdentityPublic& old_pub, const IdentityPublic& new_pub);

/// The record handing `old_id` over to `new_id`, signed by both.
MigrationRecord create_migration(const Identity& old_id, const Identity& new_id);

/// The new key of a record about `expected_old` that both keys signed; nothing
/// when the record is about another key or either signature fails.
std::optional<IdentityPublic> verify_migration(const MigrationRecord& record, const IdentityPublic& expected_old);

/// Where the record about `old_pub` is left for the contact sharing `root`:
/// HMAC-SHA-256 keyed with the root over migrate_loc_label || old_pub.
std::array<uint8_t, 32> migration_token(KeyView root, const IdentityPublic& old_pub);

/// The key that record is sealed with: HMAC-SHA-256 keyed with the root over
/// migrate_key_label || old_pub.
Secret<32> migration_seal_key(KeyView root, const IdentityPublic& old_pub);

/// 12 fresh random nonce bytes followed by `plaintext` sealed under `seal_key`
/// with migration_blob_ad.
Bytes seal_migration_blob(KeyView seal_key, std::span<const uint8_t> plaintext);

/// The plaintext of a migration blob; nothing when it is shorter than a nonce
/// or does not open under `seal_key`.
std::optional<Bytes> open_migration_blob(KeyView seal_key, std::span<const uint8_t> blob);

}  // namespace hyldrex
