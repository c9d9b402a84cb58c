// The journal store: the relay's blobs in memory, its snapshot and journal on
// disk, and the group commit between them.
#include "relay/journal_store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

#include <openssl/evp.h>

#include <condition_variable>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <hyldrex/crypto.hpp>

#include "base/failure.hpp"
#include "base/loop.hpp"
#include "profile/durable_file.hpp"
#include "relay/relay_settings.hpp"

namespace hyldrex::demo {
namespace {

/// After the records, a snapshot names the snapshot it replaced: a journal
/// that names that older one was folded into this one before a crash kept it
/// from being replaced.
constexpr std::string_view replaces_label = "hyldrex/v1/relay-snapshot-replaces";
constexpr std::size_t trailer_size = replaces_label.size() + 32;

/// The journal may grow to the snapshot's size, and to this much whatever the
/// snapshot's size, before a commit folds it into a new snapshot: each fold
/// rewrites the whole store, so folding later costs less per change. Loading
/// replays the journal a record at a time, so its length costs disk and the
/// time a start takes, not memory.
constexpr std::size_t journal_floor = std::size_t{64} << 20;
constexpr std::size_t io_chunk = 1 << 20;

std::string os_error_text(int err) { return std::error_code{err, std::system_category()}.message(); }

StoreFault fault_of(int err) { return err == ENOSPC || err == EDQUOT ? StoreFault::Full : StoreFault::Unavailable; }

/// SHA-256 over bytes given piece by piece.
class Sha256Stream {
public:
    Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
    }
    ~Sha256Stream() { EVP_MD_CTX_free(ctx_); }
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::span<const uint8_t> b) {
        if (!b.empty() && EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) fatal("SHA-256");
    }
    BlobHash finish() {
        BlobHash out{};
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != out.size()) fatal("SHA-256");
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

/// Writes through a buffer to a file, hashing what it writes.
class ChunkWriter {
public:
    explicit ChunkWriter(int fd) : fd_(fd) { buf_.reserve(io_chunk); }
    void put(std::span<const uint8_t> b) {
        while (!b.empty() && !error_) {
            const std::size_t n = std::min(b.size(), io_chunk - buf_.size());
            buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
            b = b.subspan(n);
            if (buf_.size() == io_chunk) flush();
        }
    }
    void put_u32(uint32_t v) {
        uint8_t b[4];
        store_u32_be(b, v);
        put(b);
    }
    void put_u64(uint64_t v) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
        put(b);
    }
    std::error_code finish() {
        flush();
        return error_;
    }
    BlobHash hash() { return hash_.finish(); }

private:
    void flush() {
        // Hashed a buffer at a time: one call per MiB, not one per field.
        hash_.update(buf_);
        if (!error_ && !buf_.empty()) error_ = write_all(fd_, buf_);
        buf_.clear();
    }
    int fd_;
    Bytes buf_;
    std::error_code error_;
    Sha256Stream hash_;
};

/// Reads a file through a buffer, hashing what it reads.
class ChunkReader {
public:
    explicit ChunkReader(int fd) : fd_(fd) {}
    /// Fills `out` whole; false at the end of the file (or an error, see error()).
    bool read(std::span<uint8_t> out) {
        while (!out.empty()) {
            if (at_ == buf_.size() && !refill()) return false;
            const std::size_t n = std::min(out.size(), buf_.size() - at_);
            std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
            at_ += n;
            out = out.subspan(n);
        }
        return true;
    }
    /// Fills as much of `out` as the file holds; how much.
    std::size_t read_upto(std::span<uint8_t> out) {
        std::size_t got = 0;
        while (got < out.size()) {
            if (at_ == buf_.size() && !refill()) break;
            const std::size_t n = std::min(out.size() - got, buf_.size() - at_);
            std::copy_n(buf_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin() + static_cast<std::ptrdiff_t>(got));
            at_ += n;
            got += n;
        }
        return got;
    }
    /// Passes over `n` bytes (hashing them); false when the file ends first.
    bool skip(uint64_t n) {
        while (n > 0) {
            if (at_ == buf_.size() && !refill()) return false;
            const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, buf_.size() - at_));
            at_ += k;
            n -= k;
        }
        return true;
    }
    /// The rest of the file, hashed; at most `limit` bytes of it are returned.
    Bytes rest(std::size_t limit) {
        Bytes out;
        for (;;) {
            const std::size_t n = buf_.size() - at_;
            if (out.size() < limit) {
                const std::size_t k = std::min(n, limit - out.size());
                out.insert(out.end(), buf_.begin() + static_cast<std::ptrdiff_t>(at_),
                           buf_.begin() + static_cast<std::ptrdiff_t>(at_ + k));
            }
            at_ = buf_.size();
            if (!refill()) return out;
        }
    }
    int error() const { return error_; }
    BlobHash hash() {
        hash_.update(std::span<const uint8_t>{buf_}.first(at_));
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
        return hash_.finish();
    }

