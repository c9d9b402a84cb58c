#include "profile/durable_file.hpp"

#include <array>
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

DurableResult create_durably(const std::string& path, std::span<const uint8_t> data) {
    return create_durably(path, [data](int fd) { return write_all(fd, data); });
}

DurableResult create_durably(const std::string& path, const std::function<std::error_code(int fd)>& fill) {
    // The temporary name sits beside the target so that rename() stays within
    // one file system. It is random and opened exclusively without following
    // links, so nothing another user prepared in a shared folder is written
    // through; mode 0600 from the start keeps the bytes private throughout.
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = temp_name(path);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return {{}, from_errno(errno)};
    }
    if (fd < 0) return {{}, from_errno(EEXIST)};
    DurableFile file = DurableFile{fd};
    std::error_code error;
    if (::fchmod(fd, 0600) != 0) error = from_errno(errno);  // a stricter umask gave less
    if (!error) error = fill(fd);
    if (!error && ::fdatasync(fd) != 0) error = from_errno(errno);
    if (!error && ::rename(tmp.c_str(), path.c_str()) != 0) error = from_errno(errno);
    if (error) {
        ::unlink(tmp.c_str());
        return {{}, error};
    }
    // The rename itself is durable only once the directory is flushed.
    if (std::error_code e = sync_parent_dir(path)) return {{}, e};
    return {std::move(file), {}};
}

std::error_code replace_durably(const std::string& path, std::span<const uint8_t> data) {
    return create_durably(path, data).error;
}

}  // namespace hyldrex::demo
