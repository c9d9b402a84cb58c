// The Double Ratchet: agreement, out-of-order delivery, the skip limit, the
// bound on stored skipped keys, and all-or-nothing decryption of forged,
// corrupted and duplicated messages.
#include <hyldrex/ratchet.hpp>

#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "../../core/src/ratchet_internals.hpp"
#include "testing.hpp"

namespace hyldrex {
namespace {

using test::to_hex;

constexpr std::string_view chat_ad = "hyldrex/chat";
constexpr uint32_t u32_max = std::numeric_limits<uint32_t>::max();

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Two ratchets seeded the way a finished handshake seeds them: the initiator
// steps against the responder's key pair, whose secret the responder keeps.
struct Session {
    Secret<32> session_key;
    Secret<32> responder_secret;
    X25519Public responder_public{};
    std::optional<Ratchet> initiator;
    std::optional<Ratchet> responder;

    Session() {
        random_fill(session_key.mut());
        random_fill(responder_secret.mut());
        responder_public = x25519_public(responder_secret.view());
        initiator.emplace(Ratchet::init_initiator(session_key.view(), responder_public));
        responder.emplace(Ratchet::init_responder(session_key.view(), responder_secret.clone()));
    }
    Ratchet& a() { return *initiator; }
    Ratchet& b() { return *responder; }
};

RatchetMessage send(Ratchet& r, std::string_view s, std::string_view ad = chat_ad) {
    auto m = r.encrypt(text(s), as_bytes(ad));
    if (!m) {
        ADD_FAILURE() << "encrypt refused \"" << s << "\"";
        return {};
    }
    return *m;
}

std::optional<std::string> receive(Ratchet& r, const RatchetMessage& m, std::string_view ad = chat_ad) {
    auto plain = r.decrypt(m, as_bytes(ad));
    if (!plain) return std::nullopt;
    return std::string(plain->begin(), plain->end());
}

// Sends one message each way and checks both open: the session still works,
// in both directions and across two DH steps.
void expect_session_continues(Session& s) {
    auto to_b = send(s.a(), "still here?");
    EXPECT_EQ(receive(s.b(), to_b), "still here?");
    auto to_a = send(s.b(), "yes");
    EXPECT_EQ(receive(s.a(), to_a), "yes");
    auto again = send(s.a(), "good");
    EXPECT_EQ(receive(s.b(), again), "good");
}

TEST(RatchetSession, TurnsOfSeveralMessagesOpenAndCarryPnAndANewKey) {
    Session s;
    // Messages per turn, alternating initiator, responder, initiator, ...
    const std::vector<uint32_t> turns = {1, 3, 2, 1, 4, 1, 2};
    X25519Public last_dh[2]{};
    uint32_t last_len[2]{0, 0};
    for (std::size_t t = 0; t < turns.size(); ++t) {
        const int who = static_cast<int>(t % 2);
        Ratchet& from = who == 0 ? s.a() : s.b();
        Ratchet& to = who == 0 ? s.b() : s.a();
        std::vector<RatchetMessage> sent;
        for (uint32_t i = 0; i < turns[t]; ++i) sent.push_back(send(from, "turn " + std::to_string(t) + "/" + std::to_string(i)));
        for (uint32_t i = 0; i < turns[t]; ++i) {
            const Header& h = sent[i].header;
            EXPECT_EQ(h.n, i) << "turn " << t;
            EXPECT_EQ(h.dh, sent[0].header.dh) << "one ratchet key per turn";
            if (t >= 2) {
                EXPECT_EQ(h.pn, last_len[who]) << "turn " << t;
                EXPECT_NE(h.dh, last_dh[who]) << "turn " << t;
            } else {
                EXPECT_EQ(h.pn, 0u);
            }
            EXPECT_EQ(receive(to, sent[i]), "turn " + std::to_string(t) + "/" + std::to_string(i));
        }
        last_dh[who] = sent[0].header.dh;
        last_len[who] = turns[t];
    }
    EXPECT_EQ(s.a().skipped_count(), 0u);
    EXPECT_EQ(s.b().skipped_count(), 0u);
}

TEST(RatchetSession, EmptyAndFileSizedPayloadsRoundTrip) {
    Session s;
    Bytes chunk(8192);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);
    for (const Bytes& payload : {Bytes{}, chunk, Bytes(65536 - header_size - tag_size, 0x5a)}) {
        auto m = s.a().encrypt(payload, as_bytes(chat_ad));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->ciphertext.size(), payload.size() + tag_size);
        EXPECT_EQ(s.b().decrypt(*m, as_bytes(chat_ad)), payload);
    }
}

