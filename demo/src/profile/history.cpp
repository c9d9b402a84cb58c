// Conversation logs: one sealed record appended and flushed per message.
#include "profile/history.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>

#include "base/failure.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::array<uint8_t, 8> log_magic{'h', 'y', 'l', 'd', 'l', 'o', 'g', '1'};
constexpr std::size_t header_size = log_magic.size() + 16;
constexpr std::size_t tag_size = 16;
/// A message's plaintext: direction, time, text length, then the text.
constexpr std::size_t message_head_size = 1 + 8 + 4;
constexpr uint32_t min_record = nonce_size + message_head_size + tag_size;

std::string os_text(int e) { return std::error_code{e, std::system_category()}.message(); }

Bytes record_ad(std::span<const uint8_t, 16> log_id, uint64_t index) {
    ByteWriter w{message_record_label.size() + 16 + 8};
    w.put(as_bytes(message_record_label));
    w.put(log_id);
    w.put_u64_be(index);
    return std::move(w).finish();
}

/// One record as written: length, nonce, sealed message.
Bytes encode_record(KeyView key, std::span<const uint8_t, 16> log_id, uint64_t index, const Message& m) {
    MessageLog one;
    one.append(m.direction, m.timestamp_ms, m.text);
    Bytes plain = one.to_bytes();
    Nonce nonce;
    random_fill(nonce);
    const Bytes sealed = seal(key, nonce, record_ad(log_id, index), plain);
    wipe(plain);
    ByteWriter w{4 + nonce.size() + sealed.size()};
    w.put_u32_be(static_cast<uint32_t>(nonce.size() + sealed.size()));
    w.put(nonce);
    w.put(sealed);
    return std::move(w).finish();
}

/// What reading records from some offset found.
struct Scan {
    std::vector<Message> messages;
    uint64_t records = 0;   ///< whole records, opened or not
    uint64_t unopened = 0;  ///< whole records that did not open
    uint64_t end = 0;       ///< bytes up to the end of the last whole record
    uint64_t torn = 0;      ///< bytes of an incomplete last record
    bool broken = false;    ///< a length no record has, with more than zeros after it
};

Scan scan_records(KeyView key, std::span<const uint8_t, 16> log_id, uint64_t first_index,
                  std::span<const uint8_t> bytes) {
    Scan s;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const auto rest = bytes.subspan(pos);
        if (rest.size() < 4) {
            s.torn = rest.size();
            break;
        }
        const uint32_t n = load_u32_be(rest.data());
        if (n < min_record || n > max_history_record) {
            // A crash can leave the file longer than what was written, the
            // rest zeros: that is a cut-short write too.
            if (std::all_of(rest.begin(), rest.end(), [](uint8_t x) { return x == 0; }))
                s.torn = rest.size();
            else
                s.broken = true;
            break;
        }
        if (rest.size() - 4 < n) {
            s.torn = rest.size();
            break;
        }
        ByteReader r{rest.subspan(4, n)};
        Nonce nonce;
        r.copy(nonce);
        auto plain = open(key, nonce, record_ad(log_id, first_index + s.records), r.rest());
        std::optional<MessageLog> one;
        if (plain) {
            one = MessageLog::from_bytes(*plain);
            wipe(*plain);
        }
        if (one && one->len() == 1) {
            s.messages.push_back(one->messages().front());
        } else {
            // A write cut short by a crash can leave the file at full length
            // with the unwritten end reading as zeros: a last record whose tag
            // is zeros, with nothing but zeros after it, is such a write.
            const auto is_zero = [](std::span<const uint8_t> b) {
                return std::all_of(b.begin(), b.end(), [](uint8_t x) { return x == 0; });
            };
            if (is_zero(rest.subspan(4 + n - tag_size, tag_size)) && is_zero(rest.subspan(4 + n))) {
                s.torn = rest.size();
                break;
            }
            ++s.unopened;
        }
        ++s.records;
        pos += 4 + n;
        s.end = pos;
    }
    return s;
}

