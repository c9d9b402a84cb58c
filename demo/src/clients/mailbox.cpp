// The passphrase mailbox commands: `send` deposits a sealed message under the
// hour's token, `recv` pulls this hour's and the previous hour's.
#include "clients/mailbox.hpp"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <hyldrex/crypto.hpp>
#include <hyldrex/mailbox.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "profile/durable_file.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view seen_name_label = "hyldrex/v1/mailbox-seen-name";
constexpr std::string_view seen_key_label = "hyldrex/v1/mailbox-seen-key";
constexpr std::string_view seen_at_rest_label = "hyldrex/mailbox-seen-at-rest/v1";

/// One blob shown: the hour of the token it came under and its SHA-256.
struct SeenEntry {
    uint64_t hour = 0;
    std::array<uint8_t, 32> hash{};
};
constexpr std::size_t seen_entry_size = 8 + 32;

/// The queue's files in the working directory: "hyldrex-mailbox-{what}-{32 hex}.bin".
std::string queue_file(KeyView queue, std::string_view what) {
    static constexpr char digits[] = "0123456789abcdef";
    const Secret<32> id = hmac_sha256(queue, as_bytes(seen_name_label));
    std::string name = "hyldrex-mailbox-" + std::string(what) + "-";
    for (std::size_t i = 0; i < 16; ++i) {
        name += digits[id.view()[i] >> 4];
        name += digits[id.view()[i] & 15];
    }
    return name + ".bin";
}

std::string seen_file(KeyView queue) { return queue_file(queue, "seen"); }

/// An advisory lock (flock) on the queue's lock file, held while the record
/// of shown messages is read, changed and written, so that two `recv` of one
/// queue at once keep each other's entries. Never held across a network wait.
class SeenLock {
public:
    explicit SeenLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            why_ = "cannot open " + path + ": " + std::error_code{errno, std::system_category()}.message();
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            why_ = "cannot lock " + path + ": " + std::error_code{errno, std::system_category()}.message();
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~SeenLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
    }
    SeenLock(const SeenLock&) = delete;
    SeenLock& operator=(const SeenLock&) = delete;
    /// Why the lock is not held, if it is not.
    const std::optional<std::string>& failure() const { return why_; }

private:
    int fd_ = -1;
    std::optional<std::string> why_;
};

/// The record of shown blobs of one queue. A file that does not open is set
/// aside with a warning and the record starts empty.
std::vector<SeenEntry> load_seen(const std::string& path, KeyView key) {
    std::vector<SeenEntry> seen;
    const std::optional<Bytes> file = read_profile_file(path);
    if (!file) return seen;
    std::optional<Bytes> plain = open_at_rest(key, seen_at_rest_label, *file);
    if (!plain || plain->size() % seen_entry_size != 0) {
        set_aside(path, "mailbox record of shown messages", "does not open with this passphrase");
        return seen;
    }
    ByteReader r{*plain};
    while (!r.done()) {
        SeenEntry e;
        e.hour = r.u64_be();
        r.copy(e.hash);
        seen.push_back(e);
    }
    return seen;
}

std::optional<std::string> save_seen(const std::string& path, KeyView key, const std::vector<SeenEntry>& seen) {
    ByteWriter w{seen.size() * seen_entry_size};
    for (const SeenEntry& e : seen) {
        w.put_u64_be(e.hour);
        w.put(e.hash);
    }
    const Bytes sealed = seal_at_rest(key, seen_at_rest_label, std::move(w).finish());
    if (const std::error_code ec = replace_durably(path, sealed)) return "cannot write " + path + ": " + ec.message();
    return std::nullopt;
}

}  // namespace

std::string mailbox_seen_file(const std::string& passphrase) {
    const Secret<32> queue = mailbox::queue_secret_from_passphrase(passphrase);
    return seen_file(queue.view());
}

