// Uploads waiting to be sent and downloads that were received.
#include "gui/chat_files.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>

#include "clients/invite_codec.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

// Gives the modification time as one signed count of nanoseconds, so that Downloads can compare it
// exactly. A file rewritten in place with the same size is then still told apart when its time
// changed. Example: 2 s and 5 ns gives 2000000005.
int64_t mtime_ns(const struct stat& st) {
    return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

/// An upload no chat claimed for this long is removed.
constexpr std::chrono::hours unclaimed_limit{1};

/// Longest announced name kept: a file name's limit on common file systems.
constexpr std::size_t max_name_bytes = 255;

}  // namespace

// Hex of 16 bytes from random_fill gives the 32 characters that is_file_id checks for.
std::string random_file_id() {
    std::array<uint8_t, 16> raw{};
    random_fill(raw);
    return hex(raw);
}

// Accepts exactly 32 characters, each a digit or a lowercase a to f; uppercase hex is refused.
bool is_file_id(std::string_view id) {
    if (id.size() != 32) return false;
    for (const char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<std::string> upload_name(std::string_view raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        // A '%' needs two characters after it. For "ab%4", at i=2 we have i+2=4, which equals the
        // size, so the whole name is refused and nothing past the end is read.
        if (i + 2 >= raw.size()) return std::nullopt;
        const auto byte = from_hex(raw.substr(i + 1, 2));
        // The two characters must decode to exactly one byte; "%zz" refuses the whole name rather
        // than keeping it as text.
        if (!byte || byte->size() != 1) return std::nullopt;
        decoded += static_cast<char>((*byte)[0]);
        // Together with the loop's own ++i, this steps past the '%' and both hex digits.
        i += 2;
    }
    // When the lossy conversion changes anything, some byte sequence was not valid UTF-8, and the
    // name is refused.
    if (utf8_lossy(as_bytes(decoded)) != decoded) return std::nullopt;
    // Keeps only what follows the last '/' or '\', so "a/b\c.txt" becomes "c.txt" and no directory
    // part reaches the name.
    if (const auto slash = decoded.find_last_of("/\\"); slash != std::string::npos) decoded.erase(0, slash + 1);
    std::string name;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(decoded[i]);
        // Multibyte UTF-8 sequences never contain bytes below 0x80, so dropping C0 controls and
        // DEL byte by byte leaves every other character whole.
        if (c < 0x20 || c == 0x7F) continue;
        // C1 controls, U+0080 to U+009F: 0xC2 followed by 0x80..0x9F.
        if (c == 0xC2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) < 0xA0) {
            // Steps over the second byte; the lead 0xC2 is not appended either, so the whole C1
            // character is dropped.
            ++i;
            continue;
        }
        name += decoded[i];
    }
    // Example: a 300-byte name. The cut starts at 255; if byte 255 continues a character, the cut
    // moves back to that character's lead byte, so the straddling character is dropped whole and
    // at most 255 bytes remain.
    if (name.size() > max_name_bytes) {
        std::size_t cut = max_name_bytes;
        // Back to the start of a character: continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    // Stripping can leave nothing, for example a name ending in a slash or made only of controls,
    // or leave a directory reference; all of these become "file".
    if (name.empty() || name == "." || name == "..") name = "file";
    return name;
}

// Each byte is tested against a small ASCII set. The plain name keeps those bytes and spaces. The
// encoded name writes every other byte, including space and each byte of a UTF-8 character, as %XX
// in uppercase hex. Example: "a b" gives plain "a b" and encoded "a%20b".
std::string attachment_disposition(std::string_view name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string plain, encoded;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        const bool safe = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '.' || c == '_';
        // Quotes and backslashes become '_' here, so the quoted filename cannot be closed early.
        plain += safe || c == ' ' ? ch : '_';
        if (safe) {
            encoded += ch;
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0xF];
        }
    }
    // Only the plain form falls back to "file"; an empty name still gives an empty filename*.
    if (plain.empty()) plain = "file";
    return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + encoded;
}

