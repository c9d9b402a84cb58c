// Profile files, sealed under the profile's storage key, and the Profile object that holds them.
#include "profile/profile.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>
#include "profile/keystore.hpp"

#include "base/failure.hpp"
#include "profile/durable_file.hpp"
#include "profile/history.hpp"
#include "profile/invite_secrets.hpp"

namespace hyldrex::demo {

// Unset gives "default", and so does a value that is not valid UTF-8; any other value is used as
// it stands or refused, so "alice" names files such as "hyldrex-alice-contacts.bin", while "a/b"
// and "a..b" both throw.
std::string profile() {
    const char* v = std::getenv("HYLDREX_PROFILE");
    if (v == nullptr) return "default";
    std::string_view s{v};
    if (!is_utf8(as_bytes(s))) return "default";
    // The name becomes part of every profile file's name: one that could lead
    // out of the working directory is refused before any file is touched.
    if (s.find('/') != std::string_view::npos || s.find("..") != std::string_view::npos)
        throw Failure{"HYLDREX_PROFILE must be a plain name, without '/' or '..'"};
    return std::string{s};
}

// The profile is made in the working directory, since no folder is passed.
std::unique_ptr<Profile> Profile::open() { return std::make_unique<Profile>(profile()); }

Profile::Profile(std::string name, std::string folder) : name_(std::move(name)), folder_(std::move(folder)) {}

// The descriptor is open only while a ProfileLock is held; this releases the flock if the object
// goes first.
Profile::~Profile() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// For name "alice", suffix "lock" and folder "/tmp/x" this gives "/tmp/x/hyldrex-alice-lock.bin";
// with no folder, just "hyldrex-alice-lock.bin".
std::string Profile::data_file(std::string_view suffix) const {
    const std::string file = "hyldrex-" + name_ + "-" + std::string(suffix) + ".bin";
    return folder_.empty() ? file : folder_ + "/" + file;
}

std::string Profile::downloads_folder() const {
    const std::string dir = "hyldrex-" + name_ + "-downloads";
    return folder_.empty() ? dir : folder_ + "/" + dir;
}

// Walks the contact's bytes, keeping ASCII letters and digits and putting one "_" for each other
// character, whose length comes from its UTF-8 lead byte; "Zoë" becomes "Zo_".
std::string Profile::history_file(std::string_view contact) const {
    std::string safe;
    const auto bytes = as_bytes(contact);
    for (std::size_t i = 0; i < bytes.size();) {
        uint8_t c = bytes[i];
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            safe += static_cast<char>(c);
            ++i;
            continue;
        }
        safe += '_';
        // One underscore for a whole multi-byte character.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        // The clamp keeps a multi-byte sequence cut short at the end of the name from stepping
        // past it; a stray continuation byte counts as one character.
        i += std::min(len, bytes.size() - i);
    }
    return data_file("history-" + safe);
}

KeyView Profile::storage_key() {
    // The key's mutex is not held while the key is loaded: loading takes the
    // profile lock, and a thread holding the profile lock may be waiting here.
    {
        std::lock_guard lock{key_mu_};
        if (key_) return key_->view();
    }
    // Two threads may both get here; both read the same key file under the profile lock, and the
    // first to store its copy wins, the other's copy being discarded.
    Secret<32> key = load_storage_key(*this, data_file("devkey"));
    std::lock_guard lock{key_mu_};
    if (!key_) key_.emplace(std::move(key));
    // The view points into this object's stored key, which this method sets only once.
    return key_->view();
}

std::shared_ptr<SharedHistory> Profile::history(std::string_view contact) {
    const std::string path = history_file(contact);
    std::lock_guard lock{histories_mu_};
    // An entry whose history has been released is reloaded from its file, so sessions that are
    // open at once share one object and later ones see what was saved.
    if (auto h = histories_[path].lock()) return h;
    auto h = std::make_shared<SharedHistory>(History::load(*this, path));
    histories_[path] = h;
    return h;
}

