// The relay server. One Relay behind one lock; every accepted deposit and
// every burning pull is answered only once it is on disk, in the snapshot or
// in the journal of changes beside it. Writes happen outside the store lock,
// one at a time, and one write serves every request that changed the store
// before it began.
#include "relay/relay_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/crypto.hpp>
#include "profile/durable_file.hpp"

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "base/loop.hpp"
#include "relay/relay_settings.hpp"
#include "base/tcp.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::chrono::seconds sweep_period{600};
/// What a reader holds while a frame arrives; frames larger than this are read
/// straight into their own payload.
constexpr std::size_t reader_capacity = 16 * 1024;

std::string os_error_text(int err) { return std::error_code{err, std::system_category()}.message(); }

/// `text` between double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\u{";
            if (c >= 16) out += digits[c >> 4];
            out += digits[c & 15];
            out += '}';
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

/// Like replace_file_durably, but keeps the new file open for appending: its
/// descriptor, or -1 (errno set) on failure, the old file then whole.
int create_file_durably(const std::string& path, const std::string& tmp, std::span<const uint8_t> data) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (!write_all(fd, data) && ::fdatasync(fd) == 0 && ::rename(tmp.c_str(), path.c_str()) == 0) {
        if (!sync_parent_dir(path)) return fd;
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
}

/// The relay's shared state: the store behind its lock, and the group commit.
/// Changes are recorded, in the order they are made, as journal records; each
/// commit appends the records made since the last one to the journal and
/// flushes it once. Now and then (past a size, at every sweep, after a failed
/// write, and first of all) a commit writes a whole snapshot instead and
/// starts a fresh journal that names it.
class RelayService {
public:
    RelayService(Relay relay, std::string path)
        : relay_(std::move(relay)), path_(std::move(path)), journal_path_(journal_path(path_)) {}
    ~RelayService() {
        if (journal_fd_ >= 0) ::close(journal_fd_);
    }
    RelayService(const RelayService&) = delete;
    RelayService& operator=(const RelayService&) = delete;

    /// Runs `op` on the store under its lock and returns what it returns.
    template <typename Op>
    auto with_store(Op&& op) {
        std::lock_guard lock{mu_};
        return op(relay_);
    }
    /// Records a change the caller just made under the store lock, as its
    /// journal record; returns the change's number to wait for with `durable`.
    uint64_t note_change_locked(std::span<const uint8_t> record) {
        pending_.insert(pending_.end(), record.begin(), record.end());
        return ++changes_;
    }
    /// Records a change no journal record describes (a sweep): the next
    /// commit writes a whole snapshot.
    uint64_t note_compaction_locked() {
        compact_ = true;
        return ++changes_;
    }

    /// Returns once the change `gen` is on disk (or its write failed and was
    /// reported). The caller runs on a strand.
    net::awaitable<void> durable(uint64_t gen) {
        auto ex = co_await net::this_coro::executor;
        for (;;) {
            std::shared_ptr<net::steady_timer> timer;
            bool write = false;
            {
                std::lock_guard lock{commit_mu_};
                if (durable_ >= gen) co_return;
                if (!writing_) {
                    writing_ = true;
                    write = true;
                } else {
                    timer = std::make_shared<net::steady_timer>(ex, net::steady_timer::time_point::max());
                    waiters_.push_back(Waiter{gen, ex, timer});
                }
            }
            if (write) {
                write_changes();
                co_return;
            }
            co_await timer->async_wait(net::as_tuple(net::use_awaitable));
        }
    }

private:
    struct Waiter {
        uint64_t gen;
        net::any_io_executor ex;
        std::shared_ptr<net::steady_timer> timer;
    };

    /// The journal may grow to the snapshot's size, and to this much whatever
    /// the snapshot's size, before a commit rewrites the snapshot.
    static constexpr std::size_t journal_floor = 4 << 20;

