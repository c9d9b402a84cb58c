// Profile storage: the Profile object, its file names, storage key and lock, the identity and invite secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/contacts.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::demo {

class SharedHistory;

/// HYLDREX_PROFILE, or "default" when unset or not valid UTF-8.
std::string profile();

/// One person's local state: the files of one profile name in one folder, the
/// storage key that seals them, the profile's lock, and the conversation logs
/// its sessions share. Opened once per command and passed to what needs it;
/// two Profile objects share nothing, not even when they name one profile
/// (then their locks keep them apart as two processes would be kept apart).
class Profile {
public:
    /// The profile HYLDREX_PROFILE names, in the working directory.
    static std::unique_ptr<Profile> open();
    /// The profile `name` in `folder` (empty: the working directory, whose
    /// files are then named relative to it, as "hyldrex-{name}-{suffix}.bin").
    explicit Profile(std::string name, std::string folder = {});
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    const std::string& name() const { return name_; }

    /// "hyldrex-{name}-{suffix}.bin" in the profile's folder.
    std::string data_file(std::string_view suffix) const;

    /// "hyldrex-{name}-downloads" in the profile's folder: where the browser
    /// interface keeps the files it received.
    std::string downloads_folder() const;

    /// "hyldrex-{name}-history-{contact}.bin" in the profile's folder, every
    /// character of the contact that is not an ASCII letter or digit replaced
    /// by one "_".
    std::string history_file(std::string_view contact) const;

    /// The storage key, read from (or created in) the key file on first use
    /// and kept by this object (`load_storage_key`).
    KeyView storage_key();

    /// The one SharedHistory of this profile for `contact`'s log, loaded on
    /// first use; every session of the profile with that contact records into
    /// it. It lives while some session holds it.
    std::shared_ptr<SharedHistory> history(std::string_view contact);

private:
    friend class ProfileLock;
    std::string name_;
    std::string folder_;

    std::mutex key_mu_;
    std::optional<Secret<32>> key_;

    // The lock: the mutex keeps the threads of this process apart, the flock
    // on the lock file other processes (and other Profile objects).
    std::recursive_mutex lock_mu_;
    int lock_depth_ = 0;
    int lock_fd_ = -1;

    std::mutex histories_mu_;
    std::map<std::string, std::weak_ptr<SharedHistory>> histories_;
};

/// The storage key kept in the key file `path`, created when there is none;
/// all under the profile lock. A file of the wrong length is set aside with a
/// warning and replaced; one that others may read is narrowed to mode 0600
/// with a warning. One that cannot be read (a symbolic link, not a regular
/// file, a permission or I/O error) throws Failure and nothing is written.
Secret<32> load_storage_key(Profile& profile, const std::string& path);

/// Replaces a profile file durably with mode 0600 (replace_durably): the
/// error, or none. Callers that keep going without the file ignore it.
std::error_code write_profile_file(const std::string& path, std::span<const uint8_t> data);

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

/// The profile's advisory lock (flock on "hyldrex-{name}-lock.bin"), held
/// for the life of the object. Every read-modify-write of a profile file, and
/// the creation of the key and identity, happen under it, so two processes of
/// one profile lose nothing. A lock taken inside another on the same thread
/// adds nothing; it is never held across a network wait.
class ProfileLock {
public:
    explicit ProfileLock(Profile& profile);
    ~ProfileLock();
    ProfileLock(const ProfileLock&) = delete;
    ProfileLock& operator=(const ProfileLock&) = delete;

private:
    Profile& profile_;
};

/// Reads the sealed profile file `path` and opens it with `open` (bytes to
/// std::optional<T>). Nothing when the file does not exist. A file that does
/// not open is read again under the profile lock, since another process may
/// just have replaced it, and if it still does not open it is set aside with a
/// warning (`what` names it); that gives nothing too.
template <typename T, typename Open>
std::optional<T> load_sealed(Profile& profile, const std::string& path, std::string_view what, Open open) {
    auto blob = read_profile_file(path);
    if (!blob) return std::nullopt;
    if (std::optional<T> value = open(std::span<const uint8_t>{*blob})) return value;
    ProfileLock lock{profile};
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
bool update_contacts(Profile& profile, const std::function<bool(Contacts&)>& change);

/// The profile's contact book; a missing file gives an empty book, one that
/// does not open is set aside with a warning and gives an empty book.
Contacts load_contacts(Profile& profile);

/// Seals the book and replaces the contacts file; failures are ignored.
void save_contacts(Profile& profile, const Contacts& book);

/// Throws Failure when `name` is too long for the contact book's file form.
void check_contact_name(std::string_view name);

/// The profile's identity, created and saved if none can be opened; an
/// identity file that does not open is set aside with a warning first. All
/// under the profile lock, so processes starting together share one identity.
Identity load_or_create_identity(Profile& profile);

/// Seals `id` and writes it to the identity file (failures ignored).
void save_identity(Profile& profile, const Identity& id);

/// Four space-separated groups of four lower-case hex digits: the first 8 bytes.
std::string fingerprint(std::span<const uint8_t, 32> key);
inline std::string key_fingerprint(std::span<const uint8_t, 32> key) { return fingerprint(key); }
std::string identity_fingerprint(const Identity& id);

/// Appends one secret to the sealed invite-secret file, under the profile lock.
void save_invite_secret(Profile& profile, std::span<const uint8_t> secret);
/// The stored invite secrets, oldest first; empty when missing. A file that
/// does not open is set aside with a warning and gives none.
std::vector<Bytes> load_invite_secrets(Profile& profile);

/// Two lower-case hex digits per byte.
std::string hex(std::span<const uint8_t> bytes);

/// Milliseconds since the Unix epoch, or 0 before it.
uint64_t now_ms();

/// The `whoami` command.
void print_whoami(Profile& profile);

/// Replaces a pinned contact's key after an accepted identity rotation (the
/// verified flag and root stay) and saves the book; false if there is no such contact.
bool rotate_contact(Profile& profile, const std::string& name, const IdentityPublic& new_key);

}  // namespace hyldrex::demo