private:
    bool refill() {
        hash_.update(std::span<const uint8_t>{buf_}.first(at_));
        buf_.resize(io_chunk);
        at_ = 0;
        for (;;) {
            const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) error_ = errno;
            buf_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            return n > 0;
        }
    }
    int fd_;
    Bytes buf_;
    std::size_t at_ = 0;
    int error_ = 0;
    Sha256Stream hash_;
};

struct SnapshotRead {
    uint64_t announced = 0;  // the record count of its header
    uint64_t imported = 0;
    bool whole = true;       // every announced record was read, and nothing but the trailer follows them
    uint64_t excess = 0;     // whole records found after the announced ones
    std::optional<BlobHash> replaces;
    BlobHash hash{};
};

/// Counts the whole records in `head` followed by the rest of `in`.
uint64_t count_snapshot_records(std::span<const uint8_t> head, ChunkReader& in) {
    const auto take = [&](std::span<uint8_t> out) {
        const std::size_t k = std::min(out.size(), head.size());
        std::copy_n(head.begin(), k, out.begin());
        head = head.subspan(k);
        return in.read_upto(out.subspan(k)) == out.size() - k;
    };
    const auto skip = [&](uint64_t n) {
        const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, head.size()));
        head = head.subspan(k);
        return in.skip(n - k);
    };
    uint64_t count = 0;
    uint8_t rec[44];
    while (take(rec) && skip(load_u32_be(rec + 40))) ++count;
    return count;
}

/// Streams the snapshot into `relay`: each blob is allocated once, at its size.
SnapshotRead read_snapshot_stream(Relay& relay, int fd) {
    SnapshotRead out;
    ChunkReader in{fd};
    uint8_t head[4];
    if (const std::size_t got = in.read_upto(head); got < sizeof head) {
        // An empty file is an empty store; one shorter than a count is damaged.
        out.whole = got == 0;
        in.rest(0);
        out.hash = in.hash();
        if (in.error()) throw std::system_error{in.error(), std::system_category()};
        return out;
    }
    out.announced = load_u32_be(head);
    for (uint64_t i = 0; i < out.announced; ++i) {
        uint8_t rec[44];
        if (!in.read(rec)) {
            out.whole = false;
            break;
        }
        RelayToken token;
        std::copy_n(rec, 32, token.begin());
        const uint64_t at = ByteReader{std::span<const uint8_t>{rec + 32, 8}}.u64_be();
        const uint32_t len = load_u32_be(rec + 40);
        Bytes blob;
        // A damaged length must not make us allocate gigabytes: grow as read.
        if (len <= io_chunk) {
            blob.resize(len);
            if (!in.read(blob)) {
                out.whole = false;
                break;
            }
        } else {
            bool ok = true;
            while (blob.size() < len && ok) {
                const std::size_t k = std::min<std::size_t>(io_chunk, len - blob.size());
                const std::size_t was = blob.size();
                blob.resize(was + k);
                ok = in.read(std::span<uint8_t>{blob}.subspan(was));
            }
            if (!ok) {
                out.whole = false;
                break;
            }
        }
        relay.import_entry(token, at, std::move(blob));
        ++out.imported;
    }
    if (out.whole) {
        // After the records: nothing (the older form), or the trailer. Any
        // other bytes mean a damaged count, with records after it unread.
        std::array<uint8_t, trailer_size + 1> tail{};
        const std::size_t got = in.read_upto(tail);
        if (got == trailer_size && std::equal(replaces_label.begin(), replaces_label.end(), tail.begin())) {
            BlobHash h;
            std::copy_n(tail.begin() + static_cast<std::ptrdiff_t>(replaces_label.size()), h.size(), h.begin());
            out.replaces = h;
        } else if (got > 0) {
            out.whole = false;
            out.excess = count_snapshot_records(std::span<const uint8_t>{tail}.first(got), in);
        }
    }
    in.rest(0);
    if (in.error()) throw std::system_error{in.error(), std::system_category()};
    out.hash = in.hash();
    return out;
}

