// The relay and the passphrase mailbox end to end: `relay`, `send` and `recv`
// as real processes on loopback, plus a client built from the protocol
// library's codecs for requests the program itself never sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <hyldrex/crypto.hpp>
#include <hyldrex/mailbox.hpp>
#include <hyldrex/relay.hpp>

#include "relay/journal_store.hpp"
#include "relay/relay_server.hpp"
#include "testing.hpp"

namespace hyldrex::test {
namespace {

using Stream = Process::Stream;
using Reply = FrameConn::Reply;

// Drives the relay as a real process on a fresh loopback port and checks it three ways: raw frames
// from a small client built from the protocol codecs, the `send` and `recv` commands run as child
// processes, and the snapshot and journal files read back in the test's own process. RelayProc
// starts, inspects and kills relays. The deposit, peek and pull helpers build a request at
// difficulty 0, send one frame and turn the reply into a string such as "blobs: a|b" for
// comparison. Snapshot and journal files are also written by hand before a relay starts, to see
// what it restores and what it sets aside. Every relay process and client runs under relay_env, so
// difficulty is 0 unless a case overrides it.
constexpr uint8_t type_deposit = static_cast<uint8_t>(RelayFrame::Deposit);
constexpr uint8_t type_pull = static_cast<uint8_t>(RelayFrame::Pull);
constexpr uint8_t type_peek = static_cast<uint8_t>(RelayFrame::Peek);

// Two well-formed 64-hex-digit keys that differ. key_hex gates the relay in the gated test, and
// other_key_hex is a valid key the relay must still refuse.
const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string other_key_hex = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Every byte of the token is set to v. The relay's log shows a token's first four bytes in hex, so
// token_of(0xa1) appears there as a1a1a1a1….
RelayToken token_of(uint8_t v) {
    RelayToken t;
    t.fill(v);
    return t;
}

// Whole seconds since the Unix epoch, the unit that request timestamps and deposit times use
// throughout these tests.
uint64_t unix_now() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

/// The environment of relays and clients here: no key, no TTL, no data path,
/// no default relay, difficulty 0; `extra` applies after.
EnvChanges relay_env(const EnvChanges& extra = {}) {
    // Starts from the shared clean environment and unsets the four relay variables, so the
    // caller's own settings reach no relay or client under test unless `extra` sets them again.
    EnvChanges env = clean_env;
    for (const char* name : {"HYLDREX_RELAY_KEY", "HYLDREX_RELAY_TTL", "HYLDREX_RELAY_DATA", "HYLDREX_RELAY"})
        env.emplace_back(name, std::nullopt);
    // Difficulty 0 matches request_payload, which always builds requests at 0; a relay asking for
    // more refuses such requests as BadPow.
    env.emplace_back("HYLDREX_RELAY_POW", "0");
    // Appended last, so an entry in extra comes after the defaults for the same name. The settings
    // test shows that `{"HYLDREX_RELAY_POW", nullopt}` in extra undoes the 0 set here, and the
    // relay falls back to 20.
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

/// A relay process in `dir` on a fresh loopback port, its banner printed.
struct RelayProc {
    // port must stay declared before addr, because addr's initializer reads it and members are
    // initialized in declaration order.
    uint16_t port;
    std::string addr;
    std::unique_ptr<Process> p;

    // Runs `relay ADDR` with dir as its working directory, so the default store file
    // relay-store.bin and its journal land in dir.
    explicit RelayProc(const TempDir& dir, const EnvChanges& extra = {})
        : port(free_port()), addr("127.0.0.1:" + std::to_string(port)) {
        p = std::make_unique<Process>(std::vector<std::string>{demo_bin(), "relay", addr}, dir.path(),
                                      relay_env(extra));
        // Returns only once the banner's "persists to" line has been printed through its newline,
        // so banner() and restored() have text to read. A relay that never prints it throws,
        // carrying both streams into the failure message.
        if (!p->wait_for(Stream::Out, "persists to ") || !p->wait_for(Stream::Out, "\n"))
            throw std::runtime_error("relay did not start: " + p->out() + p->err());
    }
    // Gives RelayProc the Process interface, so tests write relay->out() and relay->wait_for(...).
    Process* operator->() { return p.get(); }

    // The first line of stdout, which the constructor waited for; at() throws if there were no
    // lines.
    std::string banner() const { return lines_of(p->out()).at(0); }
    /// The restored count of the banner.
    int restored() const {
        std::smatch m;
        const std::string b = banner();
        // Reads the number before " msg(s) restored" at the end of the banner. For example, "… PoW
        // 0 bits, 2 msg(s) restored" gives 2. A banner with no such ending gives -1, which no test
        // expects, so the assertion fails.
        if (!std::regex_search(b, m, std::regex{R"(, (\d+) msg\(s\) restored$)"})) return -1;
        return std::stoi(m[1]);
    }
    /// Ends the process at once, as a crash or power cut would.
    void crash() {
        ::kill(p->pid(), SIGKILL);
        // SIGKILL lets the relay finish no write and flush nothing, which the durability tests
        // rely on. Waiting for the process means the next relay started on the same directory does
        // not run beside this one.
        p->wait_exit();
    }
};

/// Runs `hyldrex-demo ARGS...` in `dir` with the relay environment.
RunResult client(const TempDir& dir, std::vector<std::string> args, const EnvChanges& extra = {}) {
    // The binary is put in front of the arguments, and the run uses the same environment builder
    // as the relays, so a client also sends at difficulty 0 unless extra says otherwise.
    args.insert(args.begin(), demo_bin());
    return run(std::move(args), dir.path(), relay_env(extra));
}

/// A request payload of `op` under `token` at difficulty 0, as of now.
Bytes request_payload(RelayOp op, const RelayToken& token, std::span<const uint8_t> blob = {},
                      std::optional<KeyView> key = std::nullopt, uint64_t timestamp = unix_now()) {
    // build takes the difficulty as its last argument; 0 keeps the work free. The default
    // timestamp is evaluated at each call, so each request is stamped when it is built, not when
    // the test started.
    const auto req = build(op, key, token, timestamp, blob, 0);
    // An empty optional from build means no request could be formed; throwing stops the test
    // instead of sending nothing.
    if (!req) throw std::runtime_error("no request");
    // The blob is passed to encode_request as well as to build, since the encoded payload carries
    // it after the request fields.
    return encode_request(*req, blob);
}

/// A reply in a form assertions can compare: "stored", "rejected: REASON",
/// "blobs: a|b|c", "type N".
std::string describe(const std::optional<Reply>& r) {
    // "closed" covers both a send that failed and a connection that ended before a reply arrived.
    if (!r) return "closed";
    // Every deposit here expects a bare Stored reply, so one that carries a payload shows up as
    // "stored+payload" and makes the comparison fail visibly.
    if (r->type == static_cast<uint8_t>(RelayFrame::Stored)) return r->payload.empty() ? "stored" : "stored+payload";
    if (r->type == static_cast<uint8_t>(RelayFrame::Reject)) return "rejected: " + text_of(r->payload);
    if (r->type == static_cast<uint8_t>(RelayFrame::Blobs)) {
        std::string s = "blobs:";
        const auto blobs = decode_blobs(r->payload);
        // Blobs are joined with | after a single space: an empty list reads "blobs:" and two blobs
        // read "blobs: a|b".
        for (std::size_t i = 0; i < blobs.size(); ++i) s += (i ? "|" : " ") + text_of(blobs[i]);
        return s;
    }
    // Any other reply type is shown by its number, so the failure message names it.
    return "type " + std::to_string(r->type);
}

// One request and its reply on a connection that stays open. Replies come back in request order,
// as the burst test checks, so the next frame read is this request's answer.
std::optional<Reply> ask(FrameConn& c, uint8_t type, std::span<const uint8_t> payload) {
    if (!c.send_frame(type, payload)) return std::nullopt;
    return c.read_frame();
}

std::string deposit(FrameConn& c, const RelayToken& token, std::string_view blob) {
    return describe(ask(c, type_deposit, request_payload(RelayOp::Deposit, token, bytes_of(blob))));
}
std::string peek(FrameConn& c, const RelayToken& token) {
    return describe(ask(c, type_peek, request_payload(RelayOp::Peek, token)));
}
std::string pull(FrameConn& c, const RelayToken& token) {
    return describe(ask(c, type_pull, request_payload(RelayOp::Pull, token)));
}
/// The blobs of one pull; throws unless the reply is a blob list.
std::vector<Bytes> pull_blobs(FrameConn& c, const RelayToken& token) {
    const auto r = ask(c, type_pull, request_payload(RelayOp::Pull, token));
    // A refusal or a closed connection throws instead of reading as an empty list, which the crash
    // test's pull loop would take for "nothing left".
    if (!r || r->type != static_cast<uint8_t>(RelayFrame::Blobs)) throw std::runtime_error("pull: " + describe(r));
    return decode_blobs(r->payload);
}

/// A snapshot file's bytes, written here by hand: the count, then per entry
/// token, deposit time, blob length and blob.
Bytes snapshot_file(const std::vector<ExportedEntry>& entries, std::optional<uint32_t> count = std::nullopt) {
    ByteWriter w;
    // An explicit count may disagree with the number of records written. The damage tests use this
    // to build files whose header claims more or fewer records than follow.
    w.put_u32_be(count.value_or(static_cast<uint32_t>(entries.size())));
    for (const auto& e : entries) {
        // Per record: token, then deposit time as a big-endian u64, then blob length as a
        // big-endian u32, then the blob. The damage test takes the part before the blob to be 44
        // bytes.
        w.put(e.token);
        w.put_u64_be(e.deposited_at);
        w.put_u32_be(static_cast<uint32_t>(e.blob.size()));
        w.put(e.blob);
    }
    return std::move(w).finish();
}

/// The entries of a snapshot file; throws unless it is exactly well formed.
std::vector<ExportedEntry> snapshot_entries(const std::string& path) {
    // Reads the whole file. Each record must be complete and the count must be met, or the reader
    // below fails.
    const std::string raw = slurp(path);
    ByteReader r{as_bytes(raw)};
    const uint32_t n = r.u32_be();
    std::vector<ExportedEntry> out;
    for (uint32_t i = 0; i < n; ++i) {
        ExportedEntry e;
        r.copy(e.token);
        e.deposited_at = r.u64_be();
        const auto blob = r.take(r.u32_be());
        e.blob.assign(blob.begin(), blob.end());
        out.push_back(std::move(e));
    }
    // After the records, the name of the snapshot this one replaced.
    constexpr std::string_view replaces_label = "hyldrex/v1/relay-snapshot-replaces";
    // The trailer is recognised only when exactly the label plus 32 bytes remain. Bytes of any
    // other size after the records fall through to the done() check and throw.
    if (r.remaining() == replaces_label.size() + 32) {
        const auto label = r.take(replaces_label.size());
        // The 32 bytes name the replaced snapshot; the compaction test writes them as the SHA-256
        // of the old snapshot. They are skipped here without being checked.
        r.take(32);
        if (!std::equal(label.begin(), label.end(), replaces_label.begin()))
            throw std::runtime_error("snapshot " + path + " has an unknown trailer");
    }
    // Anything left unread means the file is not exactly a count, its records and at most one
    // trailer.
    if (!r.done()) throw std::runtime_error("snapshot " + path + " is not well formed");
    return out;
}

/// What the relay would restore from `path` and its journal, read here in
/// the test's own process.
std::vector<ExportedEntry> stored_entries(const std::string& path) {
    // Loads through demo::load_store in this process, so no relay is started. Calling it between
    // requests to a running relay reads its files while it serves, which is how the durability
    // test sees what an acknowledgement already promised.
    Relay relay{RelayPolicy{}};
    demo::load_store(relay, path);
    return relay.export_entries();
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
    // The default open mode truncates, so each call replaces the file's whole contents.
    std::ofstream f{path, std::ios::binary};
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

/// Checks what a relay said of the files it started from in `dir`: with
/// `unread`, the warning with that count and every file found at start kept
/// aside as it was (`kept`: name -> bytes); without, no warning and nothing
/// kept aside.
void expect_damage(RelayProc& relay, const TempDir& dir, std::optional<int> unread,
                   const std::map<std::string, Bytes>& kept, const std::string& what) {
    const std::string warning = "[relay] WARNING: the relay store did not read to its end: ";
    std::vector<std::string> aside;
    // Files set aside carry ".corrupt-" in their name. Only the part before it, the original name,
    // is checked below.
    for (const std::string& n : list_dir(dir.path()))
        if (n.find(".corrupt-") != std::string::npos) aside.push_back(n);
    // Without unread, any WARNING on stderr fails the check, and so does any file set aside.
    if (!unread) {
        EXPECT_EQ(relay->err().find("WARNING"), std::string::npos) << what << ": " << relay->err();
        EXPECT_EQ(aside, std::vector<std::string>{}) << what;
        return;
    }
    // The count is matched together with the text before and after it, so an expected 1 does not
    // match a warning that says 10.
    EXPECT_TRUE(relay->wait_for(Stream::Err, warning + std::to_string(*unread) + " record(s) could not be read"))
        << what << ": " << relay->err();
    // ASSERT here returns from this helper only, not from the calling test, so the caller's loop
    // still runs its later cases.
    ASSERT_EQ(aside.size(), kept.size()) << what << ": " << ::testing::PrintToString(aside);
    for (const auto& [name, bytes] : kept) {
        // Matching by prefix keeps the two kinds apart: "relay-store.bin.corrupt-" never prefixes
        // "relay-store.bin.journal.corrupt-", because ".journal" comes between.
        const auto it = std::find_if(aside.begin(), aside.end(),
                                     [&](const std::string& a) { return a.starts_with(name + ".corrupt-"); });
        ASSERT_NE(it, aside.end()) << what << ": " << name << " not kept aside";
        // A file set aside must hold exactly the bytes it had when the relay started.
        EXPECT_EQ(slurp(dir.file(*it)), text_of(bytes)) << what << ": " << name << " changed";
    }
}

// ---------------------------------------------------------------------------
// Requests over TCP

TEST(RelayServer, DepositPeekPullInOrderOnOneConnectionThenNothingLeft) {
    TempDir dir;
    RelayProc relay{dir};
    // The two banner lines in full: difficulty 0 from relay_env, 0 restored from an empty
    // directory, and the default store file name.
    EXPECT_EQ(lines_of(relay->out()),
              (std::vector<std::string>{
                  "oblivious relay on " + relay.addr + " — OPEN access, PoW 0 bits, 0 msg(s) restored",
                  "  stores opaque blobs by token, burns on pull, persists to \"relay-store.bin\""}));
    EXPECT_TRUE(relay->wait_for(
        Stream::Err, "[relay] NOTE: running OPEN (no HYLDREX_RELAY_KEY). Anyone may use it; set the key to gate access.\n"));

    const RelayToken a = token_of(0xa1), b = token_of(0xb2);
    // One connection carries every request below, so the order of the replies is tested as well as
    // their content.
    FrameConn c{relay.port};
    EXPECT_EQ(deposit(c, a, "first"), "stored");
    EXPECT_EQ(deposit(c, b, "other token"), "stored");
    EXPECT_EQ(deposit(c, a, "second"), "stored");
    // A peek leaves the blobs in place and can be repeated; the pull that follows returns the same
    // list and burns it.
    EXPECT_EQ(peek(c, a), "blobs: first|second");
    EXPECT_EQ(peek(c, a), "blobs: first|second");
    EXPECT_EQ(pull(c, a), "blobs: first|second");
    // Pulling a token that holds nothing is not an error: it answers with an empty list.
    EXPECT_EQ(pull(c, a), "blobs:");
    EXPECT_EQ(peek(c, a), "blobs:");
    EXPECT_EQ(peek(c, b), "blobs: other token");

    // Requests sent back to back before any reply are answered in order.
    Bytes burst;
    // Each frame is the byte 1, the type, and the payload length as a big-endian u32. The frames
    // are written here by hand so that all three go out in one write, before any reply is read.
    for (const auto& [type, payload] :
         std::vector<std::pair<uint8_t, Bytes>>{{type_deposit, request_payload(RelayOp::Deposit, a, bytes_of("third"))},
                                                {type_peek, request_payload(RelayOp::Peek, a)},
                                                {type_pull, request_payload(RelayOp::Pull, b)}}) {
        burst.insert(burst.end(), {1, type, 0, 0, 0, 0});
        // The four zero bytes just inserted are the length slot. The pointer is taken after the
        // insert, since the insert may have moved the buffer.
        store_u32_be(burst.data() + burst.size() - 4, static_cast<uint32_t>(payload.size()));
        burst.insert(burst.end(), payload.begin(), payload.end());
    }
    ASSERT_TRUE(c.send_raw(burst));
    EXPECT_EQ(describe(c.read_frame()), "stored");
    // The peek sees "third", which the first frame of the same write deposited, so the frames were
    // handled one after another.
    EXPECT_EQ(describe(c.read_frame()), "blobs: third");
    EXPECT_EQ(describe(c.read_frame()), "blobs: other token");

    // The log shows a token as its first four bytes in hex followed by an ellipsis.
    const std::string ta = "a1a1a1a1", tb = "b2b2b2b2";
    // The log can trail the replies. Waiting for its last expected line lets the comparison below
    // see every line.
    ASSERT_TRUE(relay->wait_for(Stream::Out, "[relay] pull " + tb + "… → 1 message(s), burned\n")) << relay->out();
    const auto log = lines_of(relay->out());
    // Skips the two banner lines. The byte counts are the blob lengths: "first" 5, "other token"
    // 11, "second" 6, "third" 5.
    EXPECT_EQ(std::vector<std::string>(log.begin() + 2, log.end()),
              (std::vector<std::string>{
                  "[relay] deposit under " + ta + "… (5 opaque bytes)",
                  "[relay] deposit under " + tb + "… (11 opaque bytes)",
                  "[relay] deposit under " + ta + "… (6 opaque bytes)",
                  "[relay] peek " + ta + "… → 2 record(s)",
                  "[relay] peek " + ta + "… → 2 record(s)",
                  "[relay] pull " + ta + "… → 2 message(s), burned",
                  "[relay] pull " + ta + "… → 0 message(s), burned",
                  "[relay] peek " + ta + "… → 0 record(s)",
                  "[relay] peek " + tb + "… → 1 record(s)",
                  "[relay] deposit under " + ta + "… (5 opaque bytes)",
                  "[relay] peek " + ta + "… → 1 record(s)",
                  "[relay] pull " + tb + "… → 1 message(s), burned",
              }));
}

TEST(RelayServer, BadRequestsAreAnsweredAndTheConnectionGoesOn) {
    TempDir dir;
    RelayProc relay{dir};
    const RelayToken a = token_of(0xa1);
    // Built once and sent twice, so the second send is the identical request, timestamp included.
    const Bytes replayed = request_payload(RelayOp::Deposit, a, bytes_of("once"));
    struct Case {
        const char* what;
        uint8_t type;
        Bytes payload;
        std::string reply;
    };
    // The cases share one connection and run in order, so the pull near the end finds "once",
    // deposited earlier. A payload shorter than 88 bytes is malformed whatever its type. Frame
    // types the relay does not serve, its own reply types included, are unknown.
    const std::vector<Case> cases = {
        {"pull of 87 bytes", type_pull, Bytes(87, 0), "rejected: malformed"},
        {"peek of 87 bytes", type_peek, Bytes(87, 0), "rejected: malformed"},
        {"deposit of 87 bytes", type_deposit, Bytes(87, 0), "rejected: malformed"},
        {"empty frame of type 99", 99, {}, "rejected: unknown"},
        {"a reply type sent to the relay", static_cast<uint8_t>(RelayFrame::Stored), Bytes(88, 0), "rejected: unknown"},
        {"a deposit", type_deposit, replayed, "stored"},
        {"the same deposit again", type_deposit, replayed, "rejected: Replay"},
        {"a deposit ten minutes old", type_deposit,
         request_payload(RelayOp::Deposit, a, bytes_of("late"), std::nullopt, unix_now() - 600), "rejected: Stale"},
        {"a pull with bytes after its 88", type_pull, [&] {
             Bytes p = request_payload(RelayOp::Pull, a);
             // Three bytes past the request are ignored: the pull still answers with the blob
             // stored under a.
             p.insert(p.end(), {1, 2, 3});
             return p;
         }(), "blobs: once"},
        {"a pull that finds nothing", type_pull, request_payload(RelayOp::Pull, a), "blobs:"},
    };
    FrameConn c{relay.port};
    for (const auto& k : cases) EXPECT_EQ(describe(ask(c, k.type, k.payload)), k.reply) << k.what;

    ASSERT_TRUE(relay->wait_for(Stream::Out, "[relay] pull a1a1a1a1… → 0 message(s), burned\n")) << relay->out();
    const std::string log = relay->out();
    // Replay and Stale refusals are logged; malformed and unknown frames are answered but leave no
    // log line.
    EXPECT_NE(log.find("[relay] deposit rejected: Replay\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[relay] deposit rejected: Stale\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown"), std::string::npos) << log;

    // Frames that cannot be read end the connection without a reply.
    for (const Bytes& head : {Bytes{2, type_peek, 0, 0, 0, 0}, Bytes{1, type_peek, 0, 1, 0, 1}}) {
        FrameConn bad{relay.port};
        ASSERT_TRUE(bad.send_raw(head));
        EXPECT_TRUE(bad.ends_without_data()) << "header " << to_hex(head);
    }
    // A fresh connection afterwards is still served, so those closures ended only their own
    // connections.
    FrameConn after{relay.port};
    EXPECT_EQ(peek(after, a), "blobs:");
}

TEST(RelayServer, ABlobListLargerThanAFrameComesBackOverTwoPulls) {
    TempDir dir;
    RelayProc relay{dir};
    const RelayToken a = token_of(0x33);
    std::vector<std::string> blobs;
    FrameConn c{relay.port};
    for (char fill : {'x', 'y', 'z'}) {
        // Three 30,000-byte blobs under one token, one filled with x, one with y, one with z.
        blobs.emplace_back(30'000, fill);
        ASSERT_EQ(deposit(c, a, blobs.back()), "stored");
    }
    // Two blobs of 30,000 fit in a frame with their list's framing, three do not.
    EXPECT_EQ(peek(c, a), "blobs: " + blobs[0] + "|" + blobs[1]);
    EXPECT_EQ(pull(c, a), "blobs: " + blobs[0] + "|" + blobs[1]);
    // The first pull burned only the two blobs it returned; the third waits for the next pull.
    EXPECT_EQ(pull(c, a), "blobs: " + blobs[2]);
    EXPECT_EQ(pull(c, a), "blobs:");

    // The largest blob a deposit can carry comes back alone; one byte more cannot be sent.
    const std::string largest(max_deposit_blob, 'L');
    // max_deposit_blob is the most a single deposit may carry, and such a blob still fits a reply
    // by itself.
    EXPECT_EQ(deposit(c, a, largest), "stored");
    EXPECT_EQ(pull(c, a), "blobs: " + largest);
}

TEST(RelayServer, GatedRelayServesOnlyHoldersOfItsKey) {
    TempDir dir;
    // Spaces and a newline around the key are accepted, as the GATED banner below shows.
    RelayProc relay{dir, {{"HYLDREX_RELAY_KEY", "  " + key_hex + "\n"}}};
    EXPECT_NE(relay.banner().find(" — GATED (shared key) access, "), std::string::npos) << relay.banner();

    struct Case {
        const char* what;
        std::optional<std::string> key;
        bool admitted;
        bool note;
    };
    // note marks keys the client itself rejects: it prints the note, ignores the key, and is then
    // refused like a client with no key. Hex in capitals is read as the same key and admitted.
    const std::vector<Case> cases = {
        {"no key", std::nullopt, false, false},
        {"another key", other_key_hex, false, false},
        {"a key of the wrong length", key_hex.substr(2), false, true},
        {"a key with a pair that is not hex", "zz" + key_hex.substr(2), false, true},
        {"the key in capitals", [] {
             std::string k = key_hex;
             std::transform(k.begin(), k.end(), k.begin(), ::toupper);
             return k;
         }(), true, false},
    };
    for (const auto& k : cases) {
        // A nullopt key unsets the variable for the client.
        const EnvChanges env{{"HYLDREX_RELAY_KEY", k.key}};
        // Every case uses the same directory and queue "gate". Refused sends leave nothing behind,
        // so the admitted case, which comes last, pulls exactly its own message.
        const RunResult sent = client(dir, {"send", relay.addr, "gate", "through the gate"}, env);
        const RunResult got = client(dir, {"recv", relay.addr, "gate"}, env);
        const std::string note = k.note ? "relay key must be 64 hex chars (32 bytes); ignoring.\n" : "";
        if (k.admitted) {
            EXPECT_EQ(sent.status, 0) << k.what << sent.err;
            EXPECT_EQ(got.out, "📬 through the gate\n--- 1 message(s) pulled and burned from the relay ---\n")
                << k.what << got.err;
        } else {
            EXPECT_EQ(sent.status, 1) << k.what;
            // The refusal's line, then what to change.
            const std::string hint = "hint: this relay serves only holders of its access key: set HYLDREX_RELAY_KEY "
                                     "to the key the relay was started with (64 hex digits), or unset it for an "
                                     "open relay.\n";
            EXPECT_EQ(sent.err, note + "error: relay rejected the deposit: BadCapability\n" + hint) << k.what;
            EXPECT_EQ(got.status, 1) << k.what;
            EXPECT_EQ(got.err, note + "error: relay rejected the request: BadCapability\n" + hint) << k.what;
            EXPECT_EQ(got.out, "") << k.what;
        }
    }
    // The relay's stderr stays empty: its key is valid, so it prints neither the key note nor the
    // OPEN note.
    EXPECT_EQ(relay->err(), "");
}

TEST(RelayServer, SettingsFromTheEnvironmentAsTheBannerShowsThem) {
    struct Case {
        EnvChanges env;
        std::string access_and_pow;
        std::string err;
    };
    const std::string open_note =
        "[relay] NOTE: running OPEN (no HYLDREX_RELAY_KEY). Anyone may use it; set the key to gate access.\n";
    const std::string key_note = "relay key must be 64 hex chars (32 bytes); ignoring.\n";
    auto pow_note = [](const std::string& v) {
        return "warning: HYLDREX_RELAY_POW=" + v + " is not a whole number of bits from 0 to 255; using the default 20\n";
    };
    // Difficulties outside 0 to 255, with spaces, negative or in hex fall back to 20 with a
    // warning. An unset or empty value falls back to 20 without a warning. Leading zeros are read
    // as decimal, so 007 gives 7. A key that is not 64 hex digits after trimming leaves the relay
    // OPEN, with the key note printed first; a tab before a good key is trimmed.
    const std::vector<Case> cases = {
        {{{"HYLDREX_RELAY_POW", std::nullopt}}, "OPEN access, PoW 20 bits", open_note},
        {{{"HYLDREX_RELAY_POW", "256"}}, "OPEN access, PoW 20 bits", pow_note("256") + open_note},
        {{{"HYLDREX_RELAY_POW", "-1"}}, "OPEN access, PoW 20 bits", pow_note("-1") + open_note},
        {{{"HYLDREX_RELAY_POW", " 5"}}, "OPEN access, PoW 20 bits", pow_note(" 5") + open_note},
        {{{"HYLDREX_RELAY_POW", "5 "}}, "OPEN access, PoW 20 bits", pow_note("5 ") + open_note},
        {{{"HYLDREX_RELAY_POW", ""}}, "OPEN access, PoW 20 bits", open_note},
        {{{"HYLDREX_RELAY_POW", "0x10"}}, "OPEN access, PoW 20 bits", pow_note("0x10") + open_note},
        {{{"HYLDREX_RELAY_POW", "255"}}, "OPEN access, PoW 255 bits", open_note},
        {{{"HYLDREX_RELAY_POW", "007"}}, "OPEN access, PoW 7 bits", open_note},
        {{{"HYLDREX_RELAY_KEY", key_hex + "0"}}, "OPEN access, PoW 0 bits", key_note + open_note},
        {{{"HYLDREX_RELAY_KEY", "   "}}, "OPEN access, PoW 0 bits", key_note + open_note},
        {{{"HYLDREX_RELAY_KEY", key_hex.substr(0, 62) + "g0"}}, "OPEN access, PoW 0 bits", key_note + open_note},
        {{{"HYLDREX_RELAY_KEY", "\t" + key_hex}}, "GATED (shared key) access, PoW 0 bits", ""},
    };
    for (const auto& k : cases) {
        TempDir dir;
        RelayProc relay{dir, k.env};
        const std::string b = relay.banner();
        EXPECT_NE(b.find(" — " + k.access_and_pow + ", 0 msg(s) restored"), std::string::npos) << b;
        if (!k.err.empty()) {
            // Waiting first ensures the expected text has arrived before the relay is killed.
            EXPECT_TRUE(relay->wait_for(Stream::Err, k.err)) << b << "\n" << relay->err();
        }
        // Killed before the exact comparison, so stderr can gain nothing after it is read.
        relay.crash();
        EXPECT_EQ(relay->err(), k.err) << b;
    }
}

TEST(RelayServer, TtlFromTheEnvironmentDecidesWhichRestoredBlobsAreLive) {
    // Two blobs restored from a snapshot: one 1,000,000 s old (live under the
    // default 14 days), one 2,000,000 s old (expired under it).
    const RelayToken young = token_of(0x01), old = token_of(0x02);
    const uint64_t now = unix_now();
    // With the default TTL of 14 days, 1,209,600 s, the entry 1,000,000 s old is live and the one
    // 2,000,000 s old is expired.
    const Bytes snapshot = snapshot_file({{young, now - 1'000'000, bytes_of("young")}, {old, now - 2'000'000, bytes_of("old")}});
    struct Case {
        std::optional<std::string> ttl;
        std::string young, old;
    };
    // TTLs that are not plain decimal seconds ("fortnight", "-3000000", " 3000000") give the
    // default, so only young lives. 3,000,000 and the largest u64 keep both, 1,500,000 keeps only
    // young, and 100 expires both.
    const std::vector<Case> cases = {
        {std::nullopt, "blobs: young", "blobs:"},  {"fortnight", "blobs: young", "blobs:"},
        {"-3000000", "blobs: young", "blobs:"},    {" 3000000", "blobs: young", "blobs:"},
        {"3000000", "blobs: young", "blobs: old"}, {"18446744073709551615", "blobs: young", "blobs: old"},
        {"1500000", "blobs: young", "blobs:"},     {"100", "blobs:", "blobs:"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        write_file(dir.file("relay-store.bin"), snapshot);
        RelayProc relay{dir, {{"HYLDREX_RELAY_TTL", k.ttl}}};
        // The restored count is 2 even when the TTL has already expired both entries; only the
        // peeks below tell live entries from expired ones.
        EXPECT_EQ(relay.restored(), 2);
        FrameConn c{relay.port};
        EXPECT_EQ(peek(c, young), k.young) << k.ttl.value_or("unset");
        EXPECT_EQ(peek(c, old), k.old) << k.ttl.value_or("unset");
    }
}

TEST(RelayServer, HigherDifficultyThanTheClientsIsRefusedAsBadPow) {
    TempDir dir;
    RelayProc relay{dir, {{"HYLDREX_RELAY_POW", "22"}}};
    // A nonce found for 20 bits has 22 leading zero bits one time in four, and
    // then the relay rightly accepts it: try until the refusal shows (eight
    // acceptances in a row happen once in 65,536 runs).
    int refused = 0;
    for (int attempt = 0; attempt < 8 && refused == 0; ++attempt) {
        // The client's own difficulty is 20, below the relay's 22.
        const RunResult r = client(dir, {"send", relay.addr, "pw", "too cheap"}, {{"HYLDREX_RELAY_POW", "20"}});
        EXPECT_TRUE(r.out.starts_with("computing proof of work (20 bits)…\n")) << r.out;
        // An accepted deposit is the lucky case described above; the loop tries again.
        if (r.status == 0) continue;
        ++refused;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "computing proof of work (20 bits)…\n");
        EXPECT_EQ(r.err, "error: relay rejected the deposit: BadPow\n"
                         "hint: the relay asks for more proof of work than this client did: set HYLDREX_RELAY_POW "
                         "to the difficulty the relay was started with (its start-up line shows it as \"PoW N "
                         "bits\").\n");
        EXPECT_TRUE(relay->wait_for(Stream::Out, "[relay] deposit rejected: BadPow\n")) << relay->out();
    }
    // The loop stops at the first refusal, so refused is 1 unless all eight attempts were
    // accepted.
    EXPECT_EQ(refused, 1);
}

// ---------------------------------------------------------------------------
// The snapshot

TEST(RelaySnapshot, EachDepositIsOnDiskBeforeItsAcknowledgement) {
    TempDir dir;
    RelayProc relay{dir};
    const std::string path = dir.file("relay-store.bin");
    FrameConn c{relay.port};
    std::vector<std::string> sent;
    for (int i = 0; i < 20; ++i) {
        // i % 3 spreads the deposits over three tokens. Token 0 gets i = 0, 3, …, 18, which is
        // seven blobs.
        const RelayToken token = token_of(static_cast<uint8_t>(i % 3));
        sent.push_back("deposit number " + std::to_string(i));
        const uint64_t before = unix_now();
        ASSERT_EQ(deposit(c, token, sent.back()), "stored");
        // Read at once: the acknowledgement promises the files already hold it.
        const auto entries = stored_entries(path);
        EXPECT_NO_THROW(snapshot_entries(path)) << "the snapshot itself stays whole";
        // Every deposit so far must be in the files, not only the latest one.
        ASSERT_EQ(entries.size(), sent.size());
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const ExportedEntry& e) { return text_of(e.blob) == sent.back(); });
        ASSERT_NE(it, entries.end()) << "deposit " << i << " missing from the files";
        EXPECT_EQ(it->token, token);
        // The stored deposit time lies between the moment before the request and now.
        EXPECT_GE(it->deposited_at, before);
        EXPECT_LE(it->deposited_at, unix_now());
    }
    // A pull that burns is on disk before its reply too.
    EXPECT_EQ(pull(c, token_of(0)), "blobs: deposit number 0|deposit number 3|deposit number 6|deposit number 9|"
                                    "deposit number 12|deposit number 15|deposit number 18");
    // 20 deposits less the 7 that the pull of token 0 burned leaves 13.
    EXPECT_EQ(stored_entries(path).size(), 13u);
    // No temporary file from a snapshot or journal rewrite is left behind once the reply has come.
    EXPECT_FALSE(file_exists(dir.file("relay-store.tmp")));
    EXPECT_FALSE(file_exists(dir.file("relay-store.bin.journal.tmp")));
}

TEST(RelaySnapshot, RestartKeepsEveryTokensBlobsInOrder) {
    TempDir dir;
    const RelayToken a = token_of(0xaa), b = token_of(0xbb);
    {
        RelayProc relay{dir};
        FrameConn c{relay.port};
        for (const auto& [token, text] : std::vector<std::pair<RelayToken, std::string>>{
                 {a, "a1"}, {b, "b1"}, {a, "a2"}, {a, "a3"}, {b, "b2"}})
            ASSERT_EQ(deposit(c, token, text), "stored");
        // Killed rather than stopped, so only what was on disk before each acknowledgement can
        // come back.
        relay.crash();
    }
    RelayProc again{dir};
    // All five deposits come back; the pulls below check that each token keeps its own order.
    EXPECT_EQ(again.restored(), 5);
    FrameConn c{again.port};
    EXPECT_EQ(pull(c, a), "blobs: a1|a2|a3");
    EXPECT_EQ(pull(c, b), "blobs: b1|b2");
    again.crash();

    // What was burned stays burned.
    RelayProc third{dir};
    // The pulls burned all five, and the kill did not bring them back.
    EXPECT_EQ(third.restored(), 0);
}

TEST(RelaySnapshot, DamagedSnapshotRestoresItsCompleteLeadingRecords) {
    const RelayToken a = token_of(0x0a);
    const uint64_t now = unix_now();
    const std::vector<ExportedEntry> entries = {
        {a, now, bytes_of("one")}, {a, now, bytes_of("two")}, {a, now, bytes_of("three, the last")}};
    const Bytes whole = snapshot_file(entries);
    // Where the third record starts: its 44-byte header and the 15 bytes of "three, the last" are
    // counted back from the end.
    const std::size_t third_record = whole.size() - (44 + 15);
    auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto with_tail = [&](Bytes b, std::string_view tail) {
        b.insert(b.end(), tail.begin(), tail.end());
        return b;
    };
    // A file that does not read to its end (fewer records than its count,
    // bytes after them that are not the trailer) is loaded up to its damage,
    // kept aside and said so, with the records it could not read.
    struct Case {
        const char* what;
        Bytes file;
        int restored;
        std::string blobs;
        std::optional<int> unread;  // nothing: no warning
    };
    // "count only" keeps the count 3 and no records, so all 3 are unread. Three bytes cannot even
    // hold the count, which is reported as 0 unread but still warned. A count of 7 over 3 records
    // leaves 4 unread, and a count of 2 over 3 records reads two and reports 1 unread. Stray bytes
    // after whole records report 0 unread but still warn.
    const std::vector<Case> cases = {
        {"whole", whole, 3, "blobs: one|two|three, the last", std::nullopt},
        {"empty", {}, 0, "blobs:", std::nullopt},
        {"cut inside the last blob", cut(whole.size() - 1), 2, "blobs: one|two", 1},
        {"cut inside the last record's header", cut(third_record + 43), 2, "blobs: one|two", 1},
        {"cut right after a record", cut(third_record), 2, "blobs: one|two", 1},
        {"count only", cut(4), 0, "blobs:", 3},
        {"shorter than a count", cut(3), 0, "blobs:", 0},
        {"count above the records present", snapshot_file(entries, 7), 3, "blobs: one|two|three, the last", 4},
        {"count below the records present", snapshot_file(entries, 2), 2, "blobs: one|two", 1},
        {"bytes after the last record", with_tail(whole, "garbage"), 3, "blobs: one|two|three, the last", 0},
    };
    for (const auto& k : cases) {
        TempDir dir;
        write_file(dir.file("relay-store.bin"), k.file);
        RelayProc relay{dir};
        EXPECT_EQ(relay.restored(), k.restored) << k.what;
        FrameConn c{relay.port};
        EXPECT_EQ(pull(c, a), k.blobs) << k.what;
        // The damaged file must come back set aside, byte for byte as it was written.
        expect_damage(relay, dir, k.unread, {{"relay-store.bin", k.file}}, k.what);
    }
}

TEST(RelaySnapshot, MissingDirectoryWarnsOnEveryPersistAndServingGoesOn) {
    TempDir dir;
    const std::string warning = "[relay] WARNING: could not persist state: No such file or directory\n";
    // The data path points into a directory that does not exist, so no snapshot can be written.
    RelayProc relay{dir, {{"HYLDREX_RELAY_DATA", dir.file("no-such-dir/store.bin")}}};
    EXPECT_NE(relay->out().find("persists to \"" + dir.file("no-such-dir/store.bin") + "\"\n"), std::string::npos);
    // The sweeper's first persist, at start.
    ASSERT_TRUE(relay->wait_for(Stream::Err, warning)) << relay->err();
    FrameConn c{relay.port};
    // Nothing can be made durable: every deposit is refused, none acknowledged.
    for (const char* text : {"not kept", "nor this one"}) {
        // With no way to make a deposit durable, the relay answers "rejected: unavailable" and
        // does not acknowledge it.
        ASSERT_EQ(deposit(c, token_of(1), text), "rejected: unavailable");
        EXPECT_TRUE(relay->wait_for(Stream::Err, warning)) << relay->err();
    }
    // A pull that takes nothing changes nothing durable: it is answered.
    EXPECT_EQ(pull(c, token_of(1)), "blobs:");
    // Nothing was created in dir, not even the missing subdirectory.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{});
}

TEST(RelaySnapshot, UnreadableSnapshotIsSetAsideAndServingGoesOn) {
    // Tests run as root, so an unreadable file is a directory in its place.
    TempDir dir;
    // A directory in the snapshot's place, holding a file, stands for a snapshot that cannot be
    // read.
    std::filesystem::create_directory(dir.file("relay-store.bin"));
    write_file(dir.file("relay-store.bin/keep-me"), bytes_of("precious"));

    RelayProc relay{dir};
    EXPECT_EQ(relay.restored(), 0);
    // The directory is renamed aside with an ".unreadable-" suffix rather than removed, so what it
    // held survives.
    ASSERT_TRUE(relay->wait_for(Stream::Err, "[relay] WARNING: cannot read snapshot \"relay-store.bin\" (Is a directory); "
                                             "kept as \"relay-store.bin.unreadable-"))
        << relay->err();
    FrameConn c{relay.port};
    ASSERT_EQ(deposit(c, token_of(7), "after the damage"), "stored");
    // The deposit after the damage was persisted, with no persist warning.
    EXPECT_EQ(relay->err().find("could not persist"), std::string::npos) << relay->err();

    const auto names = list_dir(dir.path());
    // The new snapshot, its journal and the renamed directory: nothing else.
    ASSERT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "relay-store.bin");
    EXPECT_EQ(names[1], "relay-store.bin.journal");
    ASSERT_TRUE(names[2].starts_with("relay-store.bin.unreadable-")) << names[2];
    EXPECT_EQ(slurp(dir.file(names[2] + "/keep-me")), "precious");
    const auto entries = stored_entries(dir.file("relay-store.bin"));
    ASSERT_EQ(entries.size(), 1u);
    // The new files hold only what was deposited after the start, and no trace of the unreadable
    // one.
    EXPECT_EQ(text_of(entries[0].blob), "after the damage");
}

// ---------------------------------------------------------------------------
// The journal beside the snapshot

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Each token's blobs as "TOKENBYTE:blob,blob" lines sorted by token, the
/// order within a token kept.
std::string describe_store(const std::vector<ExportedEntry>& entries) {
    // Keyed by the token's first byte, which tells tokens apart only because token_of fills every
    // byte alike; 0x0a prints as 10 and 0x0b as 11.
    std::map<uint8_t, std::string> lists;
    for (const auto& e : entries) {
        std::string& l = lists[e.token[0]];
        l += (l.empty() ? "" : ",") + text_of(e.blob);
    }
    std::string out;
    // The map's order sorts the lines by that byte, whatever order the entries came in.
    for (const auto& [t, l] : lists) out += std::to_string(t) + ":" + l + "\n";
    return out;
}

TEST(RelayJournal, ATornOrDamagedTailIsIgnoredAndEverythingBeforeItKept) {
    const RelayToken a = token_of(0x0a);
    const uint64_t now = unix_now();
    const Bytes snapshot = snapshot_file({{a, now, bytes_of("from the snapshot")}});
    const Bytes one = demo::journal_deposit(a, now, bytes_of("one"));
    const Bytes two = demo::journal_deposit(a, now, bytes_of("two"));
    const Bytes three = demo::journal_deposit(a, now, bytes_of("three, the last"));
    // The journal header is made from this snapshot's bytes. The later test shows that a journal
    // whose header names another snapshot is not replayed.
    const Bytes header = demo::journal_header(snapshot);
    const Bytes whole = concat({header, one, two, three});
    // last is the offset where the third record begins.
    const std::size_t last = whole.size() - three.size();
    auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    auto flipped = [&](std::size_t at) {
        Bytes b = whole;
        // Flipping the lowest bit of one byte is enough to make a record fail its check.
        b.at(at) ^= 0x01;
        return b;
    };
    // A record cut short at the very end is the tail of a write that was
    // never acknowledged, and zeros there are room the file system gave that
    // write: dropped without a word. A record that fails its check is damage:
    // it and every record after it are counted, and both files kept aside.
    struct Case {
        const char* what;
        Bytes journal;
        std::string blobs;
        std::optional<int> unread;  // nothing: no warning
    };
    const std::string all = "blobs: from the snapshot|one|two|three, the last";
    const std::string first_two = "blobs: from the snapshot|one|two";
    Bytes longer = whole, shorter = whole;  // the last record's length one more, one less
    // A journal record begins with its length as a big-endian u32, read here from three itself.
    // Writing one more or one less into the third record's copy makes its stated length disagree
    // with its content.
    store_u32_be(longer.data() + last, load_u32_be(three.data()) + 1);
    store_u32_be(shorter.data() + last, load_u32_be(three.data()) - 1);
    // Truncations at the very end and zero padding are dropped silently. Flipped bits, wrong
    // lengths and trailing garbage are warned about. The flip at header + one.size() + 6 lands
    // inside record "two", so "two" and "three" are both unread. A file shorter than a header
    // warns with 0 unread.
    const std::vector<Case> cases = {
        {"whole", whole, all, std::nullopt},
        {"cut inside the last record's check", cut(whole.size() - 1), first_two, std::nullopt},
        {"cut inside the last record's blob", cut(whole.size() - 10), first_two, std::nullopt},
        {"cut inside the last record's length", cut(last + 2), first_two, std::nullopt},
        {"cut right after a record", cut(last), first_two, std::nullopt},
        {"zeros after the last record", concat({whole, Bytes(40, 0)}), all, std::nullopt},
        {"header only", header, "blobs: from the snapshot", std::nullopt},
        {"empty", {}, "blobs: from the snapshot", std::nullopt},
        {"last record's blob flipped", flipped(whole.size() - 12), first_two, 1},
        {"last record's check flipped", flipped(whole.size() - 1), first_two, 1},
        {"last record's length one more than it holds", longer, first_two, 1},
        {"last record's length one less", shorter, first_two, 1},
        {"a middle record flipped: it and all after it unread", flipped(header.size() + one.size() + 6),
         "blobs: from the snapshot|one", 2},
        {"garbage after the last record", concat({whole, bytes_of("garbage")}), all, 1},
        {"shorter than a header", cut(header.size() - 1), "blobs: from the snapshot", 0},
    };
    for (const auto& k : cases) {
        TempDir dir;
        write_file(dir.file("relay-store.bin"), snapshot);
        write_file(dir.file("relay-store.bin.journal"), k.journal);
        RelayProc relay{dir};
        FrameConn c{relay.port};
        EXPECT_EQ(pull(c, a), k.blobs) << k.what;
        // Each pulled blob is one restored entry, so the count is the number of | plus one:
        // "blobs: from the snapshot|one" gives 2.
        EXPECT_EQ(relay.restored(), static_cast<int>(std::count(k.blobs.begin(), k.blobs.end(), '|') + 1)) << k.what;
        // On damage, both the snapshot and the journal are expected set aside unchanged.
        expect_damage(relay, dir, k.unread, {{"relay-store.bin", snapshot}, {"relay-store.bin.journal", k.journal}},
                      k.what);
    }
}

TEST(RelayJournal, AJournalOfAnEarlierSnapshotIsNotReplayedOverALaterOne) {
    // Killed after the new snapshot was renamed into place but before the
    // journal was emptied: the journal's changes are all in the new snapshot.
    const RelayToken a = token_of(0x0a), b = token_of(0x0b);
    const uint64_t now = unix_now();
    const Bytes old_snapshot = snapshot_file({{a, now, bytes_of("a1")}, {b, now, bytes_of("b1")}});
    // Replayed over old_snapshot, this adds a2 and a3 to token a, and takes b1 from b before
    // adding b2. The take's Liveness uses now and a 1,209,600-second TTL, so b1 counts as live and
    // is taken.
    const Bytes journal = concat({demo::journal_header(old_snapshot), demo::journal_deposit(a, now, bytes_of("a2")),
                                  demo::journal_take(b, {now, 1'209'600}, 1),
                                  demo::journal_deposit(b, now, bytes_of("b2")),
                                  demo::journal_deposit(a, now, bytes_of("a3"))});
    TempDir dir;
    write_file(dir.file("relay-store.bin"), old_snapshot);
    write_file(dir.file("relay-store.bin.journal"), journal);
    const auto replayed = stored_entries(dir.file("relay-store.bin"));
    ASSERT_EQ(describe_store(replayed), "10:a1,a2,a3\n11:b2\n");

    // What the compaction wrote: the whole store, naming the snapshot it
    // replaced; the old journal left behind.
    Relay compacted{RelayPolicy{}};
    // Rebuilding the replayed store in a fresh Relay gives what a compaction would write.
    for (const auto& e : replayed) compacted.import_entry(e.token, e.deposited_at, e.blob);
    // The trailer names the old snapshot by its SHA-256.
    write_file(dir.file("relay-store.bin"), demo::snapshot_with_trailer(compacted, sha256(old_snapshot)));
    EXPECT_EQ(describe_store(stored_entries(dir.file("relay-store.bin"))), "10:a1,a2,a3\n11:b2\n");

    RelayProc relay{dir};
    // Four entries, not four plus the journal's changes replayed a second time.
    EXPECT_EQ(relay.restored(), 4);
    FrameConn c{relay.port};
    EXPECT_EQ(pull(c, a), "blobs: a1|a2|a3");
    EXPECT_EQ(pull(c, b), "blobs: b2");
    relay.crash();
    // The restart itself started a fresh pair: the pulls above stay burned.
    RelayProc again{dir};
    // Nothing comes back, so the pulls above were persisted against the pair the restart started.
    EXPECT_EQ(again.restored(), 0);
    again.crash();

    // A snapshot that does not name the journal's snapshot may be an older
    // one put back: the journal is not replayed over it, and both are kept
    // aside with a warning rather than dropped.
    TempDir other;
    // The same four entries without the trailer, beside the same journal, so this snapshot does
    // not name the snapshot the journal's header was made for.
    write_file(other.file("relay-store.bin"), demo::snapshot_bytes(compacted));
    write_file(other.file("relay-store.bin.journal"), journal);
    RelayProc relay3{other};
    EXPECT_EQ(relay3.restored(), 4);
    // All four journal records are counted as unread, while the snapshot's four entries still
    // load.
    EXPECT_TRUE(relay3->wait_for(Stream::Err, "WARNING: the relay store did not read to its end: 4 record(s) could not be read"))
        << relay3->err();
    const auto names = list_dir(other.path());
    // Both the snapshot and the journal are renamed aside.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find(".corrupt-") != std::string::npos; }),
              2)
        << ::testing::PrintToString(names);
}

TEST(RelayJournal, PullsAndPutBacksReplayToTheStoreTheyLeft) {
    const RelayToken a = token_of(0x0a), b = token_of(0x0b);
    constexpr uint64_t ttl = 1000;
    const uint64_t now = 1'700'000'000;
    // Each take record carries the Liveness it was made under, here now and a TTL of 1,000 s, so
    // an entry stamped now - 2,000 counts as expired when the record is replayed.
    const Liveness live{now, ttl};
    auto dep = [](const RelayToken& t, uint64_t at, std::string_view blob) {
        return demo::journal_deposit(t, at, bytes_of(blob));
    };
    // A put-back record restores the listed (deposit time, blob) pairs under token t.
    auto back = [](const RelayToken& t, std::vector<std::pair<uint64_t, std::string>> entries) {
        std::vector<RelayEntry> es;
        for (auto& [at, blob] : entries) es.push_back({bytes_of(blob), at});
        return demo::journal_put_back(t, es);
    };
    struct Case {
        const char* what;
        std::vector<ExportedEntry> snapshot;
        std::vector<Bytes> records;
        std::string store;
        std::string times = {};  // under token a, seconds after now, when given
    };
    // Second case: a holds old1, a1, old2, a2. A take of 1 drops both old entries and takes a1,
    // leaving a2, and b's expired entry is untouched because the take names only a. Put-back case:
    // a1 and a2 are taken, a3 is deposited, then a1 and a2 are put back in front of it, with times
    // 0, 1 and 2.
    const std::vector<Case> cases = {
        {"a pull takes the leading entries, the rest stay in order",
         {{a, now, bytes_of("a1")}, {a, now, bytes_of("a2")}, {a, now, bytes_of("a3")}, {b, now, bytes_of("b1")}},
         {demo::journal_take(a, live, 2)},
         "10:a3\n11:b1\n"},
        {"a pull drops the token's expired entries wherever they sit and counts only live ones",
         {{a, now - 2 * ttl, bytes_of("old1")}, {a, now, bytes_of("a1")}, {a, now - 2 * ttl, bytes_of("old2")},
          {a, now, bytes_of("a2")}, {b, now - 2 * ttl, bytes_of("other token, untouched")}},
         {demo::journal_take(a, live, 1)},
         "10:a2\n11:other token, untouched\n"},
        {"a pull that took nothing still dropped the expired",
         {{a, now - 2 * ttl, bytes_of("old")}, {a, now + 5, bytes_of("stamped later")}},
         {demo::journal_take(a, live, 0)},
         "10:stamped later\n"},
        {"a pull of everything, then a new deposit",
         {{a, now, bytes_of("a1")}},
         {demo::journal_take(a, live, 1), dep(a, now, "a2")},
         "10:a2\n"},
        {"a put-back goes in front of what was deposited since",
         {},
         {dep(a, now, "a1"), dep(a, now + 1, "a2"), demo::journal_take(a, live, 2), dep(a, now + 2, "a3"),
          back(a, {{now, "a1"}, {now + 1, "a2"}})},
         "10:a1,a2,a3\n",
         "0,1,2"},
        {"a put-back onto an emptied token, then a later pull of part of it",
         {{b, now, bytes_of("b1")}, {b, now, bytes_of("b2")}},
         {demo::journal_take(b, live, 2), back(b, {{now, "b1"}, {now, "b2"}}), demo::journal_take(b, live, 1)},
         "11:b2\n"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        const Bytes snapshot = snapshot_file(k.snapshot);
        Bytes journal = demo::journal_header(snapshot);
        for (const auto& r : k.records) journal.insert(journal.end(), r.begin(), r.end());
        write_file(dir.file("relay-store.bin"), snapshot);
        write_file(dir.file("relay-store.bin.journal"), journal);
        Relay relay{RelayPolicy{}};
        const uint64_t restored = demo::load_store(relay, dir.file("relay-store.bin"));
        const auto entries = relay.export_entries();
        EXPECT_EQ(describe_store(entries), k.store) << k.what;
        // Each entry in the store counts as one restored.
        EXPECT_EQ(restored, entries.size()) << k.what;
        // The deposit times come back as recorded, put-backs' included.
        std::string times;
        for (const auto& e : entries)
            if (e.token == a)
                times += (times.empty() ? "" : ",") + std::to_string(static_cast<int64_t>(e.deposited_at - now));
        if (!k.times.empty()) {
            EXPECT_EQ(times, k.times) << k.what;
        }
    }
}

TEST(RelayJournal, BurnsAndDepositsSurviveAKillAndTheStartAfterIt) {
    TempDir dir;
    const RelayToken a = token_of(0xaa), b = token_of(0xbb);
    {
        RelayProc relay{dir};
        FrameConn c{relay.port};
        for (const char* text : {"a1", "a2", "a3"}) ASSERT_EQ(deposit(c, a, text), "stored");
        ASSERT_EQ(deposit(c, b, "b1"), "stored");
        // The pull burned a1 to a3, so only a4 and b1 remain before the kill.
        ASSERT_EQ(pull(c, a), "blobs: a1|a2|a3");
        ASSERT_EQ(deposit(c, a, "a4"), "stored");
        relay.crash();
    }
    // Killed again straight after the start: whatever the start's own write
    // had reached, nothing is lost or doubled.
    for (int restart = 0; restart < 3; ++restart) {
        RelayProc relay{dir};
        // Exactly a4 and b1 at each restart: nothing lost, and no burned blob back.
        EXPECT_EQ(relay.restored(), 2) << "restart " << restart;
        relay.crash();
    }
    RelayProc relay{dir};
    FrameConn c{relay.port};
    EXPECT_EQ(pull(c, a), "blobs: a4");
    EXPECT_EQ(pull(c, b), "blobs: b1");
}

// ---------------------------------------------------------------------------
// Crash safety: concurrent deposits, the relay killed at a random moment

TEST(RelayCrash, EveryAcknowledgedDepositIsPulledBackExactlyOnce) {
    // The seed is printed in every failure message, so a failing run's kill points can be
    // reproduced.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng{seed};
    constexpr int clients = 4, per_client = 25;
    const std::array<RelayToken, 2> tokens = {token_of(0x51), token_of(0x52)};

    for (int round = 0; round < 3; ++round) {
        TempDir dir;
        RelayProc relay{dir};
        // Between 1 and 99 of the 100 deposits, so the kill comes after at least one
        // acknowledgement and before the last possible one.
        const int kill_after = std::uniform_int_distribution<int>{1, clients * per_client - 1}(rng);
        SCOPED_TRACE("round " + std::to_string(round) + ", killed after " + std::to_string(kill_after) + " acks");

        std::mutex mu;
        std::condition_variable cv;
        int acks = 0;
        std::set<std::string> sent, acked;
        std::vector<std::thread> threads;
        for (int ci = 0; ci < clients; ++ci) {
            // Each client has its own connection. A thread stops on a failed connect, an exception
            // from the request or a reply other than "stored", any of which can follow the kill.
            threads.emplace_back([&, ci] {
                std::unique_ptr<FrameConn> c;
                try {
                    c = std::make_unique<FrameConn>(relay.port);
                } catch (const std::exception&) {
                    return;
                }
                for (int i = 0; i < per_client; ++i) {
                    // Zero-padded so that one client's blobs sort in deposit order.
                    char name[32];
                    std::snprintf(name, sizeof name, "client %d deposit %02d", ci, i);
                    // Padding varies the blob length by (ci*37 + i*11) % 200 dots. For client 1,
                    // deposit 2 that is 37 + 22 = 59 dots.
                    const std::string blob = name + std::string(static_cast<std::size_t>((ci * 37 + i * 11) % 200), '.');
                    {
                        std::lock_guard lock{mu};
                        // Recorded as sent before the request goes out, so a blob the relay stored
                        // but did not acknowledge before dying is still known.
                        sent.insert(blob);
                    }
                    std::string reply;
                    try {
                        reply = deposit(*c, tokens[static_cast<std::size_t>(ci % 2)], blob);
                    } catch (const std::exception&) {
                        return;  // no reply in time: counts as unacknowledged
                    }
                    if (reply != "stored") return;
                    std::lock_guard lock{mu};
                    acked.insert(blob);
                    ++acks;
                    cv.notify_all();
                }
            });
        }
        {
            std::unique_lock lock{mu};
            // Waits up to 60 s for kill_after acknowledgements; the threads go on depositing
            // meanwhile.
            ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return acks >= kill_after; }));
        }
        relay.crash();
        // The threads end on their own once their connections fail or their deposits run out.
        for (auto& t : threads) t.join();