    /// The writer's loop: take the changes, write them, wake who is covered,
    /// again while someone waits for a later change.
    void write_changes() {
        for (;;) {
            Bytes records;
            Bytes snapshot;
            uint64_t gen;
            bool compact;
            {
                std::lock_guard lock{mu_};
                gen = changes_;
                compact = compact_ || journal_fd_ < 0 ||
                          journal_size_ + pending_.size() > std::max(snapshot_size_, journal_floor);
                if (compact) {
                    // The snapshot holds every change recorded so far.
                    snapshot = snapshot_bytes(relay_);
                    pending_.clear();
                    compact_ = false;
                } else {
                    records.swap(pending_);
                }
            }
            if (!(compact ? write_snapshot(snapshot) : append(records))) {
                err("[relay] WARNING: could not persist state: " + os_error_text(errno) + "\n");
                // The journal may end in a partial record now: nothing more
                // goes after it, the next commit starts over from a snapshot.
                std::lock_guard lock{mu_};
                compact_ = true;
            }
            std::lock_guard lock{commit_mu_};
            durable_ = std::max(durable_, gen);
            std::vector<Waiter> still;
            for (Waiter& w : waiters_) {
                if (w.gen <= durable_)
                    net::post(w.ex, [t = w.timer] { t->cancel(); });
                else
                    still.push_back(std::move(w));
            }
            waiters_ = std::move(still);
            if (waiters_.empty()) {
                writing_ = false;
                return;
            }
        }
    }

    /// Replaces the snapshot, then the journal with an empty one naming it.
    /// Killed in between, the old journal names the old snapshot and is not
    /// replayed over the new one, which already holds its changes.
    bool write_snapshot(std::span<const uint8_t> snapshot) {
        if (journal_fd_ >= 0) ::close(journal_fd_);
        journal_fd_ = -1;
        if (!replace_file_durably(path_, snapshot_tmp_path(path_), snapshot)) return false;
        snapshot_size_ = snapshot.size();
        const Bytes header = journal_header(snapshot);
        const int fd = create_file_durably(journal_path_, journal_path_ + ".tmp", header);
        if (fd < 0) return false;
        journal_fd_ = fd;
        journal_size_ = header.size();
        return true;
    }

    /// Appends records to the journal and flushes them.
    bool append(std::span<const uint8_t> records) {
        if (records.empty()) return true;
        if (write_all(journal_fd_, records) || ::fdatasync(journal_fd_) != 0) return false;
        journal_size_ += records.size();
        return true;
    }

    std::mutex mu_;
    Relay relay_;
    uint64_t changes_ = 0;  // under mu_
    Bytes pending_;         // under mu_: the records of changes not yet written
    bool compact_ = true;   // under mu_: the next commit writes a snapshot
    const std::string path_;
    const std::string journal_path_;

    // The writer's own (one writer at a time, handed over under commit_mu_).
    int journal_fd_ = -1;
    std::size_t journal_size_ = 0;
    std::size_t snapshot_size_ = 0;

    std::mutex commit_mu_;
    uint64_t durable_ = 0;
    bool writing_ = false;
    std::vector<Waiter> waiters_;
};