TEST(RatchetSession, LongAssociatedDataIsBoundLikeShortData) {
    Session s;
    const std::string long_ad(300, 'x');
    std::string other_ad = long_ad;
    other_ad.back() = 'y';
    auto m = send(s.a(), "bound", long_ad);
    EXPECT_FALSE(receive(s.b(), m, other_ad));
    EXPECT_FALSE(receive(s.b(), m, chat_ad));
    EXPECT_EQ(receive(s.b(), m, long_ad), "bound");
}

TEST(RatchetSession, ResponderCanSendOnlyAfterItsFirstMessageArrived) {
    Session s;
    EXPECT_TRUE(s.a().can_send());
    EXPECT_FALSE(s.b().can_send());
    EXPECT_FALSE(s.b().encrypt(text("too early"), as_bytes(chat_ad)));
    EXPECT_FALSE(s.b().can_send());

    // A forged first message does not give the responder a sending chain either.
    RatchetMessage forged{Header{x25519_public(s.session_key.view()), 0, 0}, Bytes(tag_size, 0)};
    EXPECT_FALSE(s.b().decrypt(forged, as_bytes(chat_ad)));
    EXPECT_FALSE(s.b().can_send());

    EXPECT_EQ(receive(s.b(), send(s.a(), "")), "");
    EXPECT_TRUE(s.b().can_send());
    EXPECT_EQ(receive(s.a(), send(s.b(), "now I can")), "now I can");
}

TEST(RatchetOrder, MessagesDeliveredAs2Then0Then1AllOpen) {
    Session s;
    auto m0 = send(s.a(), "zero");
    auto m1 = send(s.a(), "one");
    auto m2 = send(s.a(), "two");
    EXPECT_EQ(receive(s.b(), m2), "two");
    EXPECT_EQ(s.b().skipped_count(), 2u);
    EXPECT_EQ(receive(s.b(), m0), "zero");
    EXPECT_EQ(s.b().skipped_count(), 1u);
    EXPECT_EQ(receive(s.b(), m1), "one");
    EXPECT_EQ(s.b().skipped_count(), 0u);
    expect_session_continues(s);
}

TEST(RatchetOrder, LateMessagesOfAnEarlierChainOpenAfterADhStep) {
    Session s;
    auto m0 = send(s.a(), "a0");
    auto m1 = send(s.a(), "a1");
    auto m2 = send(s.a(), "a2");
    EXPECT_EQ(receive(s.b(), m0), "a0");
    EXPECT_EQ(receive(s.a(), send(s.b(), "b0")), "b0");
    auto next_chain = send(s.a(), "a3");
    EXPECT_EQ(next_chain.header.pn, 3u);
    // The new chain's pn tells the responder to set aside the keys of a1 and a2.
    EXPECT_EQ(receive(s.b(), next_chain), "a3");
    EXPECT_EQ(s.b().skipped_count(), 2u);
    EXPECT_EQ(receive(s.b(), m2), "a2");
    EXPECT_EQ(receive(s.b(), m1), "a1");
    EXPECT_EQ(s.b().skipped_count(), 0u);
    expect_session_continues(s);
}

// Sends messages 0..count-1 of one chain.
std::vector<RatchetMessage> send_many(Ratchet& r, uint32_t count) {
    std::vector<RatchetMessage> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(send(r, "m" + std::to_string(i)));
    return out;
}