Secret<32> load_storage_key(Profile& profile, const std::string& path) {
    // Reading again inside the lock: of two processes starting on a fresh
    // profile, the second finds the key the first stored.
    ProfileLock lock{profile};
    DevFileKeyStore store{path};
    KeyLoad found = store.storage_key();
    // Setting the odd-length file aside frees its name, so the second call finds none and stores a
    // fresh key (Created), unless another error turns up.
    if (found.state == KeyFileState::WrongLength) {
        set_aside(path, "key file", "does not hold a 32-byte key");
        found = store.storage_key();
    }
    const std::string cannot_read = "cannot read the key file " + path + ": ";
    const auto cause = [&] { return std::error_code{found.os_error, std::system_category()}.message(); };
    switch (found.state) {
    case KeyFileState::Loaded:
    case KeyFileState::Created:
        break;
    case KeyFileState::Narrowed:
        err("warning: the key file " + path + " was open to other users; its mode is now 0600\n");
        break;
    case KeyFileState::Exposed:
        err("warning: the key file " + path + " is open to other users and could not be narrowed to mode 0600: " +
            cause() + "\n");
        break;
    case KeyFileState::NotWritten:
        throw Failure{"cannot write the key file " + path + ": " + cause()};
    case KeyFileState::WrongLength:
        throw Failure{cannot_read + "it does not hold a 32-byte key"};
    case KeyFileState::Symlink:
        throw Failure{cannot_read + "it is a symbolic link"};
    case KeyFileState::NotRegular:
        throw Failure{cannot_read + "it is not a regular file"};
    case KeyFileState::Unreadable:
        throw Failure{cannot_read + cause()};
    }
    // Each state that does not throw above carries a key, so this is reached only if the store
    // breaks that rule.
    if (!found.key) fatal("key store gave no key");
    return std::move(*found.key);
}

std::error_code write_profile_file(const std::string& path, std::span<const uint8_t> data) {
    return replace_durably(path, data);
}

std::optional<Bytes> read_profile_file(const std::string& path) {
    // O_NONBLOCK: a pipe in the file's place cannot stall the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // Only a missing file counts as absent; any other open error throws.
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Failure{"cannot read " + path + ": " + std::error_code{errno, std::system_category()}.message()};
    }
    // A device (a link to /dev/zero, say) would be read without end.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw Failure{"cannot read " + path + ": it is not a regular file"};
    }
    // The whole file is read in 64 KiB chunks; an interrupted read is retried, and on a read error
    // the bytes gathered so far are wiped before throwing.
    Bytes data;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            wipe(data);
            throw Failure{"cannot read " + path + ": " + std::error_code{e, std::system_category()}.message()};
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    ::close(fd);
    return data;
}

void set_aside(const std::string& path, std::string_view what, std::string_view why) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // The name carries the current Unix seconds; a failure with errno EEXIST tries "-2", "-3" and
    // so on, and any other failure, or passing "-1000", throws.
    const std::string base = path + ".unreadable-" + std::to_string(secs);
    // A file set aside earlier in the same second is never overwritten.
    std::string aside = base;
    for (int n = 2; !rename_no_replace(path, aside); ++n) {
        if (errno != EEXIST || n > 1000)
            throw Failure{"cannot set aside unusable " + path + ": " +
                          std::error_code{errno, std::system_category()}.message()};
        aside = base + "-" + std::to_string(n);
    }
    err("warning: " + std::string(what) + " " + path + " " + std::string(why) + "; kept as " + aside + "\n");
}

