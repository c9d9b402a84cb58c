// Relay requests and the relay's store: derived values against OpenSSL, the
// byte forms, the order of the checks, replays, expiry, pruning and replies
// bounded by the frame cap.
#include <hyldrex/pow.hpp>
#include <hyldrex/relay.hpp>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "../../core/src/siphash.hpp"
#include "testing.hpp"

namespace hyldrex {
namespace {

using test::from_hex;
using test::to_hex;

constexpr uint8_t difficulty = 8;
constexpr uint64_t t0 = 1'700'000'000;
constexpr uint64_t freshness = 300;
constexpr uint64_t ttl = 3600;

std::array<uint8_t, 32> filled(uint8_t v) {
    std::array<uint8_t, 32> a;
    a.fill(v);
    return a;
}

const RelayToken token_a = filled(0xa1);
const RelayToken token_b = filled(0xb2);
const std::array<uint8_t, 32> access_key = filled(0x42);

Bytes blob_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

RelayPolicy policy(bool gated, uint64_t ttl_secs = ttl) {
    RelayPolicy p;
    p.pow_difficulty = difficulty;
    p.access = gated ? AccessPolicy::gated(access_key) : AccessPolicy::open();
    p.freshness_secs = freshness;
    p.ttl_secs = ttl_secs;
    return p;
}

Request make(RelayOp op, uint64_t ts, std::span<const uint8_t> blob = {}, const RelayToken& token = token_a,
             std::optional<KeyView> key = std::nullopt) {
    auto r = build(op, key, token, ts, blob, difficulty);
    if (!r) throw std::runtime_error("build");
    return *r;
}

Request gated_request(RelayOp op, uint64_t ts, std::span<const uint8_t> blob = {}) {
    return make(op, ts, blob, token_a, KeyView{access_key});
}

// The same request with a nonce that fails the proof of work and, when a key
// is given, a capability that matches that nonce.
Request with_failing_nonce(Request r, RelayOp op, std::span<const uint8_t> blob, std::optional<KeyView> key) {
    const auto challenge = pow_challenge(op, r.token, r.timestamp, r.salt, blob);
    uint64_t n = 0;
    while (pow::verify(challenge, difficulty, n)) ++n;
    r.pow_nonce = n;
    if (key) r.capability = capability_tag(*key, op, r.token, r.timestamp, r.salt, n, blob);
    return r;
}

template <typename T>
std::optional<RelayReject> rejection(const std::variant<T, RelayReject>& v) {
    if (const auto* r = std::get_if<RelayReject>(&v)) return *r;
    return std::nullopt;
}

std::vector<Bytes> blobs(const std::variant<std::vector<Bytes>, RelayReject>& v) {
    if (const auto* r = std::get_if<RelayReject>(&v)) {
        ADD_FAILURE() << "peek refused: " << reject_name(*r);
        return {};
    }
    return std::get<std::vector<Bytes>>(v);
}

std::vector<Bytes> blobs(const std::variant<std::vector<RelayEntry>, RelayReject>& v) {
    if (const auto* r = std::get_if<RelayReject>(&v)) {
        ADD_FAILURE() << "pull refused: " << reject_name(*r);
        return {};
    }
    std::vector<Bytes> out;
    for (const auto& e : std::get<std::vector<RelayEntry>>(v)) out.push_back(e.blob);
    return out;
}

std::vector<RelayEntry> entries(std::variant<std::vector<RelayEntry>, RelayReject> v) {
    if (const auto* r = std::get_if<RelayReject>(&v)) {
        ADD_FAILURE() << "pull refused: " << reject_name(*r);
        return {};
    }
    return std::get<std::vector<RelayEntry>>(std::move(v));
}

std::vector<Bytes> pull(Relay& relay, uint64_t now, const RelayToken& token = token_a,
                        std::size_t max_reply = max_blob_list_size) {
    return blobs(relay.try_pull(make(RelayOp::Pull, now, {}, token), now, max_reply));
}

std::vector<Bytes> peek(Relay& relay, uint64_t now, const RelayToken& token = token_a,
                        std::size_t max_reply = max_blob_list_size) {
    return blobs(relay.try_peek(make(RelayOp::Peek, now, {}, token), now, max_reply));
}

void deposit(Relay& relay, std::string_view text, uint64_t now, const RelayToken& token = token_a) {
    const Bytes b = blob_of(text);
    ASSERT_EQ(relay.try_deposit(make(RelayOp::Deposit, now, b, token), b, now), std::nullopt) << text;
}

// Tokens with their entries in order, whatever order the store walks tokens in.
std::map<RelayToken, std::vector<std::pair<uint64_t, Bytes>>> by_token(const std::vector<ExportedEntry>& list) {
    std::map<RelayToken, std::vector<std::pair<uint64_t, Bytes>>> out;
    for (const auto& e : list) out[e.token].emplace_back(e.deposited_at, e.blob);
    return out;
}

std::array<uint8_t, 32> openssl_sha256(std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("sha256");
    return out;
}

std::array<uint8_t, 32> openssl_hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) {
    std::array<uint8_t, 32> out{};
    unsigned len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
        throw std::runtime_error("hmac");
    return out;
}

// --- Derived values ---------------------------------------------------------------

// op 1, token 32 x 0x11, timestamp and salt as counting bytes, blob "abc"
// (whose SHA-256 is the FIPS 180-2 example).
TEST(RelayRequest, ChallengeLayout) {
    const auto challenge = pow_challenge(RelayOp::Deposit, filled(0x11), 0x0102030405060708, 0x1112131415161718,
                                         blob_of("abc"));
    EXPECT_EQ(to_hex(challenge), "01" + std::string(64, '1') + "0102030405060708" "1112131415161718"
                                 "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(RelayRequest, IdentityAndCapabilityCoverTheSameFieldsAfterTheirLabels) {
    const Bytes blob = blob_of("sealed");
    const Bytes fields = from_hex("02" + to_hex(token_b) + "00000000deadbeef" "0000000000000007" "0123456789abcdef" +
                                  to_hex(openssl_sha256(blob)));
    auto with_label = [&](std::string_view label) {
        Bytes b(label.begin(), label.end());
        b.insert(b.end(), fields.begin(), fields.end());
        return b;
    };
    EXPECT_EQ(request_id(RelayOp::Pull, token_b, 0xdeadbeef, 7, 0x0123456789abcdef, blob),
              openssl_sha256(with_label("hyldrex/v1/relay-request-id")));
    EXPECT_EQ(capability_tag(access_key, RelayOp::Pull, token_b, 0xdeadbeef, 7, 0x0123456789abcdef, blob),
              openssl_hmac(access_key, with_label("hyldrex/v1/relay-capability")));
    EXPECT_EQ(blob_hash({}), openssl_sha256({}));
}

TEST(RelayRequest, WhichFieldsEachDerivedValueCovers) {
    struct Fields {
        RelayOp op = RelayOp::Pull;
        RelayToken token = token_a;
        uint64_t ts = t0, salt = 5, nonce = 9;
        Bytes blob = {};
    };
    struct Derived {
        PowChallenge challenge;
        RequestId id;
        CapabilityTag tag;
    };
    auto derive = [](const Fields& f) {
        return Derived{pow_challenge(f.op, f.token, f.ts, f.salt, f.blob),
                       request_id(f.op, f.token, f.ts, f.salt, f.nonce, f.blob),
                       capability_tag(access_key, f.op, f.token, f.ts, f.salt, f.nonce, f.blob)};
    };
    const Derived base = derive(Fields{});
    struct Case {
        const char* what;
        Fields f;
        bool challenge_changes;
    };
    const Case cases[] = {
        {"nonce", {.nonce = 10}, false},
        {"op: peek instead of pull", {.op = RelayOp::Peek}, true},
        {"token", {.token = token_b}, true},
        {"timestamp", {.ts = t0 + 1}, true},
        {"salt", {.salt = 6}, true},
        {"blob", {.blob = blob_of("x")}, true},
    };
    for (const auto& c : cases) {
        const Derived d = derive(c.f);
        EXPECT_EQ(d.challenge != base.challenge, c.challenge_changes) << c.what;
        EXPECT_NE(d.id, base.id) << c.what;
        EXPECT_NE(d.tag, base.tag) << c.what;
    }
}

TEST(RelayRequest, BuildSolvesTheChallengeAndTagsOnlyWithAKey) {
    const Bytes blob = blob_of("hello");
    const Request open = make(RelayOp::Deposit, t0, blob);
    EXPECT_EQ(open.capability, CapabilityTag{});
    EXPECT_EQ(open.token, token_a);
    EXPECT_EQ(open.timestamp, t0);
    EXPECT_TRUE(pow::verify(pow_challenge(RelayOp::Deposit, token_a, t0, open.salt, blob), difficulty, open.pow_nonce));

    const Request gated = gated_request(RelayOp::Deposit, t0, blob);
    EXPECT_EQ(gated.capability,
              capability_tag(access_key, RelayOp::Deposit, token_a, t0, gated.salt, gated.pow_nonce, blob));
    EXPECT_NE(gated.salt, open.salt) << "each request draws its own salt";

    const auto pull = build_pull(std::nullopt, token_b, t0, difficulty);
    const auto peek = build_peek(std::nullopt, token_b, t0, difficulty);
    ASSERT_TRUE(pull && peek);
    EXPECT_TRUE(pow::verify(pow_challenge(RelayOp::Pull, token_b, t0, pull->salt, {}), difficulty, pull->pow_nonce));
    EXPECT_TRUE(pow::verify(pow_challenge(RelayOp::Peek, token_b, t0, peek->salt, {}), difficulty, peek->pow_nonce));
    const auto dep = build_deposit(KeyView{access_key}, token_b, t0, blob, 0);
    ASSERT_TRUE(dep);
    EXPECT_EQ(dep->pow_nonce, 0u);
}

TEST(RelayRequest, NamesFramesAndOperations) {
    EXPECT_EQ(reject_name(RelayReject::Stale), "Stale");
    EXPECT_EQ(reject_name(RelayReject::BadCapability), "BadCapability");
    EXPECT_EQ(reject_name(RelayReject::BadPow), "BadPow");
    EXPECT_EQ(reject_name(RelayReject::Replay), "Replay");
    const std::pair<RelayOp, uint8_t> ops[] = {{RelayOp::Deposit, 10}, {RelayOp::Pull, 11}, {RelayOp::Peek, 15}};
    for (auto [op, type] : ops) {
        EXPECT_EQ(static_cast<uint8_t>(request_frame(op)), type);
        EXPECT_EQ(request_op(type), op);
    }
    for (uint8_t type : {0, 12, 13, 14, 99}) EXPECT_EQ(request_op(type), std::nullopt) << int{type};
}

// --- Byte forms -------------------------------------------------------------------

TEST(RelayCodec, RequestLayoutAndRoundTrip) {
    Request r;
    r.token = token_a;
    r.timestamp = 0x0102030405060708;
    r.salt = 0x1112131415161718;
    r.pow_nonce = 0x2122232425262728;
    r.capability = filled(0xcc);
    const Bytes payload = encode_request(r, blob_of("xyz"));
    EXPECT_EQ(to_hex(payload), to_hex(token_a) + "0102030405060708" "1112131415161718" "2122232425262728" +
                                   std::string(64, 'c') + "78797a");
    const auto back = parse_request(payload);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, r);
    EXPECT_EQ(back->second, blob_of("xyz"));
}

TEST(RelayCodec, RequestPayloadNeedsItsWholeHeader) {
    Request r;
    r.token = token_b;
    r.pow_nonce = 3;
    const Bytes header = encode_request(r, {});
    ASSERT_EQ(header.size(), 88u);
    const auto exact = parse_request(header);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->first, r);
    EXPECT_TRUE(exact->second.empty());
    EXPECT_FALSE(parse_request(std::span{header}.first(87)));
    EXPECT_FALSE(parse_request({}));
}

