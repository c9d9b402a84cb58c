// Whole-file reads, atomic private writes and the file-backed key store.
#include <hyldrex/keystore.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>

namespace hyldrex {

std::optional<Bytes> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool write_private(const std::string& path, std::span<const uint8_t> data) {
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
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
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
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

Secret<32> DevFileKeyStore::storage_key() {
    if (auto bytes = read_file(path_); bytes && bytes->size() == 32) {
        Secret<32> key{std::span<const uint8_t, 32>{bytes->data(), 32}};
        wipe(*bytes);
        return key;
    } else if (bytes) {
        wipe(*bytes);
    }
    Secret<32> key;
    random_fill(key.mut());
    write_private(path_, key.view());
    return key;
}

}  // namespace hyldrex