ProfileLock::ProfileLock(Profile& profile) : profile_(profile) {
    // The per-process mutex is taken first; a nested lock on the same thread only raises the depth
    // and keeps the mutex locked once more, which the destructor releases.
    profile_.lock_mu_.lock();
    if (profile_.lock_depth_++ > 0) return;
    // A throwing constructor runs no destructor, so this undoes the depth, descriptor and mutex
    // itself before throwing.
    const auto give_up = [&](const std::string& why) {
        if (profile_.lock_fd_ >= 0) ::close(profile_.lock_fd_);
        profile_.lock_fd_ = -1;
        --profile_.lock_depth_;
        profile_.lock_mu_.unlock();
        throw Failure{why};
    };
    const std::string path = profile_.data_file("lock");
    // O_NOFOLLOW makes a symbolic link in the lock file's place fail the open instead of locking
    // what it names.
    profile_.lock_fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (profile_.lock_fd_ < 0)
        give_up("cannot open the profile lock " + path + ": " + std::error_code{errno, std::system_category()}.message());
    while (::flock(profile_.lock_fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        give_up("cannot lock the profile: " + std::error_code{errno, std::system_category()}.message());
    }
}

ProfileLock::~ProfileLock() {
    // Only the outermost lock closes the descriptor; inner ones just release their count of the
    // mutex.
    if (--profile_.lock_depth_ == 0) {
        ::close(profile_.lock_fd_);  // closing the descriptor releases the lock
        profile_.lock_fd_ = -1;
    }
    profile_.lock_mu_.unlock();
}

Contacts load_contacts(Profile& profile) {
    // A missing book and one that was set aside both give an empty book here.
    auto book = load_sealed<Contacts>(profile, profile.data_file("contacts"), "contact book", [&](std::span<const uint8_t> blob) {
        return Contacts::from_encrypted(profile.storage_key(), blob);
    });
    return book ? std::move(*book) : Contacts{};
}

void save_contacts(Profile& profile, const Contacts& book) {
    write_profile_file(profile.data_file("contacts"), book.to_encrypted(profile.storage_key()));
}

// Both a missing file and an unopenable one behave like an empty book, but only a missing one lets
// a change go through.
bool update_contacts(Profile& profile, const std::function<bool(Contacts&)>& change) {
    // Without a contact book, a change that leaves the empty book alone needs
    // no lock and touches no file (an offline command on a fresh profile).
    if (::access(profile.data_file("contacts").c_str(), F_OK) != 0 && errno == ENOENT) {
        Contacts empty;
        if (!change(empty)) return false;
    }
    ProfileLock lock{profile};
    const std::string path = profile.data_file("contacts");
    Contacts book;
    if (auto blob = read_profile_file(path)) {
        auto opened = Contacts::from_encrypted(profile.storage_key(), *blob);
        if (!opened) {
            // Against an empty book every peer would look new, an impostor
            // included; the next command starts a new book knowingly.
            set_aside(path, "contact book");
            throw Failure{"the contact book does not open, so nothing was pinned or changed; "
                          "the next command starts a new book"};
        }
        book = std::move(*opened);
    }
    // The book is written only when `change` reports a change; write errors are not checked.
    const bool changed = change(book);
    if (changed) save_contacts(profile, book);
    return changed;
}

void check_contact_name(std::string_view name) {
    // The limit is in bytes, not characters.
    if (name.size() > max_contact_name)
        throw Failure{"contact name too long: " + std::to_string(name.size()) + " bytes (the contact book holds at most " +
                      std::to_string(max_contact_name) + ")"};
}

Identity load_or_create_identity(Profile& profile) {
    // Reading and creating under one lock: of two processes starting on a
    // fresh profile, the second finds the identity the first saved.
    ProfileLock lock{profile};
    auto found = load_sealed<Identity>(profile, profile.data_file("identity"), "identity", [&](std::span<const uint8_t> blob) {
        return Identity::from_encrypted(profile.storage_key(), blob);
    });
    // A file that is missing or was set aside leads to a new identity, generated and saved while
    // the lock is still held.
    if (found) return std::move(*found);
    Identity id = Identity::generate();
    save_identity(profile, id);
    return id;
}

void save_identity(Profile& profile, const Identity& id) {
    write_profile_file(profile.data_file("identity"), id.to_encrypted(profile.storage_key()));
}

// Hex of the first 8 bytes in groups of two bytes: bytes 12 34 56 78 9a bc de f0 give "1234 5678
// 9abc def0".
std::string fingerprint(std::span<const uint8_t, 32> key) {
    std::string out;
    for (int g = 0; g < 4; ++g) {
        if (g) out += ' ';
        out += hex(key.subspan(static_cast<std::size_t>(2 * g), 2));
    }
    return out;
}

std::string identity_fingerprint(const Identity& id) { return fingerprint(id.public_key()); }

std::vector<Bytes> load_invite_secrets(Profile& profile) {
    auto secrets = load_sealed<std::vector<Bytes>>(
        profile, profile.data_file("invites"), "invite secrets",
        [&](std::span<const uint8_t> blob) { return open_invite_secrets(profile.storage_key(), blob); });
    return secrets ? std::move(*secrets) : std::vector<Bytes>{};
}

// Read, append and write all happen under the lock, so appends from two processes keep both
// secrets; the nested lock taken inside load_invite_secrets adds nothing.
void save_invite_secret(Profile& profile, std::span<const uint8_t> secret) {
    ProfileLock lock{profile};
    std::vector<Bytes> all = load_invite_secrets(profile);
    all.emplace_back(secret.begin(), secret.end());
    write_profile_file(profile.data_file("invites"), seal_invite_secrets(profile.storage_key(), all));
    // The plaintext copies are wiped before the vector frees them.
    for (auto& s : all) wipe(s);
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // High nibble first: byte 0xa7 gives "a7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

uint64_t now_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 instead of wrapping
    // around as unsigned.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void print_whoami(Profile& profile) {
    // This may create and save an identity on a fresh profile.
    Identity id = load_or_create_identity(profile);
    out("profile:         " + profile.name() + "\n");
    out("your identity:   " + identity_fingerprint(id) + "\n");
    out("full public key: " + hex(id.public_key()) + "\n");
}

bool rotate_contact(Profile& profile, const std::string& name, const IdentityPublic& new_key) {
    // The book is rewritten only when rotate_identity reports a change.
    return update_contacts(profile, [&](Contacts& book) { return book.rotate_identity(name, new_key); });
}

}  // namespace hyldrex::demo