        RelayProc again{dir};
        std::vector<std::string> pulled;
        FrameConn c{again.port};
        for (const auto& token : tokens) {
            // Pulls until a token is empty, because its blobs may take more than one reply.
            for (;;) {
                const auto blobs = pull_blobs(c, token);
                if (blobs.empty()) break;
                for (const auto& b : blobs) pulled.push_back(text_of(b));
            }
        }
        // The restart restored exactly what the pulls returned.
        EXPECT_EQ(again.restored(), static_cast<int>(pulled.size()));
        const std::set<std::string> unique(pulled.begin(), pulled.end());
        EXPECT_EQ(unique.size(), pulled.size()) << "a deposit came back twice";
        // Every acknowledged blob came back; unacknowledged ones may or may not, but only blobs
        // that were sent.
        for (const auto& b : acked) EXPECT_TRUE(unique.contains(b)) << "acknowledged but lost: " << b;
        for (const auto& b : unique) EXPECT_TRUE(sent.contains(b)) << "never sent: " << b;
        // Each client's deposits keep their order under the token.
        std::map<char, std::vector<std::string>> by_client;
        // b[7] is the client digit, since "client " is seven characters.
        for (const auto& b : pulled) by_client[b[7]].push_back(b);
        // %02d numbering makes string order equal deposit order within a client. The padding dots
        // come after the number, so they never decide the order.
        for (const auto& [client_digit, list] : by_client)
            EXPECT_TRUE(std::is_sorted(list.begin(), list.end())) << "client " << client_digit;
        EXPECT_GE(pulled.size(), acked.size());
    }
}