/// Writes the snapshot of `mem` with its trailer; the file's SHA-256 in `hash`.
std::error_code write_snapshot_stream(int fd, const MemoryBlobStore& mem, const BlobHash& replaces, BlobHash& hash) {
    ChunkWriter w{fd};
    w.put_u32(static_cast<uint32_t>(mem.entry_count()));
    mem.visit([&](const RelayToken& token, const RelayEntry& e) {
        w.put(token);
        w.put_u64(e.deposited_at);
        w.put_u32(static_cast<uint32_t>(e.blob.size()));
        w.put(e.blob);
    });
    w.put(as_bytes(replaces_label));
    w.put(replaces);
    const std::error_code ec = w.finish();
    hash = w.hash();
    return ec;
}

/// Replays the journal open at `fd` onto what the snapshot `snap` loaded, a
/// record at a time, so that loading holds each blob once and never the
/// journal whole. Records what it found in `load`; true when the journal is
/// damaged (or names neither this snapshot nor the one it replaced).
bool replay_journal_stream(Relay& relay, int fd, const SnapshotRead& snap, const SeenSink& seen, StoreLoad& load) {
    ChunkReader in{fd};
    std::array<uint8_t, journal_header_size> header{};
    const std::size_t got = in.read_upto(header);
    const auto checked = [&] {
        if (in.error()) throw std::system_error{in.error(), std::system_category()};
    };
    const bool labelled = got == header.size() && std::equal(journal_label.begin(), journal_label.end(), header.begin());
    const auto names = [&](const BlobHash& h) {
        return labelled && std::equal(h.begin(), h.end(), header.begin() + static_cast<std::ptrdiff_t>(journal_label.size()));
    };
    if (!names(snap.hash)) {
        checked();
        if (got == header.size() && snap.replaces &&
            std::equal(snap.replaces->begin(), snap.replaces->end(), header.begin() + static_cast<std::ptrdiff_t>(journal_label.size())))
            return false;  // the snapshot already holds this journal's changes: the process
                           // stopped between writing the snapshot and starting its journal
        if (got == 0) return false;  // empty: nothing was written to it
        // Another snapshot's journal, or no journal at all: its records are unread.
        Bytes rest(header.begin(), header.begin() + static_cast<std::ptrdiff_t>(got));
        const Bytes tail = in.rest(SIZE_MAX);
        checked();
        rest.insert(rest.end(), tail.begin(), tail.end());
        const std::span<const uint8_t> j{rest};
        load.unread += count_framed_records(j.size() > journal_header_size ? j.subspan(journal_header_size) : j);
        return true;
    }
    std::size_t valid = journal_header_size;
    Bytes record;
    for (;;) {
        uint8_t len_bytes[4];
        const std::size_t head = in.read_upto(len_bytes);
        checked();
        if (head == 0) break;
        record.assign(len_bytes, len_bytes + head);
        const uint64_t len = head == 4 ? load_u32_be(len_bytes) : 0;
        // A length past any record is left to the judgement below.
        if (head == 4 && len <= journal_max_record_body) {
            record.resize(4 + len + 8);
            const std::size_t body = in.read_upto(std::span<uint8_t>{record}.subspan(4));
            checked();
            record.resize(4 + body);
            const JournalReplay one = replay_journal_tail(relay, record, seen);
            if (one.applied == 1 && one.unread == 0 && !one.torn_end) {
                valid += record.size();
                continue;
            }
        }
        // Not a whole, good record: judge it with everything after it
        // (a torn tail, zeros, or damage and what follows it).
        const Bytes tail = in.rest(SIZE_MAX);
        checked();
        record.insert(record.end(), tail.begin(), tail.end());
        const JournalReplay r = replay_journal_tail(relay, record, seen);
        valid += r.valid_bytes;
        if (r.unread > 0) {
            load.unread += r.unread;
            return true;
        }
        break;
    }
    load.journal_reusable = valid;
    return false;
}

std::string corrupt_name(const std::string& path, uint64_t when) { return path + ".corrupt-" + std::to_string(when); }

}  // namespace

