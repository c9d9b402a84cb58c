// Identity rotation through a relay: `rotate` announces a new identity to every
// contact sharing a pairwise root, `rotate-check` applies contacts' announcements.
#include "clients/rotate_client.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>

#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/rotation.hpp>

#include "base/failure.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"

namespace hyldrex::demo {
namespace {

/// The pending-rotation file's plaintext; the new identity is kept in the form
/// of an identity file, so its seed is never out of a sealed blob.
constexpr std::size_t pending_plain_size = id_pub_size + identity_at_rest_size;

/// A contact that shares a pairwise root with this profile.
struct Linked {
    std::string name;
    IdentityPublic pinned{};
    Secret<32> root;
};

/// The contacts with a pairwise root, in the book's order (ascending names).
std::vector<Linked> contacts_with_root(Profile& profile) {
    const Contacts book = load_contacts(profile);
    std::vector<Linked> out;
    for (const ContactView& c : book.entries()) {
        auto root = book.root(std::string{c.name});
        if (!root) continue;
        out.push_back(Linked{std::string{c.name}, c.pubkey, Secret<32>{*root}});
        wipe(*root);
    }
    return out;
}

/// Moves a pending-rotation file out of the way, keeping it, with a warning.
void keep_aside(const std::string& path, std::string_view why) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string aside = path + ".stale-" + std::to_string(secs);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        throw Failure{"cannot set aside " + display_safe(path) + " (" + std::string(why) + ")"};
    err("warning: pending identity rotation " + display_safe(path) + " " + std::string(why) + "; kept as " +
        display_safe(aside) + "\n");
}

/// The new identity of a rotation away from `current` that was begun and not
/// completed; nothing if there is none. Call under the profile lock.
std::optional<Identity> load_pending(Profile& profile, const Identity& current) {
    const std::string path = pending_rotation_file(profile);
    auto blob = read_profile_file(path);
    if (!blob) return std::nullopt;
    auto plain = open_at_rest(profile.storage_key(), pending_rotation_label, *blob);
    if (!plain || plain->size() != pending_plain_size) {
        if (plain) wipe(*plain);
        set_aside(path, "pending identity rotation");
        return std::nullopt;
    }
    ByteReader r{*plain};
    IdentityPublic old_pub;
    r.copy(old_pub);
    std::optional<Identity> next = Identity::from_encrypted(profile.storage_key(), r.rest());
    wipe(*plain);
    if (!next) {
        set_aside(path, "pending identity rotation");
        return std::nullopt;
    }
    if (old_pub == current.public_key()) return next;
    if (next->public_key() == current.public_key()) {
        // Left over from a rotation that completed: its identity is the profile's now.
        std::remove(path.c_str());
        return std::nullopt;
    }
    // Begun from an identity the profile no longer has; contacts may have been
    // told of its new key, so it is not written over.
    keep_aside(path, "was begun from another identity");
    return std::nullopt;
}

/// Keeps `next` as the pending successor of `old_pub`. Call under the profile lock.
void save_pending(Profile& profile, const IdentityPublic& old_pub, const Identity& next) {
    Bytes plain = concat({old_pub, next.to_encrypted(profile.storage_key())});
    const Bytes sealed = seal_at_rest(profile.storage_key(), pending_rotation_label, plain);
    wipe(plain);
    // Without this file a failed rotation run again would announce a second,
    // different key: no deposit is made unless it is on disk.
    if (const std::error_code e = write_profile_file(pending_rotation_file(profile), sealed))
        throw Failure{"cannot save the pending identity rotation " + display_safe(pending_rotation_file(profile)) + ": " +
                      e.message()};
}

/// Makes `next` the profile's identity and drops the pending rotation.
void complete_rotation(Profile& profile, const Identity& next) {
    ProfileLock lock{profile};
    save_identity(profile, next);
    // The pending file is the only other copy of the new identity, which
    // contacts have been told of: it goes only once the identity file holds it.
    const auto blob = read_profile_file(profile.data_file("identity"));
    const auto saved = blob ? Identity::from_encrypted(profile.storage_key(), *blob) : std::nullopt;
    if (!saved || saved->public_key() != next.public_key())
        throw Failure{"cannot save the new identity; it stays pending, run 'rotate' again"};
    std::remove(pending_rotation_file(profile).c_str());  // a leftover is recognised and dropped by the next rotation
}

/// The new key named by the first blob that opens to a record both keys signed
/// about `pinned`; later blobs are not looked at.
std::optional<IdentityPublic> first_migration(const std::vector<Bytes>& blobs, KeyView seal_key,
                                              const IdentityPublic& pinned) {
    for (const Bytes& blob : blobs) {
        auto plain = open_migration_blob(seal_key, blob);
        if (!plain) continue;
        const auto record = MigrationRecord::from_bytes(*plain);
        if (!record) continue;
        if (auto new_key = verify_migration(*record, pinned)) return new_key;
    }
    return std::nullopt;
}

}  // namespace

std::string pending_rotation_file(const Profile& profile) { return profile.data_file("rotation"); }

net::awaitable<Rotated> rotate_async(Profile& profile, std::string relay_addr) {
    // The new identity is taken from an unfinished rotation of this identity,
    // or made and kept on disk, before anything is announced: every record ever
    // left about the old key names the same new one.
    IdentityPublic old_pub;
    std::optional<Identity> next;
    Bytes record;
    {
        ProfileLock lock{profile};
        const Identity old_id = load_or_create_identity(profile);
        old_pub = old_id.public_key();
        next = load_pending(profile, old_id);
        if (!next) {
            next = Identity::generate();
            save_pending(profile, old_pub, *next);
        }
        record = create_migration(old_id, *next).to_bytes();
    }
    const IdentityPublic new_pub = next->public_key();

    const std::vector<Linked> linked = contacts_with_root(profile);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    for (const Linked& c : linked) {
        const RelayToken token = migration_token(c.root.view(), old_pub);
        Bytes blob;
        {
            const Secret<32> key = migration_seal_key(c.root.view(), old_pub);
            blob = seal_migration_blob(key.view(), record);
        }
        co_await relay_deposit(relay_addr, access, difficulty, token, blob);
    }

    complete_rotation(profile, *next);
    co_return Rotated{key_fingerprint(new_pub), linked.size()};
}

net::awaitable<std::vector<RePinned>> rotate_check_async(Profile& profile, std::string relay_addr) {
    const std::vector<Linked> linked = contacts_with_root(profile);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();

    // Every contact is looked up before any is re-pinned, so a relay error
    // leaves the whole book as it was.
    std::vector<std::pair<std::string, IdentityPublic>> found;
    for (const Linked& c : linked) {
        const RelayToken token = migration_token(c.root.view(), c.pinned);
        const Secret<32> key = migration_seal_key(c.root.view(), c.pinned);
        const std::vector<Bytes> blobs = co_await relay_peek(relay_addr, access, difficulty, token);
        if (auto new_key = first_migration(blobs, key.view(), c.pinned)) found.emplace_back(c.name, *new_key);
    }

    std::vector<RePinned> applied;
    for (const auto& [name, new_key] : found)
        if (rotate_contact(profile, name, new_key)) applied.push_back(RePinned{name, key_fingerprint(new_key)});
    co_return applied;
}

}  // namespace hyldrex::demo