TEST(RatchetSkipLimit, AFirstMessageMayBeAt256ButNotAt257) {
    Session s;
    auto msgs = send_many(s.a(), 258);
    EXPECT_FALSE(receive(s.b(), msgs[257]));
    EXPECT_EQ(s.b().skipped_count(), 0u);
    EXPECT_FALSE(s.b().can_send()) << "a refused first message must not cause a DH step";

    EXPECT_EQ(receive(s.b(), msgs[256]), "m256");
    EXPECT_EQ(s.b().skipped_count(), 256u);
    EXPECT_EQ(receive(s.b(), msgs[257]), "m257");
    for (uint32_t i : {0u, 100u, 255u}) EXPECT_EQ(receive(s.b(), msgs[i]), "m" + std::to_string(i));
    EXPECT_EQ(s.b().skipped_count(), 253u);
    expect_session_continues(s);
}

TEST(RatchetSkipLimit, WithinAChainTheLimitCountsFromTheNextExpectedNumber) {
    Session s;
    auto msgs = send_many(s.a(), 260);
    EXPECT_EQ(receive(s.b(), msgs[0]), "m0");  // nr is now 1
    EXPECT_FALSE(receive(s.b(), msgs[258]));   // nr + 257
    EXPECT_EQ(s.b().skipped_count(), 0u);
    EXPECT_EQ(receive(s.b(), msgs[1]), "m1") << "the refusal left the chain where it was";
    EXPECT_EQ(receive(s.b(), msgs[258]), "m258");  // now exactly nr + 256
    EXPECT_EQ(s.b().skipped_count(), 256u);
    EXPECT_EQ(receive(s.b(), msgs[259]), "m259");
    EXPECT_EQ(receive(s.b(), msgs[2]), "m2");
    EXPECT_EQ(s.b().skipped_count(), 255u);
}

TEST(RatchetSkipLimit, APreviousChainLongerThanTheLimitIsRefused) {
    Session s;
    auto first = send_many(s.a(), 300);
    EXPECT_EQ(receive(s.b(), first[0]), "m0");
    EXPECT_EQ(receive(s.a(), send(s.b(), "reply")), "reply");
    // The initiator's next chain announces pn = 300: 299 keys to set aside, more than allowed.
    auto next = send(s.a(), "next chain");
    EXPECT_EQ(next.header.pn, 300u);
    EXPECT_FALSE(receive(s.b(), next));
    EXPECT_EQ(s.b().skipped_count(), 0u);
    // The old chain still opens where it was, and once it is within reach so does the new one.
    EXPECT_EQ(receive(s.b(), first[43]), "m43");
    EXPECT_EQ(receive(s.b(), next), "next chain");
    EXPECT_EQ(s.b().skipped_count(), 42u + 256u);
}

// A peer that skips max_skip messages on every chain: each round the initiator
// sends max_skip + 1 messages and delivers only the last, then the responder
// answers so that the next round starts a new chain.
struct SkippingPeer {
    Session s;
    std::vector<std::vector<RatchetMessage>> undelivered;  // per round, messages 0..255
    std::size_t most_stored = 0;

    void round() {
        auto msgs = send_many(s.a(), max_skip + 1);
        const std::string last = "m" + std::to_string(max_skip);
        EXPECT_EQ(receive(s.b(), msgs.back()), last);
        most_stored = std::max(most_stored, s.b().skipped_count());
        msgs.pop_back();
        undelivered.push_back(std::move(msgs));
        EXPECT_EQ(receive(s.a(), send(s.b(), "next")), "next");
    }
};