Bytes snapshot_with_trailer(const Relay& relay, const BlobHash& replaces) {
    Bytes out = snapshot_bytes(relay);
    out.insert(out.end(), replaces_label.begin(), replaces_label.end());
    out.insert(out.end(), replaces.begin(), replaces.end());
    return out;
}

StoreLoad load_journal_files(Relay& relay, const std::string& path, const SeenSink& seen) {
    StoreLoad load;
    SnapshotRead snap;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        const int e = errno;
        const std::string aside = path + ".unreadable-" + std::to_string(now_secs());
        if (::rename(path.c_str(), aside.c_str()) != 0)
            throw Failure{"reading relay snapshot: " + os_error_text(e)};
        ::rename(journal_path(path).c_str(), journal_path(aside).c_str());
        err("[relay] WARNING: cannot read snapshot \"" + path + "\" (" + os_error_text(e) + "); kept as \"" + aside +
            "\", starting empty\n");
        snap.hash = sha256({});
    } else if (fd < 0) {
        snap.hash = sha256({});
    } else {
        try {
            snap = read_snapshot_stream(relay, fd);
        } catch (const std::system_error& e) {
            // Opened but not readable (a directory, an I/O error): nothing of it is used.
            ::close(fd);
            const std::string aside = path + ".unreadable-" + std::to_string(now_secs());
            if (::rename(path.c_str(), aside.c_str()) != 0)
                throw Failure{"reading relay snapshot: " + std::string(e.what())};
            ::rename(journal_path(path).c_str(), journal_path(aside).c_str());
            err("[relay] WARNING: cannot read snapshot \"" + path + "\" (" + e.code().message() + "); kept as \"" +
                aside + "\", starting empty\n");
            load.snapshot_hash = sha256({});
            load.entries = relay.entry_count();
            return load;
        }
        ::close(fd);
    }
    load.snapshot_hash = snap.hash;
    if (!snap.whole) {
        load.damaged = true;
        load.unread += snap.announced - snap.imported + snap.excess;
    }

    const std::string jpath = journal_path(path);
    bool journal_exists = false;
    if (const int jfd = ::open(jpath.c_str(), O_RDONLY | O_CLOEXEC); jfd >= 0) {
        journal_exists = true;
        try {
            if (replay_journal_stream(relay, jfd, snap, seen, load)) load.damaged = true;
        } catch (const std::system_error&) {
            load.damaged = true;  // not readable to its end: kept aside with the snapshot
        }
        ::close(jfd);
    } else if (errno != ENOENT) {
        load.damaged = true;
    }

    if (load.damaged) {
        load.journal_reusable.reset();
        const uint64_t when = now_secs();
        std::string kept;
        if (fd >= 0) {
            if (::rename(path.c_str(), corrupt_name(path, when).c_str()) != 0)
                throw Failure{"setting the relay snapshot aside: " + os_error_text(errno)};
            kept = "\"" + corrupt_name(path, when) + "\"";
        }
        if (journal_exists) {
            if (::rename(jpath.c_str(), corrupt_name(jpath, when).c_str()) != 0)
                throw Failure{"setting the relay journal aside: " + os_error_text(errno)};
            kept += std::string(kept.empty() ? "" : " and ") + "\"" + corrupt_name(jpath, when) + "\"";
        }
        err("[relay] WARNING: the relay store did not read to its end: " + std::to_string(load.unread) +
            " record(s) could not be read; loaded up to the first bad record; kept " + kept + "\n");
    }
    load.entries = relay.entry_count();
    return load;
}

// --- The store ------------------------------------------------------------------

struct JournalStore::State {
    State(std::string p, StoreLimits l)
        : path(std::move(p)), jpath(journal_path(path)), limits(l), relay(policy_of(l), make_mem()) {}

    static RelayPolicy policy_of(const StoreLimits& l) {
        RelayPolicy p;
        p.ttl_secs = l.ttl_secs;
        return p;
    }
    std::unique_ptr<BlobStore> make_mem() {
        auto m = std::make_unique<MemoryBlobStore>();
        mem = m.get();
        return m;
    }