TEST(RelayCodec, BlobListLayoutAndRoundTrip) {
    const std::vector<Bytes> list = {blob_of("ab"), {}, blob_of("c")};
    const Bytes bytes = encode_blobs(list);
    EXPECT_EQ(to_hex(bytes), "00000003" "00000002" "6162" "00000000" "00000001" "63");
    EXPECT_EQ(decode_blobs(bytes), list);
    const std::vector<RelayEntry> entries = {{blob_of("ab"), 1}, {{}, 2}, {blob_of("c"), 3}};
    EXPECT_EQ(encode_blobs(entries), bytes);
}

TEST(RelayCodec, DamagedBlobListsGiveTheirCompleteLeadingBlobs) {
    struct Case {
        const char* what;
        const char* hex;
        std::vector<std::string> blobs;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"three bytes", "000000", {}},
        {"count 0", "00000000", {}},
        {"count 0, trailing bytes", "00000000" "0102", {}},
        {"announces 3, holds 2", "00000003" "00000001" "61" "00000001" "62", {"a", "b"}},
        {"third length cut short", "00000003" "00000001" "61" "00000001" "62" "0000", {"a", "b"}},
        {"third blob cut short", "00000003" "00000001" "61" "00000001" "62" "00000003" "6363", {"a", "b"}},
        {"bytes after the last blob", "00000001" "00000001" "61" "ffffffff", {"a"}},
        {"huge count, one blob", "ffffffff" "00000001" "61", {"a"}},
        {"huge length", "00000002" "00000001" "61" "ffffffff" "62", {"a"}},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> expected;
        for (const auto& s : c.blobs) expected.push_back(blob_of(s));
        EXPECT_EQ(decode_blobs(from_hex(c.hex)), expected) << c.what;
    }
}