TEST(RatchetSkippedStore, AtMost2000KeysInAllAndTheOldestAreDroppedFirst) {
    SkippingPeer p;
    // 12 rounds store 12 * 256 = 3072 keys; the first 1072 of them are dropped:
    // rounds 0 to 3 whole and messages 0..47 of round 4.
    const std::size_t rounds = 12;
    for (std::size_t r = 0; r < rounds; ++r) {
        p.round();
        EXPECT_EQ(p.s.b().skipped_count(), std::min<std::size_t>((r + 1) * max_skip, max_skipped_keys)) << r;
    }
    EXPECT_EQ(p.most_stored, max_skipped_keys);
    const std::size_t dropped = rounds * max_skip - max_skipped_keys;
    ASSERT_EQ(dropped, 4 * max_skip + 48);

    // A forged message of a new chain that would set 256 more keys aside (and
    // so drop 256 old ones) is refused and drops nothing.
    auto next = send_many(p.s.a(), max_skip + 1);
    RatchetMessage forged = next.back();
    forged.ciphertext[0] ^= 0x01;
    EXPECT_FALSE(receive(p.s.b(), forged));
    EXPECT_EQ(p.s.b().skipped_count(), max_skipped_keys);

    // Dropped: the oldest, up to the boundary. Kept: from the boundary on, and
    // the most recent round whole.
    struct Probe {
        std::size_t round;
        uint32_t n;
        bool opens;
    };
    const Probe probes[] = {
        {0, 0, false},   {0, 255, false}, {3, 128, false}, {4, 0, false},  {4, 47, false},
        {4, 48, true},   {4, 255, true},  {5, 0, true},    {11, 0, true},  {11, 255, true},
    };
    for (const auto& pr : probes) {
        const auto& m = p.undelivered[pr.round][pr.n];
        const auto got = receive(p.s.b(), m);
        if (pr.opens) {
            EXPECT_EQ(got, "m" + std::to_string(pr.n)) << "round " << pr.round << " message " << pr.n;
        } else {
            EXPECT_FALSE(got) << "round " << pr.round << " message " << pr.n;
        }
    }
    EXPECT_EQ(p.s.b().skipped_count(), max_skipped_keys - 5);
    // The genuine message of the new chain still opens.
    EXPECT_EQ(receive(p.s.b(), next.back()), "m" + std::to_string(max_skip));
    EXPECT_EQ(p.s.b().skipped_count(), max_skipped_keys);
    expect_session_continues(p.s);
}

TEST(RatchetSkippedStore, KeysTakenOutMakeRoomSoNothingNewerIsDropped) {
    // Keys used up leave the store and do not count toward the bound. With
    // round 0's keys all used, seven more rounds (1792 keys) are all kept;
    // after one key of round 1 is used (1791 left), an eighth round brings
    // 2047, and only the 47 oldest still stored go: round 1's messages 1..47.
    SkippingPeer p;
    p.round();
    for (uint32_t n = 0; n < max_skip; ++n) EXPECT_EQ(receive(p.s.b(), p.undelivered[0][n]), "m" + std::to_string(n));
    EXPECT_EQ(p.s.b().skipped_count(), 0u);
    for (int r = 1; r <= 7; ++r) p.round();
    EXPECT_EQ(p.s.b().skipped_count(), 7 * max_skip);  // 1792: below the bound, nothing dropped
    EXPECT_EQ(receive(p.s.b(), p.undelivered[1][0]), "m0");
    p.round();
    EXPECT_EQ(p.s.b().skipped_count(), max_skipped_keys);
    EXPECT_FALSE(receive(p.s.b(), p.undelivered[1][47]));
    EXPECT_EQ(receive(p.s.b(), p.undelivered[1][48]), "m48");
}

TEST(RatchetAllOrNothing, ADuplicateFailsAndTheRestOfItsChainStillOpens) {
    Session s;
    auto msgs = send_many(s.a(), 4);
    EXPECT_EQ(receive(s.b(), msgs[0]), "m0");
    EXPECT_FALSE(receive(s.b(), msgs[0]));
    EXPECT_EQ(receive(s.b(), msgs[1]), "m1");
    EXPECT_EQ(receive(s.b(), msgs[3]), "m3");
    EXPECT_EQ(s.b().skipped_count(), 1u);
    EXPECT_FALSE(receive(s.b(), msgs[3]));
    EXPECT_FALSE(receive(s.b(), msgs[1]));
    EXPECT_EQ(s.b().skipped_count(), 1u);
    EXPECT_EQ(receive(s.b(), msgs[2]), "m2");
    EXPECT_FALSE(receive(s.b(), msgs[2])) << "a key taken from the skipped store is used once";
    EXPECT_EQ(s.b().skipped_count(), 0u);
    expect_session_continues(s);
}

