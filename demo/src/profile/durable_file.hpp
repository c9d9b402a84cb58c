// Durable private files: a new file is written under a unique temporary name
// beside its target, flushed to disk, renamed into place, and the directory is
// flushed, so that a crash leaves either the old file whole or the new one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace hyldrex::demo {

/// Writes all of `data` to `fd`, through short writes and interruptions.
std::error_code write_all(int fd, std::span<const uint8_t> data);

/// Flushes the directory holding `path`, which makes a rename into it durable.
/// A file system that cannot flush a directory (EINVAL) is not an error.
std::error_code sync_parent_dir(const std::string& path);

/// A file created and opened for writing; closed on destruction.
class DurableFile {
public:
    DurableFile() = default;
    /// Takes ownership of `fd`.
    explicit DurableFile(int fd) : fd_(fd) {}
    DurableFile(DurableFile&& o) noexcept;
    DurableFile& operator=(DurableFile&& o) noexcept;
    ~DurableFile();

    /// The open descriptor, or -1.
    int fd() const { return fd_; }
    /// Gives the descriptor up to the caller, who closes it.
    int release();

private:
    int fd_ = -1;
};

/// The outcome of creating a durable file: the file, or why not.
struct DurableResult {
    DurableFile file;
    std::error_code error;
    explicit operator bool() const { return !error; }
};

/// Puts `data` at `path` durably and leaves the new file open for appending:
/// a temporary file beside `path` under a name no one can guess
/// ("{path}.tmp-{16 hex digits}"), created with O_CREAT|O_EXCL|O_NOFOLLOW and
/// mode 0600, written, flushed, renamed over `path`, then the directory
/// flushed. A symbolic link at `path` is replaced, never followed. On failure
/// the old file is whole, the temporary file removed, and `error` holds errno.
DurableResult create_durably(const std::string& path, std::span<const uint8_t> data);

/// create_durably for data too large to hold twice: `fill(fd)` writes the
/// content to the temporary file (an error stops it; the old file stays).
DurableResult create_durably(const std::string& path, const std::function<std::error_code(int fd)>& fill);

/// create_durably, closing the file at once: the error, or none.
std::error_code replace_durably(const std::string& path, std::span<const uint8_t> data);

/// Puts `data` at `path` durably as replace_durably does, but only where
/// nothing is at `path` yet: EEXIST when something is, which is left alone.
std::error_code create_new_durably(const std::string& path, std::span<const uint8_t> data);

/// Renames `from` to `to` only when nothing is at `to`; false with errno set
/// (EEXIST when something is).
bool rename_no_replace(const std::string& from, const std::string& to);

/// Reads a whole file; nothing if it cannot be read (errno set: ENOENT when
/// there is none).
std::optional<std::vector<uint8_t>> read_file(const std::string& path);

}  // namespace hyldrex::demo