// --- The relay's checks -------------------------------------------------------------

TEST(RelayChecks, FreshWithinTheWindowInBothDirections) {
    struct Case {
        int64_t offset;  // request timestamp minus now
        bool fresh;
    };
    const Case cases[] = {{0, true}, {300, true}, {-300, true}, {301, false}, {-301, false}, {100000, false}};
    for (const auto& c : cases) {
        Relay relay{policy(false)};
        const Bytes b = blob_of("m");
        const Request r = make(RelayOp::Deposit, static_cast<uint64_t>(static_cast<int64_t>(t0) + c.offset), b);
        EXPECT_EQ(relay.try_deposit(r, b, t0), c.fresh ? std::nullopt : std::optional{RelayReject::Stale})
            << "offset " << c.offset;
    }
    // At the start of time a request from the future is measured the same way.
    Relay relay{policy(false)};
    EXPECT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, 301), {}, 0), RelayReject::Stale);
    EXPECT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, 300), {}, 0), std::nullopt);
}

TEST(RelayChecks, FirstFailingCheckDecides) {
    const Bytes blob = blob_of("payload");
    const KeyView key{access_key};
    const Request good = gated_request(RelayOp::Deposit, t0, blob);
    auto bad_cap = [](Request r) {
        r.capability[0] ^= 1;
        return r;
    };
    const Request old = gated_request(RelayOp::Deposit, t0 - 1000, blob);
    struct Case {
        const char* what;
        Request req;
        std::optional<RelayReject> expected;
    };
    const Case cases[] = {
        {"stale, bad capability, bad pow", bad_cap(with_failing_nonce(old, RelayOp::Deposit, blob, std::nullopt)),
         RelayReject::Stale},
        {"stale otherwise good", old, RelayReject::Stale},
        {"bad capability and bad pow", bad_cap(with_failing_nonce(good, RelayOp::Deposit, blob, std::nullopt)),
         RelayReject::BadCapability},
        {"built without the key", make(RelayOp::Deposit, t0, blob), RelayReject::BadCapability},
        {"bad pow, capability matching", with_failing_nonce(good, RelayOp::Deposit, blob, key), RelayReject::BadPow},
        {"good", good, std::nullopt},
        {"the good one again", good, RelayReject::Replay},
    };
    Relay relay{policy(true)};
    for (const auto& c : cases) EXPECT_EQ(relay.validate(RelayOp::Deposit, c.req, blob, t0), c.expected) << c.what;
    // The checks are bound to the operation and blob the relay supplies.
    const Request other = gated_request(RelayOp::Deposit, t0, blob);
    EXPECT_EQ(relay.validate(RelayOp::Peek, other, blob, t0), RelayReject::BadCapability);
    EXPECT_EQ(relay.validate(RelayOp::Deposit, other, blob_of("other"), t0), RelayReject::BadCapability);
    // A replay that has gone stale is refused as stale.
    EXPECT_EQ(relay.validate(RelayOp::Deposit, good, blob, t0 + 301), RelayReject::Stale);
}