    enum class Kind : uint8_t { Deposit, Take, Keep };
    /// One change waiting for the disk: its record, and how to undo it.
    struct Change {
        Kind kind;
        RelayToken token{};
        Bytes record;
        std::shared_ptr<std::vector<RelayEntry>> taken;  // Take: the entries, handed to the pull once durable
    };
    /// A waiting coroutine's continuation, whatever its handler's type.
    struct Continuation {
        virtual ~Continuation() = default;
        virtual void operator()(std::optional<StoreFault> fault) = 0;
    };
    template <typename Handler>
    struct ContinuationOf final : Continuation {
        explicit ContinuationOf(Handler&& h) : handler(std::move(h)) {}
        void operator()(std::optional<StoreFault> fault) override { std::move(handler)(fault); }
        Handler handler;
    };
    using Resume = std::unique_ptr<Continuation>;
    /// A request waiting for its change to be resolved: the coroutine's own
    /// continuation, resumed on its own executor.
    struct Waiter {
        uint64_t gen;
        net::any_io_executor ex;
        Resume resume;
    };

    const std::string path;
    const std::string jpath;
    const StoreLimits limits;

    std::mutex mu;  // the store: everything down to `seen_by_time`
    MemoryBlobStore* mem = nullptr;
    Relay relay;    // its store is `mem`; used for loading and journal replay
    std::unordered_map<RequestId, uint64_t, ProcessKeyedHash> seen;
    std::multimap<uint64_t, RequestId> seen_by_time;
    uint64_t changes = 0;
    std::vector<Change> pending;
    std::size_t pending_bytes = 0;
    bool compact = true;

    // The writer thread's own.
    int journal_fd = -1;
    bool journal_ok = false;        // journal_fd ends in whole records, all flushed
    std::size_t journal_size = 0;
    std::size_t snapshot_size = 0;
    BlobHash snapshot_hash{};       // of the snapshot the journal follows

    std::mutex commit_mu;  // what follows, down to `failures`
    std::condition_variable commit_wake;
    uint64_t durable = 0;  // every change up to this one is resolved
    bool stopping = false;
    std::vector<Waiter> waiters;
    // Changes resolved as failed: the last change of each failed run -> its
    // first change and the fault. Failures are rare; the map stays small.
    std::map<uint64_t, std::pair<uint64_t, StoreFault>> failures;

    std::optional<StoreFault> failure_of_locked(uint64_t gen) const {
        const auto it = failures.lower_bound(gen);
        if (it != failures.end() && it->second.first <= gen) return it->second.second;
        return std::nullopt;
    }

    void remember_locked(const RequestId& id, uint64_t forget_after) {
        if (seen.emplace(id, forget_after).second) seen_by_time.emplace(forget_after, id);
    }
    void prune_locked(uint64_t now) {
        const auto end = seen_by_time.lower_bound(now);
        for (auto it = seen_by_time.begin(); it != end; ++it) seen.erase(it->second);
        seen_by_time.erase(seen_by_time.begin(), end);
    }
    uint64_t note_locked(Change c) {
        pending_bytes += c.record.size();
        pending.push_back(std::move(c));
        return ++changes;
    }

    std::thread writer;

    /// Posts the continuation; `w.ex`, and with it the loop's counted work,
    /// is let go only once the post has returned.
    static void resume(Waiter w, std::optional<StoreFault> fault) {
        net::post(w.ex, [r = std::move(w.resume), fault] { (*r)(fault); });
    }

    /// Waits until change `gen` is resolved; its fault, or nothing when
    /// durable. The writer thread does the writing, so a loop thread never
    /// blocks on the disk, and a waiting request costs one handler.
    net::awaitable<std::optional<StoreFault>> durable_wait(uint64_t gen) {
        {
            std::lock_guard lock{commit_mu};
            if (durable >= gen) co_return failure_of_locked(gen);
        }
        co_return co_await net::async_initiate<decltype(net::use_awaitable), void(std::optional<StoreFault>)>(
            [this, gen](auto handler) {
                // The executor keeps its loop's work counted until the
                // writer thread has finished posting to it: otherwise the
                // resumed request could end the loop, and its owner destroy
                // it, while the post is still waking the loop's thread.
                net::any_io_executor ex =
                    net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
                Waiter w{gen, std::move(ex),
                         std::make_unique<ContinuationOf<decltype(handler)>>(std::move(handler))};
                std::unique_lock lock{commit_mu};
                if (durable >= gen || stopping) {
                    // Once closed, nothing more is written.
                    const auto fault = durable >= gen ? failure_of_locked(gen) : StoreFault::Unavailable;
                    lock.unlock();
                    resume(std::move(w), fault);
                    return;
                }
                const bool idle = waiters.empty();
                waiters.push_back(std::move(w));
                lock.unlock();
                if (idle) commit_wake.notify_one();
            },
            net::use_awaitable);
    }

