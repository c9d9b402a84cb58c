// Migration records, their relay location and sealing key, and their relay blobs.
#include <hyldrex/rotation.hpp>

#include <algorithm>

namespace hyldrex {
namespace {

/// HMAC-SHA-256 keyed with the pairwise root over `label` || `old_pub`.
Secret<32> mac(KeyView root, std::string_view label, const IdentityPublic& old_pub) {
    return hmac_sha256(root, concat({as_bytes(label), old_pub}));
}

}  // namespace

Bytes MigrationRecord::to_bytes() const {
    ByteWriter w{migration_record_size};
    w.put(old_pub);  // 0..31
    w.put(new_pub);  // 32..63
    w.put(sig_old);  // 64..127
    w.put(sig_new);  // 128..191
    return std::move(w).finish();
}

std::optional<MigrationRecord> MigrationRecord::from_bytes(std::span<const uint8_t> in) {
    if (in.size() != migration_record_size) return std::nullopt;
    ByteReader r{in};
    MigrationRecord m;
    r.copy(m.old_pub);
    r.copy(m.new_pub);
    r.copy(m.sig_old);
    r.copy(m.sig_new);
    return m;
}

MigrationMessage migrate_signed(const IdentityPublic& old_pub, const IdentityPublic& new_pub) {
    ByteWriter w{migration_message_size};
    w.put(as_bytes(migration_label));
    w.put(old_pub);
    w.put(new_pub);
    const Bytes b = std::move(w).finish();
    MigrationMessage m;
    std::copy(b.begin(), b.end(), m.begin());
    return m;
}

MigrationRecord create_migration(const Identity& old_id, const Identity& new_id) {
    MigrationRecord rec;
    rec.old_pub = old_id.public_key();
    rec.new_pub = new_id.public_key();
    const MigrationMessage m = migrate_signed(rec.old_pub, rec.new_pub);
    rec.sig_old = old_id.sign(m);
    rec.sig_new = new_id.sign(m);
    return rec;
}

std::optional<IdentityPublic> verify_migration(const MigrationRecord& record, const IdentityPublic& expected_old) {
    // A record about any key but the one pinned is never considered, whoever signed it.
    if (record.old_pub != expected_old) return std::nullopt;
    const MigrationMessage m = migrate_signed(record.old_pub, record.new_pub);
    // The old key consents to the hand-over, and the new key proves it is held.
    if (!verify(record.old_pub, m, record.sig_old)) return std::nullopt;
    if (!verify(record.new_pub, m, record.sig_new)) return std::nullopt;
    return record.new_pub;
}

std::array<uint8_t, 32> migration_token(KeyView root, const IdentityPublic& old_pub) {
    const Secret<32> t = mac(root, migrate_loc_label, old_pub);
    std::array<uint8_t, 32> out;
    std::copy(t.view().begin(), t.view().end(), out.begin());
    return out;
}

Secret<32> migration_seal_key(KeyView root, const IdentityPublic& old_pub) {
    return mac(root, migrate_key_label, old_pub);
}

Bytes seal_migration_blob(KeyView seal_key, std::span<const uint8_t> plaintext) {
    return seal_with_nonce(seal_key, migration_blob_ad, plaintext);
}

std::optional<Bytes> open_migration_blob(KeyView seal_key, std::span<const uint8_t> blob) {
    return open_with_nonce(seal_key, migration_blob_ad, blob);
}

}  // namespace hyldrex