TEST(RelayChecks, OpenRelayIgnoresCapabilities) {
    Relay relay{policy(false)};
    const Bytes blob = blob_of("x");
    Request r = make(RelayOp::Deposit, t0, blob);
    r.capability = filled(0x99);
    EXPECT_EQ(relay.try_deposit(r, blob, t0), std::nullopt);
    const Request unpaid = with_failing_nonce(make(RelayOp::Deposit, t0, blob), RelayOp::Deposit, blob, std::nullopt);
    EXPECT_EQ(relay.try_deposit(unpaid, blob, t0), RelayReject::BadPow);
}

TEST(RelayChecks, EveryOperationRefusesItsReplay) {
    Relay relay{policy(true)};
    const Bytes blob = blob_of("once");
    const Request dep = gated_request(RelayOp::Deposit, t0, blob);
    EXPECT_EQ(relay.try_deposit(dep, blob, t0), std::nullopt);
    EXPECT_EQ(relay.try_deposit(dep, blob, t0 + 10), RelayReject::Replay);
    EXPECT_EQ(relay.export_entries().size(), 1u) << "the replayed deposit stored nothing";

    const Request pk = gated_request(RelayOp::Peek, t0);
    EXPECT_EQ(rejection(relay.try_peek(pk, t0)), std::nullopt);
    EXPECT_EQ(rejection(relay.try_peek(pk, t0)), RelayReject::Replay);

    const Request pl = gated_request(RelayOp::Pull, t0);
    EXPECT_EQ(blobs(relay.try_pull(pl, t0)), std::vector<Bytes>{blob});
    EXPECT_EQ(rejection(relay.try_pull(pl, t0)), RelayReject::Replay);
}