// ---------------------------------------------------------------------------
// The passphrase mailbox

/// The deposit log line's blob size for the mailbox blob of `message`.
std::string deposit_line_tail(std::size_t message_size) {
    // The sealed blob is 28 bytes longer than the message, as the first mailbox test checks.
    return "… (" + std::to_string(message_size + 28) + " opaque bytes)\n";
}

TEST(Mailbox, SendThenRecvPrintsTheMessageOnceThenNothing) {
    TempDir dir;
    RelayProc relay{dir};
    const RunResult s = client(dir, {"send", relay.addr, "correct horse", "meet at noon"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    const auto lines = lines_of(s.out);
    ASSERT_EQ(lines.size(), 2u) << s.out;
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex{"✓ deposited a sealed message under token ([0-9a-f]{8})… — the relay cannot read it\\."}))
        << lines[0];
    EXPECT_EQ(lines[1], "  your peer pulls it with:  recv " + relay.addr + " <same passphrase>");
    // The relay saw the same token and a blob 28 bytes longer than the message.
    const std::string token = lines[0].substr(lines[0].find("token ") + 6, 8);
    // 12 is the length of "meet at noon".
    EXPECT_TRUE(relay->wait_for(Stream::Out, "[relay] deposit under " + token + deposit_line_tail(12))) << relay->out();

    const RunResult r = client(dir, {"recv", relay.addr, "correct horse"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "📬 meet at noon\n--- 1 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(r.err, "");
    // The message came from the token it went to (which of the two hours
    // that is depends on the clock: the hours are tested with an injected one).
    EXPECT_TRUE(relay->wait_for(Stream::Out, "[relay] pull " + token + "… → 1 message(s), burned\n")) << relay->out();

    const RunResult again = client(dir, {"recv", relay.addr, "correct horse"});
    EXPECT_EQ(again.status, 0);
    // A second recv finds nothing and still exits 0.
    EXPECT_EQ(again.out, "(no messages waiting for this queue)\n");
}

TEST(Mailbox, MessagesArriveInDepositOrderAnEmptyOneAsAnEmptyLine) {
    // Messages that straddle the turn of an hour sit under two tokens and
    // come back newer hour first; in that rare case the round is run again.
    for (int round = 0; round < 2; ++round) {
        TempDir dir;
        RelayProc relay{dir};
        // The hour number, unix_now() / 3600, that the mailbox token is derived from, as the
        // replay test shows.
        const uint64_t hour = unix_now() / 3600;
        for (const char* m : {"first", "", "third"}) ASSERT_EQ(client(dir, {"send", relay.addr, "pp", m}).status, 0) << m;
        // If the hour turned during the sends, the round is dropped and run again with a new relay
        // and directory.
        if (unix_now() / 3600 != hour) continue;
        // Waits for the empty message's deposit, a 28-byte blob.
        EXPECT_TRUE(relay->wait_for(Stream::Out, deposit_line_tail(0))) << relay->out();
        const RunResult r = client(dir, {"recv", relay.addr, "pp"});
        EXPECT_EQ(r.out, "📬 first\n📬 \n📬 third\n--- 3 message(s) pulled and burned from the relay ---\n");
        return;
    }
    FAIL() << "two turns of the hour in one test";
}

TEST(Mailbox, OneRecvPullsUntilNothingIsWaiting) {
    TempDir dir;
    RelayProc relay{dir};
    // Two of these fill one reply: the third needs a second pull.
    std::vector<std::string> sent;
    for (char c : {'a', 'b', 'c'}) {
        sent.push_back(std::string(30000, c));
        ASSERT_EQ(client(dir, {"send", relay.addr, "pp", sent.back()}).status, 0);
    }
    // Each sealed blob is 30,028 bytes, so only two fit a reply and recv has to pull again.
    const RunResult r = client(dir, {"recv", relay.addr, "pp"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "📬 " + sent[0] + "\n📬 " + sent[1] + "\n📬 " + sent[2] +
                         "\n--- 3 message(s) pulled and burned from the relay ---\n");
    EXPECT_EQ(client(dir, {"recv", relay.addr, "pp"}).out, "(no messages waiting for this queue)\n");
}

TEST(Mailbox, AMessageAlreadyShownAndDepositedAgainIsDropped) {
    TempDir dir;
    RelayProc relay{dir};
    ASSERT_EQ(client(dir, {"send", relay.addr, "pp", "meet at noon"}).status, 0);
    // Someone watching the relay keeps the blob as it lies under this hour's token.
    const Secret<32> queue = mailbox::queue_secret_from_passphrase("pp");
    std::optional<std::pair<RelayToken, Bytes>> kept;
    // Tries this hour's token, then the previous hour's, in case the hour turned after the send.
    for (uint64_t back = 0; back < 2 && !kept; ++back) {
        const RelayToken token = mailbox::token(queue.view(), unix_now() / 3600 - back);
        FrameConn c{relay.port};
        const auto r = ask(c, type_peek, request_payload(RelayOp::Peek, token));
        ASSERT_TRUE(r && r->type == static_cast<uint8_t>(RelayFrame::Blobs)) << describe(r);
        if (auto blobs = decode_blobs(r->payload); blobs.size() == 1) kept.emplace(token, blobs[0]);
    }
    ASSERT_TRUE(kept);
    EXPECT_EQ(client(dir, {"recv", relay.addr, "pp"}).out,
              "📬 meet at noon\n--- 1 message(s) pulled and burned from the relay ---\n");

    // ... and deposits it again, under the token of the hour it is now.
    const RelayToken now_token = mailbox::token(queue.view(), unix_now() / 3600);
    // Deposited under the token it was found under and under the current hour's, so recv meets the
    // same blob twice.
    for (const RelayToken& token : {kept->first, now_token}) {
        FrameConn c{relay.port};
        ASSERT_EQ(describe(ask(c, type_deposit, request_payload(RelayOp::Deposit, token, kept->second))), "stored");
    }
    ASSERT_EQ(client(dir, {"send", relay.addr, "pp", "a new one"}).status, 0);
    const RunResult r = client(dir, {"recv", relay.addr, "pp"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    const std::string replayed = "[a message shown before was delivered again and dropped — replayed?]";
    // Both copies are dropped as already shown; only the new message is printed, and the summary
    // counts it alone.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), replayed), 2) << r.out;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "📬 a new one"), 1) << r.out;
    EXPECT_EQ(lines.back(), "--- 1 message(s) pulled and burned from the relay ---");
    EXPECT_EQ(r.err, "");
    // What the queue has shown is kept in a private file that does not name the passphrase.
    const std::string seen = "hyldrex-mailbox-seen-";
    const auto files = list_dir(dir.path());
    const auto it = std::find_if(files.begin(), files.end(), [&](const std::string& f) { return f.starts_with(seen); });
    ASSERT_NE(it, files.end());
    // The seen file is readable and writable by its owner only.
    EXPECT_EQ(file_mode(dir.file(*it)), 0600);
    // It does not hold the message text.
    EXPECT_EQ(slurp(dir.file(*it)).find("meet at noon"), std::string::npos);
}

TEST(Mailbox, OtherPassphrasesFindNothingAndLeaveTheMessage) {
    TempDir dir;
    RelayProc relay{dir};
    ASSERT_EQ(client(dir, {"send", relay.addr, "Passphrase", "for the right one"}).status, 0);
    // Case, a leading or trailing space, a missing letter and the empty passphrase each find
    // nothing and exit 0. The right passphrase still pulls the message afterwards.
    for (const char* wrong : {"passphrase", " Passphrase", "Passphrase ", "Passphras", ""}) {
        const RunResult r = client(dir, {"recv", relay.addr, wrong});
        EXPECT_EQ(r.status, 0) << '"' << wrong << '"';
        EXPECT_EQ(r.out, "(no messages waiting for this queue)\n") << '"' << wrong << '"';
    }
    EXPECT_EQ(client(dir, {"recv", relay.addr, "Passphrase"}).out,
              "📬 for the right one\n--- 1 message(s) pulled and burned from the relay ---\n");
}

TEST(Mailbox, ProofOfWorkLineFromDifficultySixteen) {
    TempDir dir;
    RelayProc relay{dir};
    // The relay runs at 0 and accepts all three deposits. The client prints the progress line at
    // 16 bits but not at 15 or 0.
    for (const auto& [pow, line] : std::vector<std::pair<std::string, std::string>>{
             {"15", ""}, {"16", "computing proof of work (16 bits)…\n"}, {"0", ""}}) {
        const RunResult s = client(dir, {"send", relay.addr, "pw", "x"}, {{"HYLDREX_RELAY_POW", pow}});
        ASSERT_EQ(s.status, 0) << pow << s.err;
        EXPECT_TRUE(s.out.starts_with(line + "✓ deposited")) << pow << ": " << s.out;
    }
    EXPECT_EQ(client(dir, {"recv", relay.addr, "pw"}).out,
              "📬 x\n📬 x\n📬 x\n--- 3 message(s) pulled and burned from the relay ---\n");
}

TEST(Mailbox, TerminalControlsInAMessageAreShownEscaped) {
    TempDir dir;
    RelayProc relay{dir};
    const std::string hostile = "hi\x1b[2J\x1b]0;owned\x07 \xe2\x80\xae" "txt.exe\r\n\x7f";
    ASSERT_EQ(client(dir, {"send", relay.addr, "pp", hostile}).status, 0);
    const RunResult r = client(dir, {"recv", relay.addr, "pp"});
    EXPECT_EQ(r.out, "📬 hi\\x1b[2J\\x1b]0;owned\\x07 \\u202etxt.exe\\x0d\\x0a\\x7f\n"
                     "--- 1 message(s) pulled and burned from the relay ---\n");
}

TEST(Mailbox, RelayFailuresAreCommandErrors) {
    TempDir dir;
    // A port from free_port with nothing listening on it, so connecting is refused.
    const std::string nobody = "127.0.0.1:" + std::to_string(free_port());
    const RunResult s = client(dir, {"send", nobody, "pp", "m"});
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, "error: connecting to " + nobody + ": Connection refused\n");
    const RunResult r = client(dir, {"recv", nobody, "pp"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: connecting to " + nobody + ": Connection refused\n");
    EXPECT_EQ(r.out, "");

    const RunResult onion = client(dir, {"send", "abcdef.onion:9999", "pp", "m"});
    EXPECT_EQ(onion.status, 1);
    // Only the start of the message is checked.
    EXPECT_TRUE(onion.err.starts_with("error: abcdef.onion is a .onion but this build has no Tor support — "))
        << onion.err;
}

}  // namespace
}  // namespace hyldrex::test