// ---------------------------------------------------------------------------
// Uploads

Uploads::Uploads(const Profile& profile) : profile_(profile) {
    // The path an upload would get with an empty id yields two things: its parent is the folder
    // every upload goes in, and its file name less ".bin" is the prefix every upload's file starts
    // with.
    const std::filesystem::path probe{profile.data_file("upload-")};
    folder_ = probe.parent_path().string();
    // Files of an upload are "hyldrex-{name}-upload-{32 hex}.bin": any left
    // behind by a server that did not end cleanly are removed.
    const std::string prefix = probe.filename().string();
    const std::string prefix_stem = prefix.substr(0, prefix.size() - 4);  // without ".bin"
    std::error_code ec;
    // An empty folder means the current directory. A listing error lands in ec and is ignored, so
    // an unreadable folder removes nothing.
    for (const auto& entry : std::filesystem::directory_iterator(folder_.empty() ? "." : folder_, ec)) {
        const std::string file = entry.path().filename().string();
        // Only names of exactly prefix, a 32-character id and ".bin" are removed. Other files of
        // the profile that share the prefix stay.
        if (file.size() == prefix_stem.size() + 32 + 4 && file.starts_with(prefix_stem) && file.ends_with(".bin") &&
            is_file_id(std::string_view{file}.substr(prefix_stem.size(), 32)))
            std::filesystem::remove(entry.path(), ec);
    }
}

// Every upload still known has its file unlinked, whatever its state; for a cancelled one already
// unlinked, the call simply fails.
Uploads::~Uploads() {
    std::lock_guard lock{mu_};
    for (auto& [id, e] : entries_) ::unlink(e.path.c_str());
}

Uploads::Started Uploads::begin(std::string name, uint64_t size) {
    Started s;
    s.id = random_file_id();
    const std::string path = profile_.data_file("upload-" + s.id);
    // O_EXCL refuses an existing path and O_NOFOLLOW refuses a symlink in its place. On failure
    // the error goes back in Started and no entry is recorded.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        s.error = std::error_code{errno, std::system_category()};
        return s;
    }
    s.file = DurableFile{fd};
    // Cleanup runs only here, when a new upload begins; there is no timer. Example: an upload
    // completed 61 minutes ago and never claimed is unlinked and forgotten now.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock{mu_};
    // Complete uploads nobody sent, and cancelled ones nobody asked about.
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The next iterator is taken before remove_locked erases the current one, which could not
        // be advanced afterwards.
        const auto next = std::next(it);
        if ((it->second.state == State::Complete || it->second.state == State::Cancelled) &&
            now - it->second.since > unclaimed_limit)
            remove_locked(it);
        it = next;
    }
    // The entry appears only once its file exists, and in Writing, so claim refuses it until
    // complete() is called.
    entries_[s.id] = Entry{path, std::move(name), size, State::Writing, now};
    return s;
}

void Uploads::remove_locked(std::map<std::string, Entry>::iterator it) {
    ::unlink(it->second.path.c_str());
    entries_.erase(it);
}

void Uploads::complete(const std::string& id) {
    std::lock_guard lock{mu_};
    // Only a Writing upload becomes Complete; an unknown id or a repeated call changes nothing.
    // Resetting `since` makes the hour before cleanup count from completion.
    if (auto it = entries_.find(id); it != entries_.end() && it->second.state == State::Writing) {
        it->second.state = State::Complete;
        it->second.since = std::chrono::steady_clock::now();
    }
}

void Uploads::abandon(const std::string& id) {
    std::lock_guard lock{mu_};
    if (auto it = entries_.find(id); it != entries_.end()) remove_locked(it);
}