TEST(RatchetAllOrNothing, AReplayedMessageOfAnEarlierChainLeavesTheSessionAlone) {
    Session s;
    auto old = send(s.a(), "old");
    EXPECT_EQ(receive(s.b(), old), "old");
    EXPECT_EQ(receive(s.a(), send(s.b(), "b")), "b");
    EXPECT_EQ(receive(s.b(), send(s.a(), "new")), "new");
    // The old ratchet key is no longer the current one: without all-or-nothing
    // this replay would start a DH step against it.
    EXPECT_FALSE(receive(s.b(), old));
    auto reply = send(s.b(), "after replay");
    EXPECT_EQ(reply.header.n, 0u);
    EXPECT_EQ(receive(s.a(), reply), "after replay");
    expect_session_continues(s);
}

// A corruption of a message in transit, applied to an encoded copy.
struct Corruption {
    const char* name;
    std::function<void(RatchetMessage&)> apply;
};

const std::vector<Corruption>& corruptions() {
    static const std::vector<Corruption> all = {
        {"dh byte", [](RatchetMessage& m) { m.header.dh[5] ^= 0x01; }},
        {"pn", [](RatchetMessage& m) { m.header.pn += 1; }},
        {"n lower", [](RatchetMessage& m) { m.header.n ^= 0x01; }},
        {"n higher", [](RatchetMessage& m) { m.header.n += 2; }},
        {"ciphertext byte", [](RatchetMessage& m) { m.ciphertext[0] ^= 0x80; }},
        {"tag byte", [](RatchetMessage& m) { m.ciphertext.back() ^= 0x01; }},
        {"truncated", [](RatchetMessage& m) { m.ciphertext.pop_back(); }},
        {"shorter than a tag", [](RatchetMessage& m) { m.ciphertext.resize(tag_size - 1); }},
        {"extended", [](RatchetMessage& m) { m.ciphertext.push_back(0); }},
    };
    return all;
}

TEST(RatchetAllOrNothing, ACorruptedMessageFailsAndTheSessionContinues) {
    // Four positions: the responder's very first message, the first of a new
    // chain after a change of direction, one within a running chain, and one
    // whose key was set aside when a later message overtook it.
    enum class Where { First, NewChain, SameChain, Skipped };
    const char* where_names[] = {"first message", "new chain", "same chain", "skipped message"};
    for (Where where : {Where::First, Where::NewChain, Where::SameChain, Where::Skipped}) {
        for (const auto& c : corruptions()) {
            SCOPED_TRACE(std::string(c.name) + " in the " + where_names[static_cast<int>(where)]);
            Session s;
            Ratchet& to = s.b();
            if (where != Where::First) EXPECT_EQ(receive(to, send(s.a(), "hello")), "hello");
            if (where == Where::NewChain) EXPECT_EQ(receive(s.a(), send(to, "hi")), "hi");
            auto genuine = send(s.a(), "payload");
            if (where == Where::Skipped) EXPECT_EQ(receive(to, send(s.a(), "overtakes")), "overtakes");
            const std::size_t skipped_before = to.skipped_count();
            const bool could_send = to.can_send();

            auto forged = genuine;
            c.apply(forged);
            EXPECT_FALSE(receive(to, forged));
            EXPECT_EQ(to.skipped_count(), skipped_before);
            EXPECT_EQ(to.can_send(), could_send);

            EXPECT_EQ(receive(to, genuine), "payload");
            EXPECT_EQ(to.skipped_count(), where == Where::Skipped ? skipped_before - 1 : skipped_before);
            expect_session_continues(s);
        }
    }
}

TEST(RatchetAllOrNothing, WrongAssociatedDataFailsAndTheMessageStillOpens) {
    Session s;
    auto m = send(s.a(), "chat line");
    EXPECT_FALSE(receive(s.b(), m, "hyldrex/chaT"));
    EXPECT_FALSE(receive(s.b(), m, ""));
    EXPECT_EQ(receive(s.b(), m), "chat line");
}

