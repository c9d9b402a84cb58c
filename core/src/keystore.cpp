// Whole-file reads, atomic private writes and the file-backed key store.
#include <hyldrex/keystore.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>

namespace hyldrex {
namespace {

/// The directory that holds `path`.
std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// Flushes the directory of `path`, so that a rename or link into it survives
/// a crash. Some file systems cannot flush a directory; that is not an error.
void sync_dir(const std::string& path) {
    const int fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

/// Removes a temporary file and leaves errno as the failure that led here set it.
void discard(const std::string& tmp) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
}

/// A temporary file beside `path` holding `data`, mode 0600, flushed to disk:
/// its name, or nothing with errno set.
std::optional<std::string> write_temp(const std::string& path, std::span<const uint8_t> data) {
    // The temporary name sits beside the target so that rename() stays within
    // one file system; O_EXCL with mode 0600 means the bytes are never readable
    // by others, not even before the permissions could be changed.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        uint8_t r[8];
        random_fill(r);
        char suffix[17];
        for (int i = 0; i < 8; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", r[i]);
        tmp = path + ".tmp-" + suffix;
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return std::nullopt;
    }
    if (fd < 0) return std::nullopt;
    bool ok = ::fchmod(fd, 0600) == 0;  // in case the umask was stricter than needed, keep exactly 0600
    std::size_t done = 0;
    while (ok && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        const int e = errno;
        ::close(fd);
        errno = e;
        discard(tmp);
        return std::nullopt;
    }
    if (::close(fd) != 0) {
        discard(tmp);
        return std::nullopt;
    }
    return tmp;
}

/// A finding without a key.
KeyLoad no_key(KeyFileState state, int os_error = 0) { return {state, std::nullopt, os_error}; }

}  // namespace

std::optional<Bytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            errno = e;
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a hard link gives the same promise.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

bool write_private(const std::string& path, std::span<const uint8_t> data) {
    auto tmp = write_temp(path, data);
    if (!tmp) return false;
    if (::rename(tmp->c_str(), path.c_str()) != 0) {
        discard(*tmp);
        return false;
    }
    sync_dir(path);
    return true;
}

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
    auto tmp = write_temp(path_, key.view());
    if (!tmp) return no_key(KeyFileState::NotWritten, errno);
    if (!rename_no_replace(*tmp, path_)) {
        discard(*tmp);
        return no_key(KeyFileState::NotWritten, errno);
    }
    sync_dir(path_);
    return {KeyFileState::Created, std::move(key), 0};
}

}  // namespace hyldrex