TEST(RelayChecks, RefusedRequestsLeaveTheReplayCacheAlone) {
    Relay relay{policy(true)};
    const Bytes blob = blob_of("b");
    const KeyView key{access_key};
    const Request good = gated_request(RelayOp::Deposit, t0, blob);
    const Request stale = gated_request(RelayOp::Deposit, t0 + freshness + 1, blob);
    Request wrong_cap = good;
    wrong_cap.capability[31] ^= 0x80;

    EXPECT_EQ(relay.try_deposit(stale, blob, t0), RelayReject::Stale);
    EXPECT_EQ(relay.try_deposit(wrong_cap, blob, t0), RelayReject::BadCapability);
    EXPECT_EQ(relay.try_deposit(with_failing_nonce(good, RelayOp::Deposit, blob, key), blob, t0), RelayReject::BadPow);
    EXPECT_EQ(relay.seen_size(), 0u);
    EXPECT_TRUE(relay.export_entries().empty());

    // The capability is outside the request's identity, and the stale request
    // was not remembered: both go through once their flaw is gone.
    EXPECT_EQ(relay.try_deposit(good, blob, t0), std::nullopt);
    EXPECT_EQ(relay.try_deposit(stale, blob, t0 + freshness + 1), std::nullopt);
    EXPECT_EQ(relay.seen_size(), 2u);
}

TEST(RelayChecks, PruneKeepsFreshnessPlusOneSecondEitherWay) {
    struct Case {
        int64_t prune_at;  // relative to the request's timestamp
        std::size_t kept;
    };
    const Case cases[] = {{0, 1},
                          {static_cast<int64_t>(freshness) + 1, 1},
                          {static_cast<int64_t>(freshness) + 2, 0},
                          {-static_cast<int64_t>(freshness) - 1, 1},
                          {-static_cast<int64_t>(freshness) - 2, 0}};
    for (const auto& c : cases) {
        Relay relay{policy(false)};
        ASSERT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, t0), {}, t0), std::nullopt);
        relay.prune_seen(static_cast<uint64_t>(static_cast<int64_t>(t0) + c.prune_at));
        EXPECT_EQ(relay.seen_size(), c.kept) << "prune at " << c.prune_at;
    }
    // The replay check and the sweep prune too.
    Relay relay{policy(false)};
    ASSERT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, t0), {}, t0), std::nullopt);
    ASSERT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, t0 + 250), {}, t0 + 250), std::nullopt);
    ASSERT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, t0 + 302), {}, t0 + 302), std::nullopt);
    EXPECT_EQ(relay.seen_size(), 2u) << "the first left at the third request's check";
    relay.sweep(t0 + 552);
    EXPECT_EQ(relay.seen_size(), 1u);
}

