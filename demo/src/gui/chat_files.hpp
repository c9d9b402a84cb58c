// Files between the page and its chats: what the page uploads to be sent
// (private temporary files in the profile's folder) and what the chats
// received (the downloads folder), each known by an id the server chose.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>

#include "profile/durable_file.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// 32 hex digits from the OS random source: an id nobody can guess or derive.
std::string random_file_id();

/// Whether `id` has the form random_file_id gives.
bool is_file_id(std::string_view id);

/// The name a file from the page is announced under: `raw` percent-decoded
/// (nothing when that fails or gives no valid UTF-8), its last component
/// after '/' or '\', without control characters, at most 255 bytes (cut at a
/// character boundary); "file" when nothing is left.
std::optional<std::string> upload_name(std::string_view raw);

/// The Content-Disposition of a download: always an attachment, with a plain
/// ASCII `filename` (every byte but letters, digits, '-', '.', '_' and ' '
/// replaced by '_') and the exact name as `filename*` in percent-encoded UTF-8.
std::string attachment_disposition(std::string_view name);

/// Files the page uploaded to be sent in a chat. Each is written to a fresh
/// file of mode 0600 in the profile's folder ("hyldrex-{name}-upload-{id}.bin"),
/// then claimed once by the chat that sends it, and removed once sent,
/// cancelled, abandoned, or when this object ends; one that no chat claims
/// within an hour (its page went away) is removed by a later upload.
/// Leftovers of an earlier server (a crash) are removed when it is made.
/// Usable from any thread.
class Uploads {
public:
    explicit Uploads(const Profile& profile);
    ~Uploads();
    Uploads(const Uploads&) = delete;
    Uploads& operator=(const Uploads&) = delete;

    /// The folder uploads are written in (for its free space).
    const std::string& folder() const { return folder_; }

    struct Started {
        std::string id;
        DurableFile file;  // open for writing
        std::error_code error;
    };
    /// Creates the file of a new upload of `size` bytes announced as `name`.
    Started begin(std::string name, uint64_t size);
    /// The upload's bytes are all written: it can be claimed.
    void complete(const std::string& id);
    /// The upload did not complete: its file is removed and its id forgotten.
    void abandon(const std::string& id);

    struct Claimed {
        std::string path;
        std::string name;
        uint64_t size = 0;
    };
    /// Takes a complete upload for sending, once; nothing (and `why`) when it
    /// is unknown, not complete, already taken or cancelled.
    std::optional<Claimed> claim(const std::string& id, std::string& why);
    /// Cancels an upload: one not yet sending is removed at once; one sending
    /// is stopped by its sender, which asks cancelled(). False for an unknown id.
    bool cancel(const std::string& id);
    bool cancelled(const std::string& id) const;
    /// The sender is done with a claimed upload: its file is removed.
    void finish(const std::string& id);

private:
    enum class State { Writing, Complete, Sending, Cancelled };
    struct Entry {
        std::string path;
        std::string name;
        uint64_t size = 0;
        State state = State::Writing;
        std::chrono::steady_clock::time_point since;  // made, or last changed state
    };
    void remove_locked(std::map<std::string, Entry>::iterator it);
    const Profile& profile_;
    std::string folder_;
    mutable std::mutex mu_;
    std::map<std::string, Entry> entries_;
};

/// Files the chats of this server received into the profile's downloads
/// folder, each served at its own id. Only files added here are ever served,
/// and only while they are still the file that was saved. Usable from any thread.
class Downloads {
public:
    /// Creates the folder (mode 0700) when it does not exist; `error` says why
    /// it cannot be used (it is not a directory, or cannot be made).
    explicit Downloads(std::string folder);

    const std::string& folder() const { return folder_; }
    /// Why the folder cannot hold files; empty when it can.
    const std::string& error() const { return error_; }

    /// Registers a saved file and gives its id; nothing when it is no longer
    /// there as a regular file.
    std::optional<std::string> add(const std::string& path, const std::string& name);

    struct Open {
        DurableFile file;  // open for reading
        std::string name;
        uint64_t size = 0;
    };
    /// Opens the file of `id`: nothing for an unknown id, or when the file at
    /// its path is no longer the one saved (another inode, size or time).
    std::optional<Open> open(std::string_view id) const;

private:
    struct Entry {
        std::string path;
        std::string name;
        uint64_t size = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        int64_t mtime_ns = 0;
    };
    std::string folder_;
    std::string error_;
    mutable std::mutex mu_;
    std::map<std::string, Entry, std::less<>> entries_;
};

/// What a chat of the browser server needs for files: where received files
/// go and where the page's uploads wait.
struct ChatFiles {
    std::shared_ptr<Uploads> uploads;
    std::shared_ptr<Downloads> downloads;
};

/// The address a received file is served at.
inline std::string download_url(std::string_view id) { return "/api/files/" + std::string(id); }

}  // namespace hyldrex::demo