Bytes rejection(RelayReject r) {
    const std::string_view name = reject_name(r);
    return Bytes(name.begin(), name.end());
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

/// Writes one reply frame, giving up after `limit`: a peer that stops reading
/// cannot hold its connection (and its place under the cap) for ever.
net::awaitable<void> write_reply(tcp::socket& sock, std::chrono::steady_clock::duration limit, uint8_t type,
                                 std::span<const uint8_t> payload) {
    co_await within(limit, write_frame_async(sock, type, payload), "reply not written");
}

/// Answers one request frame, after the store is durable where the request
/// changed it. Throws when the reply could not be written whole.
net::awaitable<void> serve_request(RelayService& svc, tcp::socket& sock, const Frame& frame,
                                   std::chrono::steady_clock::duration limit) {
    const uint64_t now = now_secs();
    if (frame.type != type_deposit && frame.type != type_pull && frame.type != type_peek) {
        co_await write_reply(sock, limit, type_rejected, text_bytes("unknown"));
        co_return;
    }
    auto parsed = parse_request(frame.payload);
    if (!parsed) {
        co_await write_reply(sock, limit, type_rejected, text_bytes("malformed"));
        co_return;
    }
    auto& [req, blob] = *parsed;
    const std::string tag = hex8(req.token);

    if (frame.type == type_deposit) {
        const std::size_t size = blob.size();
        const Bytes record = journal_deposit(req.token, now, blob);
        uint64_t gen = 0;
        const auto refused = svc.with_store([&](Relay& r) {
            auto result = r.try_deposit(req, std::move(blob), now);
            if (!result) gen = svc.note_change_locked(record);
            return result;
        });
        if (refused) {
            co_await write_reply(sock, limit, type_rejected, rejection(*refused));
            out("[relay] deposit rejected: " + std::string(reject_name(*refused)) + "\n");
            co_return;
        }
        co_await svc.durable(gen);
        co_await write_reply(sock, limit, type_stored, {});
        out("[relay] deposit under " + tag + "… (" + std::to_string(size) + " opaque bytes)\n");
        co_return;
    }

    const bool pull = frame.type == type_pull;
    uint64_t gen = 0;
    std::optional<RelayReject> refused;
    std::vector<RelayEntry> taken;  // a pull's entries, for putting them back
    Bytes reply;
    std::size_t count = 0;
    svc.with_store([&](Relay& r) {
        if (pull) {
            auto got = r.try_pull(req, now, max_payload);
            if (auto* why = std::get_if<RelayReject>(&got)) {
                refused = *why;
                return;
            }
            taken = std::move(std::get<std::vector<RelayEntry>>(got));
            // Recorded even when nothing was taken: the pull dropped the
            // token's expired entries, and later records count on that. Only
            // a pull that burned waits for the disk.
            const uint64_t change = svc.note_change_locked(
                journal_take(req.token, Liveness{now, r.policy().ttl_secs}, static_cast<uint32_t>(taken.size())));
            if (!taken.empty()) gen = change;
            reply = encode_blobs(std::span<const RelayEntry>{taken});
            count = taken.size();
        } else {
            auto got = r.try_peek(req, now, max_payload);
            if (auto* why = std::get_if<RelayReject>(&got)) {
                refused = *why;
                return;
            }
            const auto& blobs = std::get<std::vector<Bytes>>(got);
            reply = encode_blobs(std::span<const Bytes>{blobs});
            count = blobs.size();
        }
    });
    if (refused) {
        co_await write_reply(sock, limit, type_rejected, rejection(*refused));
        if (pull) out("[relay] pull rejected: " + std::string(reject_name(*refused)) + "\n");
        co_return;
    }
    if (gen) co_await svc.durable(gen);
    bool written = true;
    try {
        co_await write_reply(sock, limit, type_blobs, reply);
    } catch (const std::exception&) {
        written = false;
    }
    if (pull) {
        out("[relay] pull " + tag + "… → " + std::to_string(count) + " message(s), burned\n");
        if (!written && !taken.empty()) {
            // Nobody received them: they go back in front of the token's list.
            const Bytes record = journal_put_back(req.token, taken);
            const uint64_t back = svc.with_store([&](Relay& r) {
                r.restore_front(req.token, std::move(taken));
                return svc.note_change_locked(record);
            });
            co_await svc.durable(back);
        }
    } else {
        out("[relay] peek " + tag + "… → " + std::to_string(count) + " record(s)\n");
    }
    if (!written) throw Failure{"reply not written"};
}

net::awaitable<void> serve_connection(std::shared_ptr<RelayService> svc, tcp::socket sock, RelayLimits limits) {
    FrameReader<tcp::socket> reader{sock, reader_capacity};
    for (;;) {
        Frame frame;
        try {
            // A connection that completes no frame within the limit is closed.
            frame = co_await within(limits.idle, reader.next(), "idle");
        } catch (const std::exception&) {
            co_return;
        }
        try {
            co_await serve_request(*svc, sock, frame, limits.idle);
        } catch (const std::exception&) {
            // A reply not written whole (an error, or a peer that stopped
            // reading) may have left part of a frame behind: the stream is
            // out of step, so the connection ends here.
            co_return;
        }
    }
}

net::awaitable<void> sweeper(std::shared_ptr<RelayService> svc) {
    net::steady_timer timer{co_await net::this_coro::executor};
    for (;;) {
        const uint64_t gen = svc->with_store([&](Relay& r) {
            r.sweep(now_secs());
            return svc->note_compaction_locked();
        });
        co_await svc->durable(gen);
        timer.expires_after(sweep_period);
        co_await timer.async_wait(net::use_awaitable);
    }
}

net::awaitable<void> serve_relay(const std::string& bind, RelayPolicy policy, std::string path) {
    const bool open = policy.access.is_open();
    const uint8_t difficulty = policy.pow_difficulty;
    Relay relay{std::move(policy)};
    uint64_t restored = 0;
    try {
        restored = load_store(relay, path);
    } catch (const Failure& e) {
        err("[relay] WARNING: " + std::string(e.what()) + "; starting empty\n");
    }

    tcp::acceptor acceptor = co_await listen_on(bind);
    out("oblivious relay on " + bind + " — " + (open ? "OPEN" : "GATED (shared key)") + " access, PoW " +
        std::to_string(difficulty) + " bits, " + std::to_string(restored) + " msg(s) restored\n");
    if (open) err("[relay] NOTE: running OPEN (no HYLDREX_RELAY_KEY). Anyone may use it; set the key to gate access.\n");
    out("  stores opaque blobs by token, burns on pull, persists to " + quoted_text(path) + "\n");
    co_await serve_relay_on(std::move(acceptor), std::move(relay), std::move(path));
}

}  // namespace