std::optional<Uploads::Claimed> Uploads::claim(const std::string& id, std::string& why) {
    std::lock_guard lock{mu_};
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        why = "no such upload";
        return std::nullopt;
    }
    // Only a Complete upload moves to Sending, so a second claim of the same id gets "already
    // being sent". A Cancelled id is forgotten here: the first claim after a cancel is the one
    // that learns of it.
    switch (it->second.state) {
    case State::Writing: why = "the upload is not complete"; return std::nullopt;
    case State::Sending: why = "already being sent"; return std::nullopt;
    case State::Cancelled:
        why = "cancelled";
        entries_.erase(it);
        return std::nullopt;
    case State::Complete: break;
    }
    it->second.state = State::Sending;
    return Claimed{it->second.path, it->second.name, it->second.size};
}

bool Uploads::cancel(const std::string& id) {
    std::lock_guard lock{mu_};
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // A sending upload keeps its file while the sender still reads it; the sender learns of the
    // cancel through cancelled() and then calls finish.
    if (it->second.state == State::Sending) {
        it->second.state = State::Cancelled;  // the sender stops and finishes it
        return true;
    }
    // Not sending yet: the file goes now; the id stays, so that a claim still
    // under way learns it was cancelled.
    ::unlink(it->second.path.c_str());
    it->second.state = State::Cancelled;
    // With `since` restarted, a cancelled id that nobody claims is forgotten by a begin() an hour
    // later.
    it->second.since = std::chrono::steady_clock::now();
    return true;
}

bool Uploads::cancelled(const std::string& id) const {
    std::lock_guard lock{mu_};
    auto it = entries_.find(id);
    return it != entries_.end() && it->second.state == State::Cancelled;
}

void Uploads::finish(const std::string& id) {
    std::lock_guard lock{mu_};
    // Acts like abandon: file and id go, whatever the state.
    if (auto it = entries_.find(id); it != entries_.end()) remove_locked(it);
}

// ---------------------------------------------------------------------------
// Downloads

Downloads::Downloads(std::string folder) : folder_(std::move(folder)) {
    // Success means a new folder was made with mode 0700, as masked by the umask.
    if (::mkdir(folder_.c_str(), 0700) == 0) return;
    const int err = errno;
    struct stat st {};
    // lstat does not follow links, so an existing directory is accepted but a symlink to one is
    // not. Any other failure sets error_, which otherwise stays empty.
    if (err == EEXIST && ::lstat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    error_ = err == EEXIST ? "'" + folder_ + "' exists and is not a directory"
                           : "cannot make '" + folder_ + "': " + std::error_code{err, std::system_category()}.message();
}

std::optional<std::string> Downloads::add(const std::string& path, const std::string& name) {
    struct stat st {};
    // A path that is a symlink or no regular file is refused. The device, inode, size and time
    // recorded below are what open() later demands.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The id is random, not derived from the path, so the same file added twice gets two ids.
    std::string id = random_file_id();
    std::lock_guard lock{mu_};
    entries_[id] = Entry{path, name, static_cast<uint64_t>(st.st_size), st.st_dev, st.st_ino, mtime_ns(st)};
    return id;
}

std::optional<Downloads::Open> Downloads::open(std::string_view id) const {
    Entry e;
    {
        std::lock_guard lock{mu_};
        auto it = entries_.find(id);
        if (it == entries_.end()) return std::nullopt;
        // The entry is copied under the lock and the file is opened outside it, so a slow open
        // blocks no other caller.
        e = it->second;
    }
    const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    DurableFile file{fd};
    struct stat st {};
    // fstat checks the very file that was opened, not whatever the path names later. A replaced
    // file (another inode) or a rewritten one (another size or time) gives nothing, just as an
    // unknown id does.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino ||
        static_cast<uint64_t>(st.st_size) != e.size || mtime_ns(st) != e.mtime_ns)
        return std::nullopt;
    return Open{std::move(file), e.name, e.size};
}

}  // namespace hyldrex::demo