TEST(RatchetCounters, AChainRefusesToSendPastTheLastNumberAndRecoversOnTheNextStep) {
    Session s;
    EXPECT_EQ(receive(s.b(), send(s.a(), "start")), "start");
    // Both ends of the running chain moved to just below the counter limit.
    RatchetInternals::set_chain_counters(s.a(), u32_max - 2, 0);
    RatchetInternals::set_chain_counters(s.b(), 0, u32_max - 2);
    auto second_last = send(s.a(), "second last");
    auto last = send(s.a(), "last");
    EXPECT_EQ(second_last.header.n, u32_max - 2);
    EXPECT_EQ(last.header.n, u32_max - 1);
    EXPECT_FALSE(s.a().encrypt(text("one too many"), as_bytes(chat_ad)));
    EXPECT_FALSE(s.a().encrypt(text("still too many"), as_bytes(chat_ad)));

    // Skipping right below the limit must not overflow either.
    EXPECT_EQ(receive(s.b(), last), "last");
    EXPECT_EQ(s.b().skipped_count(), 1u);
    EXPECT_EQ(receive(s.b(), second_last), "second last");

    // The peer's reply starts a new sending chain with fresh counters.
    auto reply = send(s.b(), "reply");
    EXPECT_EQ(reply.header.pn, 0u);
    EXPECT_EQ(receive(s.a(), reply), "reply");
    auto fresh = send(s.a(), "fresh chain");
    EXPECT_EQ(fresh.header.n, 0u);
    EXPECT_EQ(fresh.header.pn, u32_max);
    // pn = 2^32-1 is within reach of the receiver's nr = 2^32-1: nothing to skip.
    EXPECT_EQ(receive(s.b(), fresh), "fresh chain");
}

TEST(RatchetHeader, BytesAreDhThenBigEndianPnAndN) {
    Header h{};
    for (std::size_t i = 0; i < 32; ++i) h.dh[i] = static_cast<uint8_t>(0xa0 + i);
    h.pn = 1;
    h.n = 258;
    auto bytes = h.to_bytes();
    EXPECT_EQ(to_hex(std::span{bytes}.first(32)), to_hex(h.dh));
    EXPECT_EQ(to_hex(std::span{bytes}.last(8)), "0000000100000102");
    Header back = Header::from_bytes(bytes);
    EXPECT_EQ(back.dh, h.dh);
    EXPECT_EQ(back.pn, 1u);
    EXPECT_EQ(back.n, 258u);
}

TEST(RatchetCodec, WirePayloadIsHeaderThenCiphertext) {
    EXPECT_FALSE(decode_ratchet(Bytes(39, 1)));
    EXPECT_FALSE(decode_ratchet({}));

    Bytes forty(40);
    for (std::size_t i = 0; i < forty.size(); ++i) forty[i] = static_cast<uint8_t>(i);
    auto bare = decode_ratchet(forty);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->ciphertext.empty());
    EXPECT_EQ(bare->header.pn, 0x20212223u);
    EXPECT_EQ(bare->header.n, 0x24252627u);

    Session s;
    auto m = send(s.a(), "on the wire");
    Bytes wire = encode_ratchet(m);
    ASSERT_EQ(wire.size(), header_size + m.ciphertext.size());
    auto h = m.header.to_bytes();
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + header_size), Bytes(h.begin(), h.end()));
    auto back = decode_ratchet(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(encode_ratchet(*back), wire);
    EXPECT_EQ(receive(s.b(), *back), "on the wire");
}