TEST(RelayChecks, PruneWindowStopsAtTheLargestTime) {
    RelayPolicy p = policy(false);
    p.freshness_secs = std::numeric_limits<uint64_t>::max();
    Relay relay{std::move(p)};
    ASSERT_EQ(relay.validate(RelayOp::Pull, make(RelayOp::Pull, 5), {}, 5), std::nullopt);
    relay.prune_seen(std::numeric_limits<uint64_t>::max());
    relay.prune_seen(0);
    EXPECT_EQ(relay.seen_size(), 1u);
}

// --- Deposits, peeks, pulls, expiry --------------------------------------------------------

TEST(RelayStore, PeekLeavesAndPullBurnsInDepositOrder) {
    Relay relay{policy(false)};
    deposit(relay, "first", t0);
    deposit(relay, "second", t0 + 1);
    deposit(relay, "elsewhere", t0 + 1, token_b);
    const std::vector<Bytes> both = {blob_of("first"), blob_of("second")};
    EXPECT_EQ(peek(relay, t0 + 2), both);
    EXPECT_EQ(peek(relay, t0 + 2), both);
    EXPECT_EQ(pull(relay, t0 + 3), both);
    EXPECT_TRUE(pull(relay, t0 + 3).empty()) << "a second pull finds nothing and is no error";
    EXPECT_TRUE(peek(relay, t0 + 3).empty());
    const auto left = relay.export_entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].token, token_b);
}

TEST(RelayStore, ZeroTtlKeepsABlobForItsOwnSecond) {
    Relay relay{policy(false, 0)};
    deposit(relay, "now", t0);
    EXPECT_EQ(pull(relay, t0), std::vector<Bytes>{blob_of("now")});
    deposit(relay, "later", t0);
    EXPECT_TRUE(peek(relay, t0 + 1).empty());
    EXPECT_TRUE(pull(relay, t0 + 1).empty());
    EXPECT_TRUE(relay.export_entries().empty()) << "the pull dropped the expired entry";
}

TEST(RelayStore, ExpiredEntriesStayInvisibleUntilSweptOrPulled) {
    Relay relay{policy(false)};
    deposit(relay, "old", t0);
    EXPECT_EQ(peek(relay, t0 + ttl), std::vector<Bytes>{blob_of("old")}) << "exactly ttl old is still live";
    EXPECT_TRUE(peek(relay, t0 + ttl + 1).empty());
    EXPECT_EQ(relay.export_entries().size(), 1u) << "a peek removes nothing";
    relay.sweep(t0 + ttl);
    EXPECT_EQ(relay.export_entries().size(), 1u);
    relay.sweep(t0 + ttl + 1);
    EXPECT_TRUE(relay.export_entries().empty());
}

TEST(RelayStore, EntriesStampedInTheFutureAreLive) {
    Relay relay{policy(false)};
    relay.import_entry(token_a, t0 + 100000, blob_of("ahead"));
    relay.sweep(t0);
    EXPECT_EQ(peek(relay, t0), std::vector<Bytes>{blob_of("ahead")});
    EXPECT_EQ(pull(relay, t0), std::vector<Bytes>{blob_of("ahead")});
}

TEST(RelayStore, SweepDropsExpiredEntriesAndEmptiedTokens) {
    Relay relay{policy(false)};
    relay.import_entry(token_a, t0, blob_of("a-old"));
    relay.import_entry(token_a, t0 + 1000, blob_of("a-new"));
    relay.import_entry(token_a, t0, blob_of("a-old-2"));
    relay.import_entry(token_b, t0, blob_of("b-old"));
    relay.sweep(t0 + ttl + 1);
    const auto left = by_token(relay.export_entries());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left.contains(token_a));
    EXPECT_EQ(left.at(token_a), (std::vector<std::pair<uint64_t, Bytes>>{{t0 + 1000, blob_of("a-new")}}));
}

