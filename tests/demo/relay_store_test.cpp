// The journal store against what goes wrong on disk: a full file system, a
// damaged snapshot or journal, quotas, replays across a restart, and links
// planted at temporary names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <hyldrex/crypto.hpp>

#include "profile/durable_file.hpp"

#include "relay/journal_store.hpp"
#include "testing.hpp"

namespace hyldrex::demo {
namespace {

using test::TempDir;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;
namespace fs = std::filesystem;

// Runs one awaitable to completion on its own io_context and returns its value. f.get() rethrows
// whatever the coroutine threw, so a failing store call fails the test here.
template <typename T>
T run(net::awaitable<T> a) {
    net::io_context ctx;
    auto f = net::co_spawn(ctx, std::move(a), net::use_future);
    ctx.run();
    return f.get();
}

// Every byte is set to v, so different values of v always give different tokens.
RelayToken token_of(uint8_t v) {
    RelayToken t;
    t.fill(v);
    return t;
}

// A request identity with the same bytes as the token of the same value.
RequestId id_of(uint8_t v) { return token_of(v); }

// A fixed "now" passed to every deposit, pull, expire and remember, so results never depend on the
// wall clock.
constexpr uint64_t now = 1'800'000'000;

Bytes blob_of(std::size_t n, uint8_t fill) { return Bytes(n, fill); }

/// Everything under the tokens 1..`tokens`, pulled from a fresh store on `path`.
std::vector<Bytes> pull_all(const std::string& path, int tokens) {
    // Each call opens a fresh store, so what comes back is what reached disk, not what an earlier
    // store held in memory.
    JournalStore store{path, StoreLimits{}};
    run(store.open());
    std::vector<Bytes> out;
    for (int t = 1; t <= tokens; ++t) {
        // A byte limit of 1 GiB lets one pull return everything under the token. std::get throws
        // if the pull yields a fault instead of entries.
        auto got = run(store.pull(token_of(static_cast<uint8_t>(t)), now, std::size_t{1} << 30));
        for (auto& e : std::get<std::vector<RelayEntry>>(got)) out.push_back(std::move(e.blob));
    }
    run(store.close());
    return out;
}

// Returns full paths of the entries directly in `dir` whose file name contains the text. Directory
// order is unspecified, so callers check counts or a single match.
std::vector<std::string> names_in(const std::string& dir, std::string_view containing) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find(containing) != std::string::npos) out.push_back(e.path().string());
    return out;
}

// ---------------------------------------------------------------------------
// A full disk

/// A small tmpfs mounted for one test and unmounted after it.
struct SmallTmpfs {
    TempDir dir;
    bool mounted = false;
    explicit SmallTmpfs(const char* size) {
        // The tmpfs is mounted over the temporary directory itself. The size text is passed as
        // mount data, for example "size=512k". On failure `mounted` stays false, and the test
        // reports errno.
        mounted = ::mount("tmpfs", dir.file("").c_str(), "tmpfs", 0, size) == 0;
    }
    ~SmallTmpfs() {
        // MNT_DETACH unmounts even if something is still open. The destructor body runs before
        // `dir` is destroyed, so the mount is gone before the directory is removed.
        if (mounted) ::umount2(dir.file("").c_str(), MNT_DETACH);
    }
    std::string file(const std::string& name) const { return dir.file(name); }
};

