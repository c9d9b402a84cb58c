// The journal store, the relay's default: blobs in memory, persisted by group
// commit to a snapshot file and an append-only journal of changes beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <hyldrex/relay.hpp>

#include "relay/relay_journal.hpp"
#include "relay/store.hpp"

namespace hyldrex::demo {

/// What loading a snapshot and its journal found.
struct StoreLoad {
    uint64_t entries = 0;       // entries in the store once loaded
    std::size_t unread = 0;     // records that could not be read (snapshot and journal)
    bool damaged = false;       // some file did not read to its end; both were set aside
    BlobHash snapshot_hash{};   // SHA-256 of the snapshot as read
    /// The journal's length up to its last whole record when it follows the
    /// snapshot undamaged, so that appending can go on from there.
    std::optional<std::size_t> journal_reusable;
};

/// Loads the snapshot at `path` and its journal into `relay`, the request
/// identities the journal records into `seen`. A snapshot or journal that does
/// not read to its end is loaded up to its first bad record; then both files
/// are renamed aside (`NAME.corrupt-<unix seconds>`) and a warning names them
/// and counts the records that could not be read. A snapshot that cannot be
/// read at all is renamed aside as `NAME.unreadable-<unix seconds>`. Throws
/// Failure only when a file cannot be set aside.
StoreLoad load_journal_files(Relay& relay, const std::string& path, const SeenSink& seen = {});

/// The snapshot's bytes with the trailer naming the snapshot it replaces
/// (`replaces`: the SHA-256 of that snapshot), which readers of the plain
/// format ignore.
Bytes snapshot_with_trailer(const Relay& relay, const BlobHash& replaces);

/// The journal store. Each change is applied in memory and answered once a
/// flushed journal write holds it; changes made meanwhile share the next
/// write. A write that fails undoes its changes (and every later one) in
/// memory, and they are refused; the journal is cut back to its last whole
/// record, so the next write needs no room beyond its own records. The journal
/// is folded into a fresh snapshot at start, at every expiry, and once it
/// outgrows the snapshot (or 64 MiB); a snapshot that cannot be written leaves the
/// journal in use.
class JournalStore final : public RelayStore {
public:
    JournalStore(std::string path, StoreLimits limits);
    ~JournalStore() override;

    net::awaitable<uint64_t> open() override;
    std::string describe() const override;
    net::awaitable<std::optional<StoreFault>> remember(const RequestId& id, uint64_t forget_after,
                                                        uint64_t now) override;
    net::awaitable<std::optional<StoreFault>> deposit(const RelayToken& token, Bytes blob, uint64_t now) override;
    net::awaitable<StoreResult<std::vector<Bytes>>> peek(const RelayToken& token, uint64_t now,
                                                         std::size_t max_reply_bytes) override;
    net::awaitable<StoreResult<std::vector<RelayEntry>>> pull(const RelayToken& token, uint64_t now,
                                                              std::size_t max_reply_bytes) override;
    net::awaitable<std::optional<StoreFault>> put_back(const RelayToken& token,
                                                       std::vector<RelayEntry> entries) override;
    net::awaitable<void> expire(uint64_t now) override;
    net::awaitable<void> close() override;

    /// Request identities remembered (for tests and the soak's accounting).
    std::size_t remembered() const;

private:
    struct State;
    std::shared_ptr<State> s_;  // shared with the writer thread
};

}  // namespace hyldrex::demo
