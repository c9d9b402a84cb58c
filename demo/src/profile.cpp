// Profile files in the working directory, sealed under one storage key per process.
#include "profile.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>
#include <hyldrex/keystore.hpp>

#include "failure.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view invites_label = "hyldrex/invites-at-rest/v1";

}  // namespace

std::string profile() {
    const char* v = std::getenv("HYLDREX_PROFILE");
    if (v == nullptr) return "default";
    std::string_view s{v};
    if (!is_utf8(as_bytes(s))) return "default";
    return std::string{s};
}

std::string data_file(std::string_view suffix) {
    return "hyldrex-" + profile() + "-" + std::string(suffix) + ".bin";
}

std::string history_file(std::string_view contact) {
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
        i += std::min(len, bytes.size() - i);
    }
    return "hyldrex-" + profile() + "-history-" + safe + ".bin";
}

KeyView storage_key() {
    static Secret<32> key = DevFileKeyStore{data_file("devkey")}.storage_key();
    return key.view();
}

void write_profile_file(const std::string& path, std::span<const uint8_t> data) { write_private(path, data); }

std::optional<Bytes> read_profile_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw Failure{"cannot read " + path + ": " + std::error_code{errno, std::system_category()}.message()};
    }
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

void set_aside(const std::string& path, std::string_view what) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    const std::string aside = path + ".unreadable-" + std::to_string(secs);
    if (::rename(path.c_str(), aside.c_str()) == 0)
        err("warning: " + std::string(what) + " " + path + " does not open with this profile's key; kept as " +
            aside + "\n");
    else
        throw Failure{"cannot set aside unreadable " + path + ": " +
                      std::error_code{errno, std::system_category()}.message()};
}

namespace {
// Locks held by this thread: an inner lock within an outer one is a no-op.
thread_local int profile_lock_depth = 0;
}  // namespace

ProfileLock::ProfileLock() {
    if (profile_lock_depth++ > 0) return;
    const std::string path = data_file("lock");
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        --profile_lock_depth;
        throw Failure{"cannot open the profile lock " + path + ": " +
                      std::error_code{errno, std::system_category()}.message()};
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd_);
        --profile_lock_depth;
        throw Failure{"cannot lock the profile: " + std::error_code{e, std::system_category()}.message()};
    }
}

ProfileLock::~ProfileLock() {
    --profile_lock_depth;
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

Contacts load_contacts() {
    const std::string path = data_file("contacts");
    auto blob = read_profile_file(path);
    if (!blob) return {};
    if (auto book = Contacts::from_encrypted(storage_key(), *blob)) return std::move(*book);
    set_aside(path, "contact book");
    return {};
}

void save_contacts(const Contacts& book) {
    write_profile_file(data_file("contacts"), book.to_encrypted(storage_key()));
}

bool update_contacts(const std::function<bool(Contacts&)>& change) {
    // Without a contact book, a change that leaves the empty book alone needs
    // no lock and touches no file (an offline command on a fresh profile).
    if (::access(data_file("contacts").c_str(), F_OK) != 0 && errno == ENOENT) {
        Contacts empty;
        if (!change(empty)) return false;
    }
    ProfileLock lock;
    Contacts book = load_contacts();
    const bool changed = change(book);
    if (changed) save_contacts(book);
    return changed;
}

void check_contact_name(std::string_view name) {
    if (name.size() > max_contact_name)
        throw Failure{"contact name too long: " + std::to_string(name.size()) + " bytes (the contact book holds at most " +
                      std::to_string(max_contact_name) + ")"};
}

Identity load_or_create_identity() {
    const std::string path = data_file("identity");
    if (auto blob = read_file(path)) {
        if (auto id = Identity::from_encrypted(storage_key(), *blob)) return std::move(*id);
    }
    Identity id = Identity::generate();
    save_identity(id);
    return id;
}

void save_identity(const Identity& id) { write_profile_file(data_file("identity"), id.to_encrypted(storage_key())); }

std::string fingerprint(std::span<const uint8_t, 32> key) {
    std::string out;
    for (int g = 0; g < 4; ++g) {
        if (g) out += ' ';
        out += hex(key.subspan(static_cast<std::size_t>(2 * g), 2));
    }
    return out;
}

std::string identity_fingerprint(const Identity& id) { return fingerprint(id.public_key()); }

std::vector<Bytes> load_invite_secrets() {
    std::vector<Bytes> out;
    auto blob = read_file(data_file("invites"));
    if (!blob) return out;
    auto plain = open(storage_key(), zero_nonce, as_bytes(invites_label), *blob);
    if (!plain) return out;
    ByteReader r{*plain};
    while (r.remaining() >= 4) {
        const uint32_t n = r.u32_be();
        if (r.remaining() < n) break;  // a truncated last record is dropped
        auto s = r.take(n);
        out.emplace_back(s.begin(), s.end());
    }
    wipe(*plain);
    return out;
}

void save_invite_secret(std::span<const uint8_t> secret) {
    std::vector<Bytes> all = load_invite_secrets();
    all.emplace_back(secret.begin(), secret.end());
    ByteWriter w;
    for (const auto& s : all) {
        w.put_u32_be(static_cast<uint32_t>(s.size()));
        w.put(s);
    }
    Bytes plain = std::move(w).finish();
    write_profile_file(data_file("invites"), seal(storage_key(), zero_nonce, as_bytes(invites_label), plain));
    wipe(plain);
    for (auto& s : all) wipe(s);
}

std::string hex(std::span<const uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

uint64_t now_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void print_whoami() {
    Identity id = load_or_create_identity();
    out("profile:         " + profile() + "\n");
    out("your identity:   " + identity_fingerprint(id) + "\n");
    out("full public key: " + hex(id.public_key()) + "\n");
}

}  // namespace hyldrex::demo