TEST(JournalStore, AFullDiskRefusesDepositsAsFullAndLosesNoneAcknowledged) {
    // Mounting needs root, so other users skip rather than fail.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    SmallTmpfs fs{"size=512k"};
    ASSERT_TRUE(fs.mounted) << "mount tmpfs: " << std::strerror(errno);
    const std::string path = fs.file("store.bin");

    // Space held back, to be freed once the store has filled the rest.
    const std::string filler = fs.file("filler");
    // 48 KiB held back. Freeing it later leaves room for a few 4000-byte records but not for a
    // rewrite of the store.
    std::ofstream{filler, std::ios::binary} << std::string(48 * 1024, 'x');

    std::vector<Bytes> acknowledged;
    std::vector<std::string> refusals;
    {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        // 200 deposits of 8000 bytes, about 1.6 MB, cannot fit in 512 KiB, so refusals must come.
        // The loop stops at the fifth refusal. Tokens cycle through 1, 2, 3.
        for (int i = 0; i < 200 && refusals.size() < 5; ++i) {
            Bytes b = blob_of(8000, static_cast<uint8_t>(i));
            const auto fault = run(store.deposit(token_of(1 + i % 3), b, now));
            // A refused blob never enters `acknowledged`, so the final comparison also proves that
            // no refused blob was stored.
            if (fault) refusals.emplace_back(fault_text(*fault));
            else acknowledged.push_back(std::move(b));
        }
        ASSERT_FALSE(refusals.empty()) << "the tmpfs never filled";
        for (const auto& r : refusals) EXPECT_EQ(r, "Full");

        // Room for a few records, far less than a copy of the store: the next
        // deposits are acknowledged from the journal as it is on disk.
        fs::remove(filler);
        int after = 0;
        for (int i = 0; i < 2; ++i) {
            Bytes b = blob_of(4000, static_cast<uint8_t>(200 + i));
            // Both deposits go under token 1. At least one must succeed now that 48 KiB is free.
            const auto fault = run(store.deposit(token_of(1), b, now));
            if (!fault) {
                acknowledged.push_back(std::move(b));
                ++after;
            } else {
                ADD_FAILURE() << "refused after space was freed: " << fault_text(*fault);
            }
        }
        EXPECT_GE(after, 1) << "no deposit acknowledged after space was freed";
        run(store.close());
    }
    // Read back as a restarting relay reads it (the disk is still full).
    Relay restarted{RelayPolicy{}};
    // The journal files are read straight into a Relay, with no JournalStore writing anything,
    // while the disk is still full.
    load_journal_files(restarted, path);
    std::vector<Bytes> back;
    for (auto& e : restarted.export_entries()) back.push_back(std::move(e.blob));
    // Export order need not match deposit order, so both sides are sorted before comparing.
    std::sort(back.begin(), back.end());
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(back, acknowledged) << "every acknowledged deposit, and nothing refused, comes back after a restart";
}

// ---------------------------------------------------------------------------
// Damaged files

/// Ten deposits under two tokens, in the journal after a snapshot of none.
void ten_deposits(const std::string& path) {
    JournalStore store{path, StoreLimits{}};
    run(store.open());
    // Folding right after open writes a snapshot of nothing, so all ten deposits sit in the
    // journal.
    run(store.expire(now));
    // Blob i is 100 bytes filled with i, under token 1 or 2 alternately.
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(run(store.deposit(token_of(1 + i % 2), blob_of(100, uint8_t(i)), now)));
    run(store.close());
}

TEST(JournalStore, DamagedFilesAreLoadedToTheFirstBadRecordKeptAsideAndCounted) {
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> damage;
        std::size_t loaded;  // deposits that come back
    };
    const std::vector<Case> cases = {
        {"a flipped snapshot byte",
         [](const std::string& p) {
             auto b = *read_file(p);
             // With the snapshot unreadable, none of the ten come back, the journal's included,
             // and all ten are counted in the warning.
             b.back() ^= 0x40;
             std::ofstream{p, std::ios::binary | std::ios::trunc}.write(reinterpret_cast<const char*>(b.data()),
                                                                        static_cast<std::streamsize>(b.size()));
         },
         0},
        {"a bad journal record",
         [](const std::string& p) {
             auto j = *read_file(journal_path(p));
             // Past the header and the first three deposit records.
             j[journal_header_size + 3 * (4 + 45 + 100 + 8) + 60] ^= 1;
             std::ofstream{journal_path(p), std::ios::binary | std::ios::trunc}.write(
                 reinterpret_cast<const char*>(j.data()), static_cast<std::streamsize>(j.size()));
         },
         3},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir.file("store.bin");
        ten_deposits(path);
        c.damage(path);
        // Copies are taken before loading, since the store sets the damaged files aside and writes
        // new ones. The kept copies must match these byte for byte.
        const Bytes bad_snapshot = *read_file(path), bad_journal = *read_file(journal_path(path));

        CaptureStderr();
        const auto back = pull_all(path, 2);
        const std::string warning = GetCapturedStderr();
        EXPECT_EQ(back.size(), c.loaded) << c.what;
        // The count is 10 minus what loaded: 10 for the snapshot case, 7 for the journal case.
        EXPECT_NE(warning.find(std::to_string(10 - c.loaded) + " record(s) could not be read"), std::string::npos)
            << c.what << ": " << warning;
        // Both files kept aside as they were, after the store wrote new ones.
        const auto snaps = names_in(dir.file(""), "store.bin.corrupt-");
        const auto journals = names_in(dir.file(""), "store.bin.journal.corrupt-");
        ASSERT_EQ(journals.size(), 1u) << c.what;
        ASSERT_EQ(snaps.size(), 1u) << c.what;
        EXPECT_EQ(*read_file(journals[0]), bad_journal) << c.what;
        EXPECT_EQ(*read_file(snaps[0]), bad_snapshot) << c.what;
    }
}