/// Reads `size` bytes of `fd` from `offset`; throws Failure naming `path`.
Bytes read_at(int fd, uint64_t offset, uint64_t size, const std::string& path) {
    Bytes out(size);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure{"cannot read " + path + ": " + os_text(errno)};
        if (n == 0) break;  // shorter than it was a moment ago
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

void warn_torn(const std::string& path, uint64_t bytes) {
    err("warning: message history " + path + " ends in an incomplete record (" + std::to_string(bytes) +
        " bytes), which is left out; the messages before it are kept\n");
}

void warn_damaged(const std::string& path, const Scan& s) {
    std::string what;
    if (s.unopened > 0) what = std::to_string(s.unopened) + " record(s) that do not open";
    if (s.broken) what += std::string(what.empty() ? "" : " and ") + "damage that hides the records after it";
    err("warning: message history " + path + " has " + what + "; the messages that open are kept\n");
}

}  // namespace

History History::load(Profile& profile, std::string path) {
    History h;
    h.profile_ = &profile;
    h.path_ = std::move(path);
    h.read_all();
    return h;
}

void History::read_all() {
    log_ = MessageLog{};
    form_ = Form::None;
    file_ = DurableFile{};
    records_ = end_ = size_seen_ = 0;
    // Read-write when allowed, so that the same descriptor appends; a log
    // that is only readable still reads. O_NONBLOCK: a pipe in its place
    // cannot stall the open.
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return;
        throw Failure{"cannot read " + path_ + ": " + os_text(errno)};
    }
    DurableFile file{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw Failure{"cannot read " + path_ + ": it is not a regular file"};
    Bytes bytes = read_at(fd, 0, static_cast<uint64_t>(st.st_size), path_);
    const KeyView key = profile_->storage_key();

    bool unreadable = false;
    if (bytes.size() >= header_size && std::equal(log_magic.begin(), log_magic.end(), bytes.begin())) {
        std::copy_n(bytes.begin() + log_magic.size(), id_.size(), id_.begin());
        Scan s = scan_records(key, id_, 0, std::span<const uint8_t>{bytes}.subspan(header_size));
        if (s.messages.empty() && (s.unopened > 0 || s.broken)) {
            unreadable = true;
        } else {
            for (Message& m : s.messages) log_.append(m.direction, m.timestamp_ms, m.text);
            form_ = (s.unopened > 0 || s.broken) ? Form::Damaged : Form::Records;
            records_ = s.records;
            end_ = header_size + s.end;
            if (form_ == Form::Damaged) warn_damaged(path_, s);
            if (s.torn > 0) warn_torn(path_, s.torn);
        }
    } else if (auto whole = MessageLog::from_encrypted(key, bytes)) {
        log_ = std::move(*whole);
        form_ = Form::Whole;
    } else {
        unreadable = true;
    }
    wipe(bytes);

    if (unreadable) {
        // Another process may just have replaced the file: look again under
        // the lock before setting it aside.
        ProfileLock lock{*profile_};
        struct stat now;
        if (::stat(path_.c_str(), &now) != 0) return;
        if (now.st_ino != st.st_ino || now.st_dev != st.st_dev || now.st_size != st.st_size) return read_all();
        set_aside(path_, "message history");
        return;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    size_seen_ = static_cast<uint64_t>(st.st_size);
    file_ = std::move(file);
}

void History::read_new(uint64_t size) {
    Bytes bytes = read_at(file_.fd(), end_, size - end_, path_);
    Scan s = scan_records(profile_->storage_key(), id_, records_, bytes);
    wipe(bytes);
    for (Message& m : s.messages) log_.append(m.direction, m.timestamp_ms, m.text);
    records_ += s.records;
    end_ += s.end;
    size_seen_ = size;
    if (s.unopened > 0 || s.broken) {
        warn_damaged(path_, s);
        form_ = Form::Damaged;
    }
    if (s.torn > 0) warn_torn(path_, s.torn);
}

void History::record(Direction direction, std::string_view text) {
    if (message_head_size + text.size() + nonce_size + tag_size > max_history_record)
        throw Failure{"the message is too long for the history (" + std::to_string(text.size()) + " bytes)"};
    ProfileLock lock{*profile_};
    // Catch up with the file as it is now: removed, replaced, or grown by
    // another writer (then only what was added is read).
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw Failure{"cannot read " + path_ + ": " + os_text(errno)};
        log_ = MessageLog{};
        form_ = Form::None;
        file_ = DurableFile{};
    } else if (file_.fd() < 0 || static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_ ||
               static_cast<uint64_t>(st.st_size) < end_) {
        read_all();
    } else if (static_cast<uint64_t>(st.st_size) != size_seen_ && form_ != Form::Whole) {
        read_new(static_cast<uint64_t>(st.st_size));
    }

    const Message next{direction, now_ms(), std::string{text}};
    if (form_ == Form::Records)
        append(next);
    else
        rewrite(next);
    log_.append(next.direction, next.timestamp_ms, next.text);
}

