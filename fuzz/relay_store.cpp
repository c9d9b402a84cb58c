// Fuzz target: the relay store's files, its snapshot and the journal beside it,
// read by the loader the server starts with (from files in a scratch directory).
// Fuzzed bytes as a snapshot load exactly their complete leading entries, and
// are marked damaged exactly when an announced entry is missing; they write
// back to a snapshot that loads the same store. Fuzzed bytes as a journal load
// as the pure replay reads them and leave a store that snapshots faithfully.
// A relay driven by the input (deposits, pulls, put-backs, accepted requests,
// compactions) keeps its journal as the server does: loading the snapshot and
// the journal gives the relay's store and the accepted requests; loading a
// journal cut anywhere gives the store as it was after the last whole record;
// a journal with one flipped bit gives the store as it was before the damaged
// record; and after a compaction the journal of the replaced snapshot, left
// behind by a crash, is recognised as folded in rather than as damage.
#include <hyldrex/crypto.hpp>
#include <hyldrex/relay.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>
#include <tuple>
#include <variant>
#include <vector>

#include "relay/journal_store.hpp"
#include "relay/relay_journal.hpp"
#include "script.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

/// A store as the loader must rebuild it: per token, its entries in order.
using Contents = std::map<RelayToken, std::vector<std::pair<uint64_t, Bytes>>>;

Contents contents(const Relay& relay) {
    Contents out;
    for (auto& e : relay.export_entries()) out[e.token].emplace_back(e.deposited_at, std::move(e.blob));
    return out;
}

RelayPolicy policy() {
    RelayPolicy p;
    p.pow_difficulty = 0;
    p.ttl_secs = 100;  // short, so that pulls also drop expired entries
    return p;
}

/// The snapshot's complete leading entries, read by the format's own rules.
Contents expected_import(std::span<const uint8_t> in, uint64_t& count, std::size_t* used = nullptr) {
    Contents out;
    count = 0;
    if (used) *used = 0;
    if (in.size() < 4) return out;
    ByteReader r{in};
    const uint32_t n = r.u32_be();
    for (uint32_t i = 0; i < n && r.remaining() >= 44; ++i) {
        RelayToken token;
        r.copy(token);
        const uint64_t at = r.u64_be();
        const uint32_t len = r.u32_be();
        if (r.remaining() < len) break;
        const auto blob = r.take(len);
        out[token].emplace_back(at, Bytes(blob.begin(), blob.end()));
        ++count;
    }
    if (used) *used = in.size() - r.remaining();
    return out;
}

/// The whole snapshot records at the start of `bytes`.
uint64_t whole_records(std::span<const uint8_t> bytes) {
    uint64_t n = 0;
    ByteReader r{bytes};
    while (r.remaining() >= 44) {
        r.take(40);
        const uint32_t len = r.u32_be();
        if (r.remaining() < len) break;
        r.take(len);
        ++n;
    }
    return n;
}