    /// Starts the writer thread, which keeps `self` (this state) alive until
    /// it ends.
    void start_writer(std::shared_ptr<State> self) {
        writer = std::thread{[self = std::move(self)] { self->writer_main(); }};
    }
    /// Lets the writer finish what waits and end. Called on the writer thread
    /// itself (a resumed request that was the last owner of the store is let
    /// go there when its loop has shut down), it does not wait for it.
    void stop_writer() {
        if (!writer.joinable()) return;
        {
            std::lock_guard lock{commit_mu};
            stopping = true;
        }
        commit_wake.notify_one();
        if (writer.get_id() == std::this_thread::get_id()) writer.detach();
        else writer.join();
    }
    ~State() {
        if (journal_fd >= 0) ::close(journal_fd);
    }

    /// The writer thread: while someone waits, take every change made so
    /// far, write it, and resume who it covers. Changes made during a write
    /// share the next one.
    void writer_main() {
        std::unique_lock lock{commit_mu};
        for (;;) {
            commit_wake.wait(lock, [this] { return stopping || !waiters.empty(); });
            if (waiters.empty()) return;
            lock.unlock();
            const auto [gen, fault] = commit();
            lock.lock();
            if (fault && gen > durable) failures[gen] = {durable + 1, *fault};
            durable = std::max(durable, gen);
            std::vector<Waiter> ready;
            std::size_t kept = 0;
            for (Waiter& w : waiters) {
                if (w.gen <= durable) ready.push_back(std::move(w));
                else waiters[kept++] = std::move(w);
            }
            waiters.resize(kept);
            lock.unlock();
            for (Waiter& w : ready) resume(std::move(w), fault);
            ready.clear();
            lock.lock();
        }
    }

    /// Writes every change made so far: the last change it covers, and the
    /// fault when the write failed (every change it covers then undone).
    std::pair<uint64_t, std::optional<StoreFault>> commit() {
        uint64_t gen;
        std::optional<StoreFault> fault;
        int error = 0;
        std::vector<Change> batch;
        std::unique_lock lock{mu};
        gen = changes;
        const bool fold = compact || !journal_ok ||
                          journal_size + pending_bytes > std::max(snapshot_size, journal_floor);
        bool done = false;
        if (fold) {
            // The snapshot holds every change made so far.
            if (write_snapshot_locked()) {
                pending.clear();
                pending_bytes = 0;
                done = true;
            } else if (!journal_ok) {
                error = errno;
            }
        }
        if (!done && error == 0) {
            batch.swap(pending);
            pending_bytes = 0;
            lock.unlock();
            error = append(batch);
            lock.lock();
        }
        if (error != 0) {
            fault = fault_of(error);
            err("[relay] WARNING: could not persist state: " + os_error_text(error) + "\n");
            // Every change not on disk is undone, newest first, and
            // refused; remembered requests and put-backs stay and are
            // written with the next commit.
            std::vector<Change> keep;
            undo_locked(pending, keep);
            undo_locked(batch, keep);
            pending.clear();
            pending_bytes = 0;
            for (auto it = keep.rbegin(); it != keep.rend(); ++it) {
                pending_bytes += it->record.size();
                pending.push_back(std::move(*it));
            }
            gen = changes;
        }
        lock.unlock();
        batch.clear();  // the records are freed outside the store's lock
        return {gen, fault};
    }

    void undo_locked(std::vector<Change>& changes_list, std::vector<Change>& keep) {
        for (auto it = changes_list.rbegin(); it != changes_list.rend(); ++it) {
            switch (it->kind) {
            case Kind::Deposit: mem->pop_back(it->token); break;
            case Kind::Take:
                mem->put_front(it->token, std::move(*it->taken));
                it->taken->clear();
                break;
            case Kind::Keep: keep.push_back(std::move(*it)); break;
            }
        }
    }