MailboxSent mailbox_send(const std::string& relay_addr, const std::string& passphrase, const std::string& message,
                         const RelayAccess& access) {
    const Secret<32> queue = mailbox::queue_secret_from_passphrase(passphrase);
    const Secret<32> key = mailbox::box_key(queue.view());
    const RelayToken token = mailbox::token(queue.view(), current_epoch());
    const Bytes blob = mailbox::seal_message(key.view(), as_bytes(message));
    run_blocking([&]() -> net::awaitable<void> {
        co_await relay_deposit(relay_addr, access.key, access.difficulty, token, blob);
    });
    return MailboxSent{token};
}

MailboxReceived mailbox_recv(const std::string& relay_addr, const std::string& passphrase, const RelayAccess& access,
                             const std::function<void(const MailboxItem&)>& item) {
    return mailbox_recv_at(relay_addr, passphrase, access, item, [] { return current_epoch(); });
}

MailboxReceived mailbox_recv_at(const std::string& relay_addr, const std::string& passphrase,
                                const RelayAccess& access, const std::function<void(const MailboxItem&)>& item,
                                const std::function<uint64_t()>& epoch) {
    const Secret<32> queue = mailbox::queue_secret_from_passphrase(passphrase);
    const Secret<32> key = mailbox::box_key(queue.view());
    const Secret<32> seen_key = hmac_sha256(queue.view(), as_bytes(seen_key_label));
    const std::string seen_path = seen_file(queue.view());
    const std::string lock_path = queue_file(queue.view(), "lock");

    MailboxReceived result;
    std::optional<uint64_t> this_hour;
    std::vector<SeenEntry> mine;  // shown by this run, kept even when the file cannot be
    run_blocking([&]() -> net::awaitable<void> {
        // This hour first, then the one before (the clock is read again for it).
        for (int back = 0; back < 2; ++back) {
            const uint64_t hour = epoch() - static_cast<uint64_t>(back);
            if (!this_hour) this_hour = hour;
            const RelayToken token = mailbox::token(queue.view(), hour);
            // A reply holds what fits in one frame: pull until nothing is left,
            // or until the cap, past which the relay is not trusted to end.
            for (int pulls = 0;; ++pulls) {
                if (pulls == mailbox_max_pulls) {
                    result.stopped_early = true;
                    break;
                }
                const auto blobs = co_await relay_pull(relay_addr, access.key, access.difficulty, token);
                if (blobs.empty()) break;
                // The record is read again for each reply, under its lock:
                // another `recv` of this queue may have added to it.
                const SeenLock lock{lock_path};
                std::vector<SeenEntry> seen = load_seen(seen_path, seen_key.view());
                for (const SeenEntry& e : mine)
                    if (std::none_of(seen.begin(), seen.end(), [&](const SeenEntry& s) { return s.hash == e.hash; }))
                        seen.push_back(e);
                // Only what was shown from this hour's and the previous hour's token is kept.
                std::erase_if(seen, [&](const SeenEntry& e) { return e.hour + 1 < *this_hour; });
                bool shown = false;
                for (const Bytes& blob : blobs) {
                    if (blob.size() < nonce_size) continue;
                    auto plain = mailbox::open_message(key.view(), blob);
                    if (!plain) {
                        item(MailboxItem{MailboxItem::Kind::Undecryptable, {}});
                        continue;
                    }
                    const auto hash = sha256(blob);
                    if (std::any_of(seen.begin(), seen.end(), [&](const SeenEntry& e) { return e.hash == hash; })) {
                        wipe(*plain);
                        item(MailboxItem{MailboxItem::Kind::Replayed, {}});
                        continue;
                    }
                    seen.push_back(SeenEntry{hour, hash});
                    mine.push_back(SeenEntry{hour, hash});
                    shown = true;
                    item(MailboxItem{MailboxItem::Kind::Message, utf8_lossy(*plain)});
                    wipe(*plain);
                    ++result.messages;
                }
                if (!shown) continue;
                if (lock.failure()) result.not_remembered = *lock.failure();
                else if (auto why = save_seen(seen_path, seen_key.view(), seen)) result.not_remembered = std::move(why);
            }
        }
    });
    return result;
}

}  // namespace hyldrex::demo