TEST(RelayStore, TakeLeadingLeavesWhatThePullItReplaysLeft) {
    // Expired entries sit between live ones; the reply bound decides how many
    // live ones a pull takes. Replaying the pull as "drop the expired, take
    // the first k live" must leave the same store.
    auto fill = [](Relay& r) {
        r.import_entry(token_a, t0 - 2 * ttl, blob_of("old1"));
        r.import_entry(token_a, t0, blob_of("a1"));
        r.import_entry(token_a, t0 - 2 * ttl, blob_of("old2"));
        r.import_entry(token_a, t0 + 1, blob_of("a2"));
        r.import_entry(token_a, t0 + 2, blob_of("a3"));
        r.import_entry(token_b, t0 - 2 * ttl, blob_of("other token, expired"));
    };
    for (const std::size_t max_reply : {std::size_t{4}, std::size_t{4 + 4 + 2}, std::size_t{4 + 2 * (4 + 2)},
                                        max_blob_list_size}) {
        Relay pulled{policy(false)}, replayed{policy(false)};
        fill(pulled);
        fill(replayed);
        const auto got = pulled.try_pull(make(RelayOp::Pull, t0), t0, max_reply);
        ASSERT_TRUE(std::holds_alternative<std::vector<RelayEntry>>(got));
        const std::size_t k = std::get<std::vector<RelayEntry>>(got).size();
        EXPECT_EQ(replayed.take_leading(token_a, Liveness{t0, ttl}, k), k) << max_reply;
        EXPECT_EQ(by_token(replayed.export_entries()), by_token(pulled.export_entries())) << max_reply;
    }
    // Asked for more than there is, it takes every live entry and says how many.
    Relay r{policy(false)};
    fill(r);
    EXPECT_EQ(r.take_leading(token_a, Liveness{t0, ttl}, 10), 3u);
    EXPECT_EQ(by_token(r.export_entries()).count(token_a), 0u);
}

TEST(RelayStore, ExportThenImportRebuildsEveryTokensOrder) {
    Relay relay{policy(false)};
    deposit(relay, "a1", t0);
    deposit(relay, "b1", t0 + 1, token_b);
    deposit(relay, "a2", t0 + 2);
    relay.import_entry(token_a, 5, blob_of("expired but not swept"));
    Relay copy{policy(false)};
    for (auto& e : relay.export_entries()) copy.import_entry(e.token, e.deposited_at, std::move(e.blob));
    EXPECT_EQ(by_token(copy.export_entries()), by_token(relay.export_entries()));
    EXPECT_EQ(by_token(copy.export_entries()).at(token_a).size(), 3u);
    EXPECT_EQ(copy.seen_size(), 0u);
}

// --- Replies within the frame cap -----------------------------------------------------------

TEST(RelayReplies, OnlyTheLeadingBlobsThatFitAreReturnedAndBurned) {
    // Three 100-byte blobs: a list of two takes 4 + 2 * (4 + 100) = 212 bytes.
    const Bytes b1(100, 1), b2(100, 2), b3(100, 3);
    struct Case {
        std::size_t max_reply;
        std::size_t fit;
    };
    const Case cases[] = {{3, 0}, {4, 0}, {107, 0}, {108, 1}, {211, 1}, {212, 2}, {315, 2}, {316, 3}};
    for (const auto& c : cases) {
        Relay relay{policy(false)};
        for (const auto* b : {&b1, &b2, &b3})
            ASSERT_EQ(relay.try_deposit(make(RelayOp::Deposit, t0, *b), *b, t0), std::nullopt);
        const std::vector<Bytes> all = {b1, b2, b3};
        const std::vector<Bytes> leading(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(c.fit));
        EXPECT_EQ(peek(relay, t0, token_a, c.max_reply), leading) << c.max_reply;
        const auto taken = pull(relay, t0, token_a, c.max_reply);
        EXPECT_EQ(taken, leading) << c.max_reply;
        EXPECT_LE(encode_blobs(taken).size(), std::max<std::size_t>(c.max_reply, 4));
        const std::vector<Bytes> rest(all.begin() + static_cast<std::ptrdiff_t>(c.fit), all.end());
        EXPECT_EQ(pull(relay, t0 + 1), rest) << "what did not fit stays for the next pull";
    }
}

TEST(RelayReplies, ASmallerBlobBehindOneThatDoesNotFitWaitsItsTurn) {
    Relay relay{policy(false)};
    const Bytes small(10, 1), large(300, 2), tail(10, 3);
    for (const auto* b : {&small, &large, &tail})
        ASSERT_EQ(relay.try_deposit(make(RelayOp::Deposit, t0, *b), *b, t0), std::nullopt);
    const std::size_t room = 4 + (4 + 10) + (4 + 10);  // the first and the last would fit together
    EXPECT_EQ(peek(relay, t0, token_a, room), std::vector<Bytes>{small});
    EXPECT_EQ(pull(relay, t0, token_a, room), std::vector<Bytes>{small});
    EXPECT_EQ(pull(relay, t0), (std::vector<Bytes>{large, tail}));
}

