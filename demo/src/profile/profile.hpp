// Profile storage: file names, the storage key, the identity and invite secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/contacts.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::demo {

/// HYLDREX_PROFILE, or "default" when unset or not valid UTF-8.
std::string profile();

/// "hyldrex-{profile}-{suffix}.bin".
std::string data_file(std::string_view suffix);

/// "hyldrex-{profile}-history-{contact}.bin", every character of the contact
/// that is not an ASCII letter or digit replaced by one "_".
std::string history_file(std::string_view contact);

/// The profile's storage key, read or created once per process
/// (`load_storage_key` of the profile's key file).
KeyView storage_key();

/// The storage key kept in the key file `path`, created when there is none;
/// all under the profile lock. A file of the wrong length is set aside with a
/// warning and replaced; one that others may read is narrowed to mode 0600
/// with a warning. One that cannot be read (a symbolic link, not a regular
/// file, a permission or I/O error) throws Failure and nothing is written.
Secret<32> load_storage_key(const std::string& path);

/// Replaces a profile file atomically with mode 0600; failures are ignored.
void write_profile_file(const std::string& path, std::span<const uint8_t> data);

/// The bytes of a profile file; nothing when it does not exist. A file that
/// exists but cannot be read, or is not a regular file, throws Failure: it is
/// never taken for absent, since something new would then be written over it.
std::optional<Bytes> read_profile_file(const std::string& path);

/// Renames a profile file that exists but cannot be used to
/// "{path}.unreadable-{unix seconds}" (with "-2", "-3", ... when that name is
/// taken) and warns on standard error, so that nothing new is written over it.
/// Throws Failure when the rename fails.
void set_aside(const std::string& path, std::string_view what,
                      std::string_view why = "does not open with this profile's key");

/// The profile's advisory lock (flock on "hyldrex-{profile}-lock.bin"), held
/// for the life of the object. Every read-modify-write of a profile file, and
/// the creation of the key and identity, happen under it, so two processes of
/// one profile lose nothing. A lock taken inside another on the same thread
/// adds nothing; it is never held across a network wait.
class ProfileLock {
public:
    ProfileLock();
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

private:
    int fd_ = -1;
};

/// Reads the sealed profile file `path` and opens it with `open` (bytes to
/// std::optional<T>). Nothing when the file does not exist. A file that does
/// not open is read again under the profile lock, since another process may
/// just have replaced it, and if it still does not open it is set aside with a
/// warning (`what` names it); that gives nothing too.
template <typename T, typename Open>
std::optional<T> load_sealed(const std::string& path, std::string_view what, Open open) {
    auto blob = read_profile_file(path);
    if (!blob) return std::nullopt;
    if (std::optional<T> value = open(std::span<const uint8_t>{*blob})) return value;
    ProfileLock lock;
    blob = read_profile_file(path);
    if (!blob) return std::nullopt;
    if (std::optional<T> value = open(std::span<const uint8_t>{*blob})) return value;
    set_aside(path, what);
    return std::nullopt;
}

/// Reads, changes and rewrites the contact book under the profile lock;
/// `change` returns whether it changed the book (only then is it written).
/// Returns what `change` returned. A book that does not open is set aside with
/// a warning and the change is refused with Failure: a contact must not be
/// pinned as new, nor anything else decided, against a book that was lost.
bool update_contacts(const std::function<bool(Contacts&)>& change);

/// The profile's contact book; a missing file gives an empty book, one that
/// does not open is set aside with a warning and gives an empty book.
Contacts load_contacts();

/// Seals the book and replaces the contacts file; failures are ignored.
void save_contacts(const Contacts& book);

/// Throws Failure when `name` is too long for the contact book's file form.
void check_contact_name(std::string_view name);

/// The profile's identity, created and saved if none can be opened; an
/// identity file that does not open is set aside with a warning first. All
/// under the profile lock, so processes starting together share one identity.
Identity load_or_create_identity();

/// Seals `id` and writes it to the identity file (failures ignored).
void save_identity(const Identity& id);

/// Four space-separated groups of four lower-case hex digits: the first 8 bytes.
std::string fingerprint(std::span<const uint8_t, 32> key);
inline std::string key_fingerprint(std::span<const uint8_t, 32> key) { return fingerprint(key); }
std::string identity_fingerprint(const Identity& id);

/// Appends one secret to the sealed invite-secret file, under the profile lock.
void save_invite_secret(std::span<const uint8_t> secret);
/// The stored invite secrets, oldest first; empty when missing. A file that
/// does not open is set aside with a warning and gives none.
std::vector<Bytes> load_invite_secrets();

/// Two lower-case hex digits per byte.
std::string hex(std::span<const uint8_t> bytes);

/// Milliseconds since the Unix epoch, or 0 before it.
uint64_t now_ms();

/// The `whoami` command.
void print_whoami();

/// Replaces a pinned contact's key after an accepted identity rotation (the
/// verified flag and root stay) and saves the book; false if there is no such contact.
bool rotate_contact(const std::string& name, const IdentityPublic& new_key);

}  // namespace hyldrex::demo