void History::append(const Message& next) {
    const int fd = file_.fd();
    const Bytes rec = encode_record(profile_->storage_key(), id_, records_, next);
    const auto fail = [&](int e) {
        // Nothing half-written stays behind for the next writer to trip on.
        if (::ftruncate(fd, static_cast<off_t>(end_)) == 0) size_seen_ = end_;
        throw Failure{"cannot write the history " + path_ + ": " + os_text(e)};
    };
    // A record cut short by a crash is dropped before the new one follows it.
    if (size_seen_ != end_) {
        if (::ftruncate(fd, static_cast<off_t>(end_)) != 0) fail(errno);
        size_seen_ = end_;
    }
    if (::lseek(fd, static_cast<off_t>(end_), SEEK_SET) < 0) fail(errno);
    if (const std::error_code e = write_all(fd, rec)) fail(e.value());
    if (::fdatasync(fd) != 0) fail(errno);
    ++records_;
    end_ += rec.size();
    size_seen_ = end_;
}

void History::rewrite(const Message& next) {
    // The whole-file form is converted, and a damaged log is kept aside,
    // both by writing the log anew: its messages, then the new one.
    if (form_ == Form::Damaged) set_aside(path_, "message history", "has records that do not open");
    const KeyView key = profile_->storage_key();
    LogId id;
    random_fill(id);
    Bytes bytes;
    bytes.insert(bytes.end(), log_magic.begin(), log_magic.end());
    bytes.insert(bytes.end(), id.begin(), id.end());
    uint64_t index = 0;
    for (const Message& m : log_.messages()) {
        const Bytes rec = encode_record(key, id, index++, m);
        bytes.insert(bytes.end(), rec.begin(), rec.end());
    }
    const Bytes rec = encode_record(key, id, index++, next);
    bytes.insert(bytes.end(), rec.begin(), rec.end());
    if (const std::error_code e = replace_durably(path_, bytes))
        throw Failure{"cannot write the history " + path_ + ": " + os_text(e.value())};
    // Appending goes through a descriptor that can also read what others add.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        const int e = errno;
        if (fd >= 0) ::close(fd);
        // The message is on disk; the next message reads the file afresh.
        file_ = DurableFile{};
        form_ = Form::Records;
        err("warning: cannot reopen the history " + path_ + ": " + os_text(e) + "\n");
        return;
    }
    file_ = DurableFile{fd};
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    id_ = id;
    form_ = Form::Records;
    records_ = index;
    end_ = size_seen_ = bytes.size();
}

void SharedHistory::record(Direction direction, std::string_view text) {
    std::lock_guard lock{mu_};
    try {
        history_.record(direction, text);
    } catch (const Failure& e) {
        // The chat goes on; the user learns that this message was not kept.
        err(std::string("warning: message not saved to the history: ") + e.what() + "\n");
    }
}

MessageLog SharedHistory::log() const {
    std::lock_guard lock{mu_};
    return history_.log();
}

void remove_history(const std::string& path) {
    std::remove(path.c_str());  // a missing log or a failed deletion is ignored
    // Temporary files of a writer that died before renaming them.
    const std::filesystem::path p{path};
    const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : std::filesystem::path{"."};
    const std::string prefix = p.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator{dir, ec})
        if (entry.path().filename().string().starts_with(prefix)) std::filesystem::remove(entry.path(), ec);
}

}  // namespace hyldrex::demo