net::awaitable<void> serve_relay_on(tcp::acceptor acceptor, Relay relay, std::string path, RelayLimits limits) {
    auto ex = co_await net::this_coro::executor;
    auto svc = std::make_shared<RelayService>(std::move(relay), std::move(path));
    net::co_spawn(net::make_strand(ex), sweeper(svc), net::detached);

    auto active = std::make_shared<std::atomic<std::size_t>>(0);
    net::steady_timer pause{ex};
    for (;;) {
        auto [ec, sock] = co_await acceptor.async_accept(net::make_strand(ex), net::as_tuple(net::use_awaitable));
        if (ec) {
            // Out of descriptors and the like: wait a little, then accept again.
            err("[relay] WARNING: accept failed: " + ec.message() + "; pausing\n");
            pause.expires_after(std::chrono::milliseconds(100));
            co_await pause.async_wait(net::as_tuple(net::use_awaitable));
            continue;
        }
        if (active->load() >= limits.max_connections) {
            boost::system::error_code ignored;
            sock.close(ignored);
            continue;
        }
        ++*active;
        auto conn_ex = sock.get_executor();
        net::co_spawn(conn_ex, serve_connection(svc, std::move(sock), limits),
                      [active](std::exception_ptr) { --*active; });
    }
}

RelayPolicy policy_from_env() {
    RelayPolicy p;
    p.pow_difficulty = difficulty_from_env();
    if (auto key = access_key_from_env()) p.access = AccessPolicy::gated(key->view());
    p.ttl_secs = ttl_from_env();
    return p;
}

std::string snapshot_tmp_path(const std::string& path) {
    std::string tmp = std::filesystem::path{path}.replace_extension("tmp").string();
    // A snapshot already named *.tmp must not be its own temporary file:
    // truncating it in place would lose it to a crash mid-write.
    if (tmp == path) tmp += ".tmp";
    return tmp;
}

bool replace_file_durably(const std::string& path, const std::string& tmp, std::span<const uint8_t> data) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = !write_all(fd, data) && ::fdatasync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int e = errno ? errno : saved;
        ::unlink(tmp.c_str());
        errno = e;
        return false;
    }
    // The rename itself is durable only once the directory is flushed.
    return !sync_parent_dir(path);
}

std::string journal_path(const std::string& snapshot_path) { return snapshot_path + ".journal"; }

namespace {

/// Moves an existing snapshot that cannot be read out of the way, so that the
/// next persist does not destroy what someone may still recover. Its journal,
/// if any, goes with it.
void set_aside(const std::string& path, int error) {
    const std::string aside = path + ".unreadable-" + std::to_string(now_secs());
    const std::string why = os_error_text(error);
    if (::rename(path.c_str(), aside.c_str()) != 0) throw Failure{"reading relay snapshot: " + why};
    ::rename(journal_path(path).c_str(), journal_path(aside).c_str());
    err("[relay] WARNING: cannot read snapshot " + quoted_text(path) + " (" + why + "); kept as " + quoted_text(aside) +
        ", starting empty\n");
}

/// The snapshot's bytes: empty when there is none, and when it was unreadable
/// and set aside.
Bytes read_snapshot(const std::string& path) {
    auto data = read_file(path);
    if (data) return std::move(*data);
    // Opened but not readable (a directory, an I/O error): nothing of it is used.
    if (errno != ENOENT) set_aside(path, errno);
    return {};
}

}  // namespace

uint64_t load_snapshot(Relay& relay, const std::string& path) { return import_snapshot(relay, read_snapshot(path)); }

uint64_t load_store(Relay& relay, const std::string& path) {
    const Bytes snapshot = read_snapshot(path);
    const uint64_t imported = import_snapshot(relay, snapshot);
    // A journal that cannot be read counts as one naming another snapshot:
    // the first commit replaces it.
    const auto journal = read_file(journal_path(path));
    if (!journal || replay_journal(relay, snapshot, *journal) == 0) return imported;
    return relay.export_entries().size();
}

void run_relay(const std::string& bind) {
    RelayPolicy policy = policy_from_env();
    const std::string path = data_path();
    run_blocking([&] { return serve_relay(bind, std::move(policy), path); });
}

}  // namespace hyldrex::demo