/// A scratch directory for the files the loader reads, emptied before each
/// load and removed at exit.
struct Scratch {
    std::filesystem::path dir;
    Scratch() {
        const std::filesystem::path shm{"/dev/shm"};
        const auto base = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
        std::string tmpl = (base / "hyldrex-fuzz-relay-XXXXXX").string();
        require(::mkdtemp(tmpl.data()) != nullptr);
        dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const std::filesystem::path& scratch() {
    static const Scratch s;
    return s.dir;
}

/// Runs `f` with standard error sent to /dev/null: the loader warns of every
/// damaged file it sets aside, which here is most inputs. Sanitizer reports
/// keep going to the real standard error.
template <typename F>
void without_warnings(F&& f) {
    static const int real_stderr = [] {
        const int fd = ::dup(2);
        require(fd >= 0);
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        return fd;
    }();
    static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    require(null >= 0);
    std::fflush(stderr);
    ::dup2(null, 2);
    f();
    std::fflush(stderr);
    ::dup2(real_stderr, 2);
}

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    require(static_cast<bool>(out.flush()));
}

using Seen = std::vector<std::pair<RequestId, uint64_t>>;

/// What the server's loader made of a snapshot file and a journal file.
struct Loaded {
    Contents store;
    Seen seen;
    StoreLoad load;
};

/// Loads a snapshot and a journal (none when `journal` is nothing) from files,
/// as the server does on start.
Loaded load_files(std::span<const uint8_t> snapshot, std::optional<std::span<const uint8_t>> journal) {
    const auto& dir = scratch();
    for (const auto& f : std::filesystem::directory_iterator{dir}) std::filesystem::remove(f.path());
    const std::string path = (dir / "relay.store").string();
    write_bytes(path, snapshot);
    if (journal) write_bytes(journal_path(path), *journal);
    Relay relay{policy()};
    Loaded out;
    without_warnings([&] {
        out.load = load_journal_files(relay, path,
                                      [&](const RequestId& id, uint64_t until) { out.seen.emplace_back(id, until); });
    });
    out.store = contents(relay);
    require(out.load.entries == relay.entry_count());
    return out;
}

/// Loads a snapshot and a journal as the server does on start.
Contents load(std::span<const uint8_t> snapshot, std::span<const uint8_t> journal, std::size_t* applied = nullptr) {
    const Loaded l = load_files(snapshot, journal);
    if (applied) {
        // The pure replay agrees with the loader on what the journal holds.
        Relay relay{policy()};
        import_snapshot(relay, snapshot);
        *applied = replay_journal(relay, snapshot, journal);
        require(contents(relay) == l.store);
    }
    return l.store;
}

/// A relay run by the input, journalled as the server journals it.
void check_journalled_run(std::span<const uint8_t> in) {
    const uint64_t start = 1'700'000'000;
    Relay relay{policy()};
    Bytes snapshot = snapshot_bytes(relay);
    Bytes journal = journal_header(snapshot);
    // The store after each whole record of the journal, by the record's end.
    std::vector<std::pair<std::size_t, Contents>> after{{journal.size(), contents(relay)}};
    // The accepted requests the journal records, in order.
    Seen seen;
    // The snapshot the present one replaced, and its journal as a crash
    // between the two writes would leave it.
    std::optional<std::pair<Bytes, Bytes>> replaced;
    std::vector<RelayEntry> last_pull;
    RelayToken last_token{};
    uint64_t salt = 0, now = start;

    auto request = [&](const RelayToken& token) {
        Request req;
        req.token = token;
        req.timestamp = now;
        req.salt = ++salt;
        return req;
    };
    auto record = [&](const Bytes& rec) {
        journal.insert(journal.end(), rec.begin(), rec.end());
        after.emplace_back(journal.size(), contents(relay));
    };

    FuzzScript ops{in};
    for (int steps = 0; ops.more() && steps < 64; ++steps) {
        const uint8_t op = ops.u8();
        RelayToken token{};
        token[0] = static_cast<uint8_t>((op >> 3) & 3);
        now += ops.u8() % 64;
        switch (op % 6) {
        case 0:
        case 1: {  // a deposit
            const auto blob = ops.take(ops.u8());
            require(!relay.try_deposit(request(token), Bytes(blob.begin(), blob.end()), now));
            record(journal_deposit(token, now, blob));
            break;
        }
        case 2: {  // a pull whose reply holds at most so many bytes
            const std::size_t cap = blob_list_header_size + std::size_t{ops.u8()} * 4;
            auto taken = relay.try_pull(request(token), now, cap);
            require(std::holds_alternative<std::vector<RelayEntry>>(taken));
            last_pull = std::get<std::vector<RelayEntry>>(std::move(taken));
            last_token = token;
            record(journal_take(token, Liveness{now, policy().ttl_secs}, static_cast<uint32_t>(last_pull.size())));
            break;
        }
        case 3:  // the last pull's reply could not be written: its entries go back
            if (last_pull.empty()) break;
            relay.restore_front(last_token, last_pull);
            record(journal_put_back(last_token, last_pull));
            last_pull.clear();
            break;
        case 4: {  // a sweep: the next commit writes a snapshot naming the one it replaces, and a fresh journal
            relay.sweep(now);
            replaced.emplace(snapshot, journal);
            snapshot = snapshot_with_trailer(relay, sha256(snapshot));
            journal = journal_header(snapshot);
            after.assign({{journal.size(), contents(relay)}});
            seen.clear();
            break;
        }
        case 5: {  // an accepted request, remembered until a later time
            RequestId id{};
            id[0] = ops.u8();
            id[31] = static_cast<uint8_t>(salt++);
            seen.emplace_back(id, now + ops.u8());
            record(journal_seen(id, seen.back().second));
            break;
        }
        }
    }

    // Snapshot and journal give the relay's store, every record applied.
    std::size_t applied = 0;
    require(load(snapshot, journal, &applied) == contents(relay));
    require(applied == after.size() - 1);
    {
        const Loaded l = load_files(snapshot, journal);
        require(l.seen == seen && !l.load.damaged && l.load.unread == 0);
        require(l.load.journal_reusable == journal.size() && l.load.snapshot_hash == sha256(snapshot));
    }
    if (replaced) {
        // Stopped after writing the snapshot, before starting its journal: the
        // old journal's changes are in the snapshot already, and nothing is damaged.
        const Loaded l = load_files(snapshot, replaced->second);
        require(!l.load.damaged && l.load.unread == 0 && l.store == after.front().second);
        // The replaced snapshot with its own journal loads its own store.
        require(!load_files(replaced->first, replaced->second).load.damaged);
    }

    // The store as it was once every record ending at or before `offset` was
    // applied: the snapshot's own store while the header is incomplete.
    auto through = [&](std::size_t offset) -> const Contents& {
        const auto next = std::upper_bound(after.begin(), after.end(), offset,
                                           [](std::size_t o, const auto& a) { return o < a.first; });
        return next == after.begin() ? after.front().second : std::prev(next)->second;
    };

    // Cut anywhere: the store after the last whole record.
    std::size_t mix = in.size();
    for (uint8_t b : in.first(std::min<std::size_t>(in.size(), 8))) mix = mix * 131 + b;
    const std::size_t cut = mix % (journal.size() + 1);
    require(load(snapshot, std::span<const uint8_t>{journal}.first(cut)) == through(cut));

    // One flipped bit: the store before the damaged record.
    const std::size_t bit = mix % (journal.size() * 8);
    Bytes damaged = journal;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    require(load(snapshot, damaged) == through(bit / 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in{data, size};

    // The input as a snapshot.
    Relay relay{policy()};
    uint64_t count = 0;
    std::size_t used = 0;
    const Contents expected = expected_import(in, count, &used);
    require(import_snapshot(relay, in) == count);
    require(contents(relay) == expected);
    const Loaded from_file = load_files(in, std::nullopt);
    require(from_file.store == expected && from_file.load.entries == count);
    // Damaged exactly when the header announces more entries than are whole,
    // or when what follows them is neither nothing nor the trailer (a file
    // shorter than a count among them); unread, the entries missing and the
    // whole records found after the announced ones.
    const uint64_t announced = in.size() < 4 ? 0 : ByteReader{in}.u32_be();
    constexpr std::string_view replaces_label = "hyldrex/v1/relay-snapshot-replaces";
    const auto tail = in.subspan(used);
    const bool trailer = tail.size() == replaces_label.size() + 32 &&
                         std::equal(replaces_label.begin(), replaces_label.end(), tail.begin());
    const bool stray = announced == count && !tail.empty() && !trailer;
    require(from_file.load.damaged == (announced > count || stray));
    require(from_file.load.unread == announced - count + (stray ? whole_records(tail) : 0));
    const Bytes again = snapshot_bytes(relay);
    Relay reloaded{policy()};
    require(import_snapshot(reloaded, again) == count);
    require(contents(reloaded) == expected);
    require(load_files(again, std::nullopt).store == expected);

    // The input as the records of a journal that names that snapshot.
    const Bytes journal = concat({journal_header(again), in});
    Relay replayed{policy()};
    import_snapshot(replayed, again);
    const JournalReplay replay = replay_journal_records(replayed, again, journal);
    const Contents now = contents(replayed);
    const Loaded journalled = load_files(again, journal);
    require(journalled.store == now);
    require(journalled.load.damaged == (replay.unread > 0));
    Relay restarted{policy()};
    import_snapshot(restarted, snapshot_bytes(replayed));
    require(contents(restarted) == now);

    check_journalled_run(in);
    return 0;
}