// The initiator's first sending chain recomputed from the primitives alone,
// as the receiving side's derivations are written down:
// kdf_rk = HKDF(salt rk, ikm dh, "hyldrex/v1/ratchet-rk", 64) -> (rk, ck),
// kdf_ck = (HMAC(ck, 02), HMAC(ck, 01)), message key and nonce =
// HKDF(no salt, mk, "hyldrex/v1/msg", 44), associated data = ad || header.
class ChainByHand {
public:
    ChainByHand(const Session& s, const X25519Public& initiator_dh) {
        Secret<32> dh = x25519_shared(s.responder_secret.view(), initiator_dh);
        Secret<64> root_out;
        hkdf_sha256(s.session_key.view(), dh.view(), as_bytes("hyldrex/v1/ratchet-rk"), root_out.mut());
        std::copy_n(root_out.data() + 32, 32, ck_.data());
    }
    /// The chain key after `steps` messages.
    Secret<32> chain_key(int steps) const {
        Secret<32> ck = ck_.clone();
        for (int i = 0; i < steps; ++i) ck = hmac_sha256(ck.view(), two_);
        return ck;
    }
    std::optional<Bytes> open_with(const Secret<32>& ck, const RatchetMessage& m) const {
        auto [key, nonce] = key_nonce(ck);
        return open(key.view(), nonce, ad(m.header), m.ciphertext);
    }
    RatchetMessage seal_with(const Secret<32>& ck, const Header& h, std::string_view plain) const {
        auto [key, nonce] = key_nonce(ck);
        return RatchetMessage{h, seal(key.view(), nonce, ad(h), text(plain))};
    }

private:
    std::pair<Secret<32>, Nonce> key_nonce(const Secret<32>& ck) const {
        Secret<32> mk = hmac_sha256(ck.view(), one_);
        Secret<44> kn;
        hkdf_sha256({}, mk.view(), as_bytes("hyldrex/v1/msg"), kn.mut());
        Nonce nonce{};
        std::copy_n(kn.data() + 32, nonce.size(), nonce.begin());
        return {Secret<32>{std::span<const uint8_t, 32>{kn.data(), 32}}, nonce};
    }
    static Bytes ad(const Header& h) { return concat({as_bytes(chat_ad), h.to_bytes()}); }
    static constexpr uint8_t one_[1] = {0x01};
    static constexpr uint8_t two_[1] = {0x02};
    Secret<32> ck_;
};

TEST(RatchetDerivation, FirstChainMatchesAnIndependentComputation) {
    Session s;
    auto m0 = send(s.a(), "first");
    auto m1 = send(s.a(), "second");
    ASSERT_EQ(m0.header.dh, m1.header.dh);
    ChainByHand chain{s, m0.header.dh};
    EXPECT_EQ(chain.open_with(chain.chain_key(0), m0), text("first"));
    EXPECT_EQ(chain.open_with(chain.chain_key(1), m1), text("second"));
    EXPECT_FALSE(chain.open_with(chain.chain_key(0), m1));

    // And the other way: a message sealed by hand with the chain's next key opens.
    Header h{m0.header.dh, 0, 2};
    EXPECT_EQ(receive(s.b(), chain.seal_with(chain.chain_key(2), h, "by hand")), "by hand");
    EXPECT_EQ(s.b().skipped_count(), 2u);
}

TEST(RatchetCounters, AMessageThatWouldCountPastTheLimitIsRefused) {
    Session s;
    auto m0 = send(s.a(), "start");
    ChainByHand chain{s, m0.header.dh};
    EXPECT_EQ(receive(s.b(), m0), "start");
    // A peer that let its counter reach 2^32-1 seals with the chain's next key;
    // counting that message would wrap the receiver's nr to 0.
    RatchetInternals::set_chain_counters(s.b(), 0, u32_max);
    const Secret<32> next = chain.chain_key(1);
    EXPECT_FALSE(receive(s.b(), chain.seal_with(next, Header{m0.header.dh, 0, u32_max}, "wraps")));
    EXPECT_EQ(s.b().skipped_count(), 0u);
    // The same key one number lower is accepted, so only the limit refused it.
    RatchetInternals::set_chain_counters(s.b(), 0, u32_max - 1);
    EXPECT_EQ(receive(s.b(), chain.seal_with(next, Header{m0.header.dh, 0, u32_max - 1}, "last")), "last");
}

TEST(RatchetKeys, FromSecretGivesTheX25519PublicKeyAndGenerateIsFresh) {
    Secret<32> secret;
    random_fill(secret.mut());
    const X25519Public expected = x25519_public(secret.view());
    DhKeyPair p = DhKeyPair::from_secret(secret.clone());
    EXPECT_EQ(p.public_key, expected);
    EXPECT_TRUE(equal_ct(p.secret.view(), secret.view()));

    DhKeyPair g1 = DhKeyPair::generate();
    DhKeyPair g2 = DhKeyPair::generate();
    EXPECT_NE(g1.public_key, g2.public_key);
    EXPECT_EQ(g1.public_key, x25519_public(g1.secret.view()));
}

}  // namespace
}  // namespace hyldrex