TEST(JournalStore, AStaleSnapshotPutBackIsNotMistakenForTheCurrentOne) {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    Bytes stale;
    {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        for (int i = 0; i < 4; ++i) ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(50, uint8_t(i)), now)));
        run(store.expire(now));  // folds into a snapshot of 4
        // A copy of the snapshot holding deposits 0..3.
        stale = *read_file(path);
        for (int i = 4; i < 8; ++i) ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(50, uint8_t(i)), now)));
        run(store.expire(now));  // and into one of 8
        for (int i = 8; i < 10; ++i) ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(50, uint8_t(i)), now)));
        run(store.close());
    }
    // The snapshot of four goes back in place, while the journal records deposits 8 and 9 after
    // the snapshot of eight. Deposits 4..7 are in neither file, so they are neither loaded nor
    // counted.
    std::ofstream{path, std::ios::binary | std::ios::trunc}.write(reinterpret_cast<const char*>(stale.data()),
                                                                   static_cast<std::streamsize>(stale.size()));
    CaptureStderr();
    const auto back = pull_all(path, 1);
    const std::string warning = GetCapturedStderr();
    EXPECT_EQ(back.size(), 4u);
    EXPECT_NE(warning.find("2 record(s) could not be read"), std::string::npos) << warning;
    // Both kept aside: the journal that did not follow, and the snapshot
    // that may be the wrong one.
    const auto journals = names_in(dir.file(""), "store.bin.journal.corrupt-");
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_EQ(names_in(dir.file(""), "store.bin.corrupt-").size(), 1u);
    // The journal set aside still holds exactly the two deposits made after the second fold.
    EXPECT_EQ(count_framed_records(*read_file(journals[0])), 2u);
}

TEST(JournalStore, AFoldInterruptedBeforeItsJournalLosesNothingAndWarnsOfNothing) {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    Bytes old_journal;
    {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        for (int i = 0; i < 5; ++i) ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(50, uint8_t(i)), now)));
        // This journal holds the five deposits before the fold that moves them into the snapshot.
        old_journal = *read_file(journal_path(path));
        run(store.expire(now));
        run(store.close());
    }
    // As if the process stopped after the new snapshot, before its journal.
    std::ofstream{journal_path(path), std::ios::binary | std::ios::trunc}.write(
        reinterpret_cast<const char*>(old_journal.data()), static_cast<std::streamsize>(old_journal.size()));
    CaptureStderr();
    // Five, not ten: deposits present in both the new snapshot and the old journal load once. No
    // warning is printed and nothing is set aside.
    EXPECT_EQ(pull_all(path, 1).size(), 5u);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(names_in(dir.file(""), ".corrupt-"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------
// Quotas, replays, temporary names

TEST(JournalStore, DepositsPastTheStoreOrTokenQuotaAreRefusedAsFull) {
    TempDir dir;
    StoreLimits limits;
    // Each 1000-byte deposit counts as 1044 bytes here. The store holds ten of them, and one token
    // holds four.
    limits.max_bytes = 10 * (1000 + 44);
    limits.max_token_bytes = 4 * (1000 + 44);
    JournalStore store{dir.file("store.bin"), limits};
    run(store.open());
    auto deposit = [&](uint8_t token) { return run(store.deposit(token_of(token), blob_of(1000, token), now)); };
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(deposit(1));
    EXPECT_EQ(deposit(1), StoreFault::Full);  // the token's cap
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(deposit(2));
    // Tokens 1, 2 and 3 now hold 4 + 4 + 2 = 10 deposits, which fills the store's quota.
    EXPECT_FALSE(deposit(3));
    EXPECT_FALSE(deposit(3));
    EXPECT_EQ(deposit(4), StoreFault::Full);  // the store's quota
    // A pull makes room again.
    ASSERT_EQ(std::get<std::vector<RelayEntry>>(run(store.pull(token_of(1), now, 1 << 20))).size(), 4u);
    EXPECT_FALSE(deposit(4));
    run(store.close());
    // Nothing refused was kept.
    EXPECT_EQ(pull_all(dir.file("store.bin"), 4).size(), 7u);
}

TEST(JournalStore, RememberedRequestsSurviveARestartAndAFold) {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        // Identity 7 is remembered until now + 301. A second attempt while it is still held is a
        // Replay.
        EXPECT_FALSE(run(store.remember(id_of(7), now + 301, now)));
        EXPECT_EQ(run(store.remember(id_of(7), now + 301, now)), StoreFault::Replay);
        EXPECT_FALSE(run(store.remember(id_of(8), now + 301, now)));
        ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(10, 1), now)));  // makes both durable
        run(store.close());
    }
    // Both identities must still be refused after a plain reopen and after a fold into a snapshot.
    for (const bool fold : {false, true}) {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        if (fold) run(store.expire(now));
        EXPECT_EQ(run(store.remember(id_of(7), now + 301, now)), StoreFault::Replay) << fold;
        EXPECT_EQ(run(store.remember(id_of(8), now + 301, now)), StoreFault::Replay) << fold;
        // Once past the window, an identity is forgotten.
        EXPECT_FALSE(run(store.remember(id_of(9), now + 301, now)));
        run(store.close());
    }
    JournalStore later{path, StoreLimits{}};
    run(later.open());
    // At now + 302, identity 7's expiry of now + 301 has passed, so it is accepted again.
    EXPECT_FALSE(run(later.remember(id_of(7), now + 700, now + 302)));
    run(later.close());
}

