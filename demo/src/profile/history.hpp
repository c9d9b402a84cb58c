// Conversation logs, one per contact, shared by every session of the process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <hyldrex/store.hpp>

namespace hyldrex::demo {

/// The conversation log of one contact and the file it lives in.
class History {
public:
    /// Reads and opens the log. A missing file gives an empty log; one that
    /// does not open is set aside with a warning and gives an empty log.
    static History load(std::string path);
    /// Appends a message stamped now and rewrites the sealed file (write
    /// failures ignored). Under the profile lock the file is read again first,
    /// so messages that another process recorded meanwhile are kept.
    void record(Direction direction, std::string_view text);

    const std::string& path() const { return path_; }
    const MessageLog& log() const { return log_; }

private:
    std::string path_;
    MessageLog log_;
};

/// A contact's history behind its lock. All sessions of one process with the
/// same log file share one SharedHistory (`shared_history`), so two sessions
/// with one contact record into one log.
class SharedHistory {
public:
    explicit SharedHistory(History h) : history_(std::move(h)) {}
    /// Records under the lock, including the file write.
    void record(Direction direction, std::string_view text);
    /// A copy of the log as it stands.
    MessageLog log() const;

private:
    mutable std::mutex mu_;
    History history_;
};

/// The process's one SharedHistory for the log file `path`, loaded on first use.
/// It lives while some session holds it.
std::shared_ptr<SharedHistory> shared_history(const std::string& path);

}  // namespace hyldrex::demo
