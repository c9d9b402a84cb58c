#include "profile/durable_file.hpp"

#include <array>
#include <cstdio>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <hyldrex/crypto.hpp>

namespace hyldrex::demo {

namespace {

std::error_code from_errno(int e) { return {e, std::generic_category()}; }

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// "{path}.tmp-" and 16 random hex digits.
std::string temp_name(const std::string& path) {
    std::array<uint8_t, 8> r{};
    random_fill(r);
    static constexpr char digits[] = "0123456789abcdef";
    std::string name = path + ".tmp-";
    for (uint8_t b : r) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

}  // namespace

DurableFile::DurableFile(DurableFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

DurableFile& DurableFile::operator=(DurableFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

DurableFile::~DurableFile() {
    if (fd_ >= 0) ::close(fd_);
}

int DurableFile::release() { return std::exchange(fd_, -1); }

std::error_code write_all(int fd, std::span<const uint8_t> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code sync_parent_dir(const std::string& path) {
    const int fd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return from_errno(errno);
    const int rc = ::fsync(fd);
    const int e = errno;
    ::close(fd);
    if (rc != 0 && e != EINVAL) return from_errno(e);
    return {};
}

namespace {

/// A temporary file beside `path` filled by `fill`, mode 0600, flushed to disk:
/// its name and the open file, or the error (and nothing left behind).
struct Temp {
    std::string name;
    DurableFile file;
    std::error_code error;
};

Temp write_temp(const std::string& path, const std::function<std::error_code(int fd)>& fill) {
    // The temporary name sits beside the target so that rename() stays within
    // one file system. It is random and opened exclusively without following
    // links, so nothing another user prepared in a shared folder is written
    // through; mode 0600 from the start keeps the bytes private throughout.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = temp_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return {{}, {}, from_errno(errno)};
    }
    if (fd < 0) return {{}, {}, from_errno(EEXIST)};
    DurableFile file = DurableFile{fd};
    std::error_code error;
    if (::fchmod(fd, 0600) != 0) error = from_errno(errno);  // a stricter umask gave less
    if (!error) error = fill(fd);
    if (!error && ::fdatasync(fd) != 0) error = from_errno(errno);
    if (error) {
        ::unlink(tmp.c_str());
        return {{}, {}, error};
    }
    return {tmp, std::move(file), {}};
}

}  // namespace

DurableResult create_durably(const std::string& path, std::span<const uint8_t> data) {
    return create_durably(path, [data](int fd) { return write_all(fd, data); });
}

DurableResult create_durably(const std::string& path, const std::function<std::error_code(int fd)>& fill) {
    Temp t = write_temp(path, fill);
    if (t.error) return {{}, t.error};
    if (::rename(t.name.c_str(), path.c_str()) != 0) {
        const std::error_code e = from_errno(errno);
        ::unlink(t.name.c_str());
        return {{}, e};
    }
    // The rename itself is durable only once the directory is flushed.
    if (std::error_code e = sync_parent_dir(path)) return {{}, e};
    return {std::move(t.file), {}};
}

std::error_code create_new_durably(const std::string& path, std::span<const uint8_t> data) {
    Temp t = write_temp(path, [data](int fd) { return write_all(fd, data); });
    if (t.error) return t.error;
    if (!rename_no_replace(t.name, path)) {
        const std::error_code e = from_errno(errno);
        ::unlink(t.name.c_str());
        return e;
    }
    return sync_parent_dir(path);
}

bool rename_no_replace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a hard link gives the same promise.
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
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

std::error_code replace_durably(const std::string& path, std::span<const uint8_t> data) {
    return create_durably(path, data).error;
}

}  // namespace hyldrex::demo