TEST(JournalStore, LinksPlantedAtTemporaryNamesAreNotWrittenThrough) {
    TempDir dir;
    const std::string path = dir.file("store.bin");
    const std::string victim = dir.file("victim");
    std::ofstream{victim} << "root only";
    // Links to `victim` sit at the temporary names. If any write followed them, `victim` would
    // change.
    for (const char* name : {"store.tmp", "store.bin.tmp", "store.bin.journal.tmp"})
        fs::create_symlink(victim, dir.file(name));
    {
        JournalStore store{path, StoreLimits{}};
        run(store.open());
        for (int i = 0; i < 3; ++i) ASSERT_FALSE(run(store.deposit(token_of(1), blob_of(64, uint8_t(i)), now)));
        // Folding writes a new snapshot and journal, which exercises temporary files on top of the
        // journal appends.
        run(store.expire(now));
        run(store.close());
    }
    const auto v = *read_file(victim);
    EXPECT_EQ(std::string(v.begin(), v.end()), "root only");
    EXPECT_EQ(pull_all(path, 1).size(), 3u);
    // Temporary files include ".tmp-" in their names; none may remain after close.
    EXPECT_TRUE(names_in(dir.file(""), ".tmp-").empty()) << "no temporary file left behind";
}


// ---------------------------------------------------------------------------
// A journal longer than one read

/// A journal following an empty snapshot: deposits under token 1 of the sizes
/// given, blob `i` filled with `i`; and where each record starts.
std::pair<Bytes, std::vector<std::size_t>> journal_of(const std::vector<std::size_t>& sizes) {
    // The header is built from the SHA-256 of empty input, the hash of the empty snapshot the
    // journal follows.
    Bytes j = journal_header_from_hash(sha256({}));
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Offsets are taken before appending, so starts[i] is where record i begins.
        starts.push_back(j.size());
        const Bytes r = journal_deposit(token_of(1), now, blob_of(sizes[i], static_cast<uint8_t>(i)));
        j.insert(j.end(), r.begin(), r.end());
    }
    return {j, starts};
}

TEST(JournalStore, AJournalLongerThanOneReadIsLoadedUpToItsFirstBadRecord) {
    // Over 4 MiB: records straddle the loader's reads, and one is longer than a read.
    std::vector<std::size_t> sizes(3000, 1000);
    // 2999 × 1000 + 1,500,000 bytes is about 4.5 MB of blobs, and record 1500 alone is longer than
    // one of the loader's reads.
    sizes[1500] = 1'500'000;
    const auto [journal, starts] = journal_of(sizes);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        std::size_t loaded;  // deposits that come back
        bool damaged;
    };
    const std::vector<Case> cases = {
        {"whole", [](Bytes&) {}, 3000, false},
        {"a bad record past the 2 MiB mark", [&](Bytes& j) { j[starts[2500] + 40] ^= 1; }, 2500, true},
        {"a bad record right after the long one", [&](Bytes& j) { j[starts[1501] + 2] ^= 1; }, 1501, true},
        {"the long record's length damaged", [&](Bytes& j) { j[starts[1500]] ^= 0x10; }, 1500, true},
        {"a torn last record", [](Bytes& j) { j.resize(j.size() - 500); }, 2999, false},
    };
    for (const auto& c : cases) {
        Bytes j = journal;
        c.change(j);

        TempDir dir;
        const std::string path = dir.file("store.bin");
        // Only the journal is written, with no snapshot beside it, so it follows the empty
        // snapshot its header names.
        ASSERT_FALSE(create_durably(journal_path(path), j).error) << c.what;
        CaptureStderr();
        const auto back = pull_all(path, 1);
        const std::string warning = GetCapturedStderr();
        ASSERT_EQ(back.size(), c.loaded) << c.what;
        for (std::size_t i = 0; i < back.size(); ++i)
            ASSERT_EQ(back[i], blob_of(sizes[i], static_cast<uint8_t>(i))) << c.what << ": deposit " << i;
        if (c.damaged)
            EXPECT_NE(warning.find(std::to_string(3000 - c.loaded) + " record(s) could not be read"),
                      std::string::npos)
                << c.what << ": " << warning;
        else
            EXPECT_EQ(warning.find("WARNING"), std::string::npos) << c.what << ": " << warning;
    }
}

}  // namespace
}  // namespace hyldrex::demo
