// The file-backed key store.
#include "profile/keystore.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>

#include "profile/durable_file.hpp"

namespace hyldrex::demo {
namespace {

/// A finding without a key.
KeyLoad no_key(KeyFileState state, int os_error = 0) { return {state, std::nullopt, os_error}; }

}  // namespace

KeyLoad DevFileKeyStore::storage_key() {
    // A key that another process stores between our finding none and storing
    // ours is read, never replaced; a few rounds settle any such race.
    for (int round = 0; round < 4; ++round) {
        // O_NOFOLLOW: a symbolic link is refused rather than followed to
        // whatever it names. O_NONBLOCK: a pipe in its place cannot stall the open.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            KeyLoad found = read_existing(fd);
            ::close(fd);
            return found;
        }
        const int e = errno;
        if (e == ELOOP) {
            struct stat st;
            if (::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return no_key(KeyFileState::Symlink);
        }
        if (e != ENOENT) return no_key(KeyFileState::Unreadable, e);
        KeyLoad made = create();
        if (made.state != KeyFileState::NotWritten || made.os_error != EEXIST) return made;
    }
    return no_key(KeyFileState::NotWritten, EEXIST);
}

KeyLoad DevFileKeyStore::read_existing(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return no_key(KeyFileState::Unreadable, errno);
    if (!S_ISREG(st.st_mode)) return no_key(KeyFileState::NotRegular);
    // One byte more than a key tells a longer file from a key; the rest is never read.
    std::array<uint8_t, key_size + 1> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            wipe(buf);
            return no_key(KeyFileState::Unreadable, e);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != key_size) {
        wipe(buf);
        return no_key(KeyFileState::WrongLength);
    }
    KeyLoad found{KeyFileState::Loaded, Secret<32>{std::span<const uint8_t, 32>{buf.data(), 32}}, 0};
    wipe(buf);
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0) {
            found.state = KeyFileState::Narrowed;
        } else {
            found.state = KeyFileState::Exposed;
            found.os_error = errno;
        }
    }
    return found;
}

KeyLoad DevFileKeyStore::create() {
    Secret<32> key;
    random_fill(key.mut());
    // Never over a key another process stored meanwhile: EEXIST sends the
    // caller back to read it.
    if (const std::error_code e = create_new_durably(path_, key.view())) return no_key(KeyFileState::NotWritten, e.value());
    return {KeyFileState::Created, std::move(key), 0};
}

}  // namespace hyldrex::demo
