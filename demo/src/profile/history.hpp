// Conversation logs, one append-only file per contact, shared by the sessions
// of one profile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <hyldrex/store.hpp>

#include "profile/durable_file.hpp"

namespace hyldrex::demo {

class Profile;

/// Associated-data label of one record of a conversation log.
constexpr std::string_view message_record_label = "hyldrex/message-record-at-rest/v1";

/// The largest record a log holds (nonce, sealed message and tag).
constexpr uint32_t max_history_record = 1u << 24;

/// The conversation log of one contact and the file it lives in, as this
/// object last read it.
///
/// The file is a header ("hyldlog1" and a random 16-byte log id) followed by
/// one record per message: its length (4 bytes, big-endian), a random 12-byte
/// nonce, and the message (in its MessageLog form) sealed under the storage
/// key with the label, the log id and the record's position (8 bytes,
/// big-endian) as associated data, so that records cannot be moved between
/// logs or within one unnoticed. A message is recorded by appending its record
/// and flushing it: the cost does not grow with the log.
///
/// A log in the whole-file form (the whole MessageLog sealed as one blob) is
/// read as it is and converted by the first message recorded into it.
class History {
public:
    /// Reads the log. A missing file gives an empty log. An incomplete last
    /// record (a write cut short) is left out with a warning; so are records
    /// that do not open, when others do. A file of which nothing opens is set
    /// aside with a warning and gives an empty log.
    static History load(Profile& profile, std::string path);

    /// Appends a message stamped now and flushes it to disk, under the profile
    /// lock; it is recorded once this returns. What other writers of the file
    /// appended meanwhile is read first (and only that). An incomplete last
    /// record is cut off first. A log with records that do not open is set
    /// aside with a warning and written anew with those that do. Throws
    /// Failure when the message could not be written.
    void record(Direction direction, std::string_view text);

    const std::string& path() const { return path_; }
    const MessageLog& log() const { return log_; }

private:
    enum class Form {
        None,     ///< no file
        Records,  ///< a log of records, which the next message is appended to
        Whole,    ///< the whole-file form, converted by the next message
        Damaged,  ///< records that do not open: set aside and rewritten by the next message
    };
    using LogId = std::array<uint8_t, 16>;

    void read_all();
    void read_new(uint64_t size);
    void rewrite(const Message& next);
    void append(const Message& next);

    Profile* profile_ = nullptr;
    std::string path_;
    MessageLog log_;
    Form form_ = Form::None;
    DurableFile file_;        ///< the log file, open for reading and appending
    uint64_t dev_ = 0, ino_ = 0;
    LogId id_{};
    uint64_t records_ = 0;    ///< whole records in the file (the next one's position)
    uint64_t end_ = 0;        ///< offset just past the last whole record
    uint64_t size_seen_ = 0;  ///< the file's size when last read
};

/// A contact's history behind its lock. All sessions of one Profile with the
/// same log file share one SharedHistory (`Profile::history`), so two
/// sessions with one contact record into one log.
class SharedHistory {
public:
    explicit SharedHistory(History h) : history_(std::move(h)) {}
    /// Records under the lock, including the file write; a failure is warned
    /// about on standard error and the chat goes on.
    void record(Direction direction, std::string_view text);
    /// A copy of the log as it stands.
    MessageLog log() const;

private:
    mutable std::mutex mu_;
    History history_;
};

/// Deletes every file of the log at `path`: the log and any temporary file a
/// writer left behind. Files set aside as unreadable are kept.
void remove_history(const std::string& path);

}  // namespace hyldrex::demo
