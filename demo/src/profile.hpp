// Profile storage: file names, the storage key, the identity and invite secrets.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/contacts.hpp>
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

/// The bytes of a profile file; nothing when it does not exist. A file that
/// exists but cannot be read throws Failure: it is never taken for absent,
/// since something new would then be written over it.
std::optional<Bytes> read_profile_file(const std::string& path);

/// Renames a profile file that exists but does not open to
/// "{path}.unreadable-{unix seconds}" and warns on standard error, so that
/// nothing new is written over it.
void set_aside(const std::string& path, std::string_view what);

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

/// Reads, changes and rewrites the contact book under the profile lock;
/// `change` returns whether it changed the book (only then is it written).
/// Returns what `change` returned.
bool update_contacts(const std::function<bool(Contacts&)>& change);

/// The profile's contact book; a missing file gives an empty book, one that
/// does not open is set aside with a warning and gives an empty book.
Contacts load_contacts();

/// Seals the book and replaces the contacts file; failures are ignored.
void save_contacts(const Contacts& book);

/// Throws Failure when `name` is too long for the contact book's file form.
void check_contact_name(std::string_view name);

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