    /// Appends the records and flushes them; 0, or the errno of the failure,
    /// the journal then cut back to its last whole record.
    int append(const std::vector<Change>& batch) {
        std::vector<iovec> iov;
        std::size_t total = 0;
        for (const auto& c : batch) {
            if (c.record.empty()) continue;
            iov.push_back({const_cast<uint8_t*>(c.record.data()), c.record.size()});
            total += c.record.size();
        }
        if (total == 0) return 0;
        std::size_t done = 0;
        std::size_t first = 0;
        while (done < total) {
            const int n_iov = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
            const ssize_t n = ::pwritev(journal_fd, iov.data() + first, n_iov, static_cast<off_t>(journal_size + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail_append(n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
            std::size_t k = static_cast<std::size_t>(n);
            while (k > 0 && first < iov.size()) {
                if (k >= iov[first].iov_len) {
                    k -= iov[first].iov_len;
                    ++first;
                } else {
                    iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + k;
                    iov[first].iov_len -= k;
                    k = 0;
                }
            }
        }
        if (::fdatasync(journal_fd) != 0) {
            // What a failed flush left in the cache cannot be trusted: the
            // next commit starts over from a snapshot.
            const int e = errno;
            journal_ok = false;
            return e;
        }
        journal_size += total;
        return 0;
    }
    int fail_append(int e) {
        // Cut off what part of the records made it, so the next append starts
        // right after the last whole record. Failing that, start over from a
        // snapshot.
        if (::ftruncate(journal_fd, static_cast<off_t>(journal_size)) != 0) journal_ok = false;
        return e;
    }

    /// Writes a snapshot of the store and a fresh journal naming it, holding
    /// the store lock (the snapshot is streamed from memory, never copied
    /// whole). False (errno set) on failure; the old snapshot and journal are
    /// then in place, and the old journal still usable when `journal_ok`.
    bool write_snapshot_locked() {
        BlobHash hash{};
        const BlobHash replaces = snapshot_hash;
        std::error_code ec;
        DurableResult snap = create_durably(path, [&](int fd) {
            ec = write_snapshot_stream(fd, *mem, replaces, hash);
            return ec;
        });
        if (!snap) {
            errno = snap.error.value();
            return false;
        }
        struct stat st{};
        snapshot_size = ::fstat(snap.file.fd(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        snapshot_hash = hash;
        compact = false;
        // From here the old journal no longer applies: the snapshot holds it.
        if (journal_fd >= 0) ::close(journal_fd);
        journal_fd = -1;
        journal_ok = false;
        Bytes head = journal_header_from_hash(hash);
        for (const auto& [id, until] : seen) {
            const Bytes r = journal_seen(id, until);
            head.insert(head.end(), r.begin(), r.end());
        }
        DurableResult j = create_durably(jpath, head);
        if (!j) {
            errno = j.error.value();
            // The snapshot is in place and holds everything: the commit is
            // durable, only the next one needs a journal.
            compact = true;
            return true;
        }
        journal_fd = j.file.release();
        journal_ok = true;
        journal_size = head.size();
        return true;
    }
};

JournalStore::JournalStore(std::string path, StoreLimits limits)
    : s_(std::make_shared<State>(std::move(path), limits)) {}

JournalStore::~JournalStore() { s_->stop_writer(); }

net::awaitable<uint64_t> JournalStore::open() {
    StoreLoad load;
    {
        std::lock_guard lock{s_->mu};
        load = load_journal_files(s_->relay, s_->path,
                                  [this](const RequestId& id, uint64_t until) { s_->remember_locked(id, until); });
        s_->snapshot_hash = load.snapshot_hash;
        s_->compact = true;
        // An undamaged journal is appended to from its last whole record, so
        // a store on a full disk can take changes again once a little room
        // frees up; folding into a new snapshot waits for the first expiry.
        if (load.journal_reusable) {
            const int fd = ::open(s_->jpath.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            struct stat st{};
            if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(*load.journal_reusable)) == 0 &&
                ::stat(s_->path.c_str(), &st) == 0) {
                s_->journal_fd = fd;
                s_->journal_ok = true;
                s_->journal_size = *load.journal_reusable;
                s_->snapshot_size = static_cast<std::size_t>(st.st_size);
                s_->compact = false;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    s_->start_writer(s_);
    co_return load.entries;
}

std::string JournalStore::describe() const { return s_->path; }

std::size_t JournalStore::remembered() const {
    std::lock_guard lock{s_->mu};
    return s_->seen.size();
}

net::awaitable<std::optional<StoreFault>> JournalStore::remember(const RequestId& id, uint64_t forget_after,
                                                                  uint64_t now) {
    std::lock_guard lock{s_->mu};
    s_->prune_locked(now);
    if (s_->seen.contains(id)) co_return StoreFault::Replay;
    s_->remember_locked(id, forget_after);
    // Written with the next commit: before the change this request makes.
    State::Change c{State::Kind::Keep, {}, journal_seen(id, forget_after), nullptr};
    s_->pending_bytes += c.record.size();
    s_->pending.push_back(std::move(c));
    co_return std::nullopt;
}

net::awaitable<std::optional<StoreFault>> JournalStore::deposit(const RelayToken& token, Bytes blob, uint64_t now) {
    uint64_t gen;
    {
        Bytes record = journal_deposit(token, now, blob);
        const uint64_t cost = blob.size() + MemoryBlobStore::entry_overhead;
        std::lock_guard lock{s_->mu};
        if (s_->mem->total_bytes() + cost > s_->limits.max_bytes ||
            s_->mem->token_bytes(token) + cost > s_->limits.max_token_bytes)
            co_return StoreFault::Full;
        s_->mem->append(token, RelayEntry{std::move(blob), now});
        gen = s_->note_locked(State::Change{State::Kind::Deposit, token, std::move(record), nullptr});
    }
    co_return co_await s_->durable_wait(gen);
}

net::awaitable<StoreResult<std::vector<Bytes>>> JournalStore::peek(const RelayToken& token, uint64_t now,
                                                                   std::size_t max_reply_bytes) {
    std::lock_guard lock{s_->mu};
    co_return s_->mem->peek_live(token, Liveness{now, s_->limits.ttl_secs}, max_reply_bytes);
}

net::awaitable<StoreResult<std::vector<RelayEntry>>> JournalStore::pull(const RelayToken& token, uint64_t now,
                                                                        std::size_t max_reply_bytes) {
    uint64_t gen;
    auto taken = std::make_shared<std::vector<RelayEntry>>();
    {
        std::lock_guard lock{s_->mu};
        const Liveness live{now, s_->limits.ttl_secs};
        *taken = s_->mem->take_live(token, live, max_reply_bytes);
        // Recorded even when nothing was taken: the pull dropped the token's
        // expired entries, and later records count on that. Only a pull that
        // took something waits for the disk.
        const bool burned = !taken->empty();
        gen = s_->note_locked(State::Change{burned ? State::Kind::Take : State::Kind::Keep, token,
                                            journal_take(token, live, static_cast<uint32_t>(taken->size())),
                                            burned ? taken : nullptr});
        if (!burned) co_return std::vector<RelayEntry>{};
    }
    if (const auto fault = co_await s_->durable_wait(gen)) co_return *fault;
    co_return std::move(*taken);
}

net::awaitable<std::optional<StoreFault>> JournalStore::put_back(const RelayToken& token,
                                                                 std::vector<RelayEntry> entries) {
    if (entries.empty()) co_return std::nullopt;
    uint64_t gen;
    {
        Bytes record = journal_put_back(token, entries);
        std::lock_guard lock{s_->mu};
        s_->mem->put_front(token, std::move(entries));
        gen = s_->note_locked(State::Change{State::Kind::Keep, token, std::move(record), nullptr});
    }
    co_return co_await s_->durable_wait(gen);
}

net::awaitable<void> JournalStore::expire(uint64_t now) {
    uint64_t gen;
    {
        std::lock_guard lock{s_->mu};
        s_->mem->sweep(Liveness{now, s_->limits.ttl_secs});
        s_->prune_locked(now);
        s_->compact = true;
        gen = ++s_->changes;
    }
    co_await s_->durable_wait(gen);
}

net::awaitable<void> JournalStore::close() {
    uint64_t gen;
    {
        std::lock_guard lock{s_->mu};
        gen = s_->changes;
    }
    if (gen) co_await s_->durable_wait(gen);
    s_->stop_writer();
    std::lock_guard lock{s_->mu};
    if (s_->journal_fd >= 0) ::close(s_->journal_fd);
    s_->journal_fd = -1;
}

}  // namespace hyldrex::demo