TEST(RelayReplies, DefaultReplyFitsOneFrame) {
    Relay relay{policy(false)};
    const Bytes big1(max_deposit_blob, 0xaa), big2(max_deposit_blob, 0xbb);
    for (const auto* b : {&big1, &big2})
        ASSERT_EQ(relay.try_deposit(make(RelayOp::Deposit, t0, *b), *b, t0), std::nullopt);
    const auto first = pull(relay, t0);
    ASSERT_EQ(first, std::vector<Bytes>{big1});
    EXPECT_LE(encode_blobs(first).size(), max_payload);
    EXPECT_EQ(pull(relay, t0), std::vector<Bytes>{big2});
}

TEST(RelayReplies, ExpiredEntriesDoNotTakeRoomAndArePulledAway) {
    Relay relay{policy(false)};
    relay.import_entry(token_a, t0 - ttl - 1, Bytes(500, 0));
    deposit(relay, "live", t0);
    EXPECT_EQ(pull(relay, t0, token_a, 4 + 4 + 4), std::vector<Bytes>{blob_of("live")});
    EXPECT_TRUE(relay.export_entries().empty());
}

TEST(RelayReplies, UndeliveredPullIsPutBackBeforeLaterDeposits) {
    Relay relay{policy(false)};
    deposit(relay, "one", t0);
    deposit(relay, "two", t0 + 1);
    deposit(relay, "three", t0 + 2);
    // The reply could hold two; it could not be written.
    auto taken = entries(relay.try_pull(make(RelayOp::Pull, t0 + 3), t0 + 3, 4 + 2 * 4 + 3 + 3));
    ASSERT_EQ(taken.size(), 2u);
    deposit(relay, "four", t0 + 4);
    relay.restore_front(token_a, std::move(taken));
    relay.restore_front(token_b, {});
    const auto all = by_token(relay.export_entries());
    ASSERT_EQ(all.size(), 1u) << "putting back nothing creates no token";
    EXPECT_EQ(all.at(token_a), (std::vector<std::pair<uint64_t, Bytes>>{{t0, blob_of("one")},
                                                                        {t0 + 1, blob_of("two")},
                                                                        {t0 + 2, blob_of("three")},
                                                                        {t0 + 4, blob_of("four")}}))
        << "order and deposit times are kept";
    // Put back under a token the pull had emptied.
    auto whole = entries(relay.try_pull(make(RelayOp::Pull, t0 + 5), t0 + 5));
    ASSERT_EQ(whole.size(), 4u);
    relay.restore_front(token_a, std::move(whole));
    EXPECT_EQ(pull(relay, t0 + 6).size(), 4u);
}

// --- The table hash ----------------------------------------------------------------------

// SipHash-2-4 against OpenSSL's, key 00..0f, messages 00, 01, 02, ... of
// every length up to 40.
TEST(RelayHash, SipHashMatchesOpenSsl) {
    std::array<uint8_t, 16> key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
    SipKey k{};
    for (std::size_t i = 0; i < 16; ++i) k[i / 8] |= uint64_t{key[i]} << (8 * (i % 8));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    ASSERT_NE(mac, nullptr);
    Bytes msg;
    for (std::size_t len = 0; len <= 40; ++len) {
        EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
        size_t out_size = 8;
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size), OSSL_PARAM_END};
        std::array<uint8_t, 8> out{};
        std::size_t out_len = 0;
        ASSERT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
        ASSERT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
        ASSERT_EQ(EVP_MAC_final(ctx, out.data(), &out_len, out.size()), 1);
        EVP_MAC_CTX_free(ctx);
        uint64_t expected = 0;
        for (int i = 7; i >= 0; --i) expected = (expected << 8) | out[static_cast<std::size_t>(i)];
        EXPECT_EQ(siphash24(k, msg), expected) << len;
        msg.push_back(static_cast<uint8_t>(len));
    }
    EVP_MAC_free(mac);
}

}  // namespace
}  // namespace hyldrex
