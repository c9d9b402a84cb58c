// Invites and friend requests: record layouts, both protocol steps, what they
// refuse, the rendezvous-derived values and the sealed relay blobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include <hyldrex/directory.hpp>
#include <hyldrex/invite.hpp>

namespace hyldrex::invite {
namespace {

Bytes bytes_of(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }
Bytes slice(std::span<const uint8_t> s, std::size_t from, std::size_t to) {
    return bytes_of(s.subspan(from, to - from));
}
template <std::size_t N>
bool same(std::span<const uint8_t, N> a, std::span<const uint8_t, N> b) {
    return std::equal(a.begin(), a.end(), b.begin());
}

/// The signed transcript as the protocol defines it, built here independently.
Bytes signed_form(uint8_t role, std::span<const uint8_t> transcript) {
    const uint8_t r[] = {role};
    return concat({as_bytes("hyldrex/v1/invite-transcript"), r, transcript});
}

/// One inviter with one invite, and a requester.
struct Pair {
    Identity inviter = Identity::generate();
    Identity requester = Identity::generate();
    std::pair<Invite, InviteSecret> made = create_invite_pair(inviter);
    Invite& inv = made.first;
    InviteSecret& secret = made.second;
};

/// Parses `in` as a T and encodes it again; nothing when it does not parse.
template <class T>
std::optional<Bytes> reencode(std::span<const uint8_t> in) {
    auto v = T::from_bytes(in);
    if (!v) return std::nullopt;
    if constexpr (std::is_same_v<T, InviteSecret>)
        return bytes_of(v->to_bytes().view());
    else
        return v->to_bytes();
}

Invite copy_of(const Invite& inv) { return *Invite::from_bytes(inv.to_bytes()); }

// --- Records ----------------------------------------------------------------

TEST(Invite, RecordsRoundTripAndRefuseEveryOtherLength) {
    Pair p;
    auto out = request_friend(p.inv, p.requester);
    ASSERT_TRUE(out);
    auto acc = accept_friend(p.secret, p.inviter, out->request);
    ASSERT_TRUE(acc);

    const Bytes inv = p.inv.to_bytes();
    const Bytes sec = bytes_of(p.secret.to_bytes().view());
    const Bytes req = out->request.to_bytes();
    const Bytes ok = acc->accept.to_bytes();
    struct Case {
        const char* name;
        const Bytes& encoded;
        std::size_t size;
        std::optional<Bytes> (*reencode)(std::span<const uint8_t>);
    };
    const Case cases[] = {
        {"Invite", inv, 1344, reencode<Invite>},
        {"InviteSecret", sec, 3648, reencode<InviteSecret>},
        {"FriendRequest", req, 1216, reencode<FriendRequest>},
        {"Accept", ok, 64, reencode<Accept>},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.encoded.size(), c.size);
        EXPECT_EQ(c.reencode(c.encoded), c.encoded);
        Bytes longer = c.encoded;
        longer.push_back(0);
        EXPECT_FALSE(c.reencode(longer));
        EXPECT_FALSE(c.reencode(std::span<const uint8_t>{c.encoded}.first(c.size - 1)));
        EXPECT_FALSE(c.reencode({}));
    }
}

TEST(Invite, ByteLayoutsPutEachFieldInItsPlace) {
    Pair p;
    const Bytes inv = p.inv.to_bytes();
    EXPECT_EQ(slice(inv, 0, 32), bytes_of(p.inviter.public_key()));
    EXPECT_EQ(slice(inv, 1248, 1312), bytes_of(p.inv.prekey_sig));
    EXPECT_EQ(slice(inv, 1312, 1344), bytes_of(p.inv.rendezvous.view()));

    const auto sec = p.secret.to_bytes();
    const std::span<const uint8_t> s = sec.view();
    // The X25519 secret answers the invite's public key.
    std::array<uint8_t, 32> xsk;
    std::copy_n(s.begin(), 32, xsk.begin());
    EXPECT_EQ(x25519_public(xsk), p.inv.xpk);
    // A FIPS 203 decapsulation key carries its encapsulation key at byte 1152.
    EXPECT_EQ(slice(s, 32 + 1152, 32 + 1152 + 1184), bytes_of(p.inv.ek));
    EXPECT_EQ(slice(s, 2432, 3616), bytes_of(p.inv.ek));
    EXPECT_EQ(slice(s, 3616, 3648), bytes_of(p.inv.rendezvous.view()));
    EXPECT_EQ(slice(inv, 64, 1248), bytes_of(p.inv.ek));
    EXPECT_EQ(slice(inv, 32, 64), bytes_of(p.inv.xpk));

    auto out = request_friend(p.inv, p.requester);
    ASSERT_TRUE(out);
    const Bytes req = out->request.to_bytes();
    EXPECT_EQ(slice(req, 0, 32), bytes_of(p.requester.public_key()));
    EXPECT_EQ(slice(req, 32, 64), bytes_of(out->request.xpk));
    EXPECT_EQ(slice(req, 64, 1152), bytes_of(out->request.ct));
    EXPECT_EQ(slice(req, 1152, 1216), bytes_of(out->request.sig));
}

TEST(Invite, PrekeySignatureCoversLabelIdentityAndBothKeys) {
    Pair p;
    const Bytes msg = concat({as_bytes("hyldrex/v1/invite-prekey"), p.inv.id_pub, p.inv.xpk, p.inv.ek});
    ASSERT_EQ(msg.size(), 1272u);
    EXPECT_TRUE(verify(p.inviter.public_key(), msg, p.inv.prekey_sig));
    // Two invites of one identity share nothing but the identity.
    auto [other, other_secret] = create_invite_pair(p.inviter);
    EXPECT_EQ(other.id_pub, p.inv.id_pub);
    EXPECT_NE(other.xpk, p.inv.xpk);
    EXPECT_NE(other.ek, p.inv.ek);
    EXPECT_FALSE(same(other.rendezvous.view(), p.inv.rendezvous.view()));
}

// --- The exchange -----------------------------------------------------------

TEST(Invite, BothSidesEndWithTheSameKeysRootAndEachOthersIdentity) {
    Pair p;
    auto req = request_friend(p.inv, p.requester);
    ASSERT_TRUE(req);
    auto acc = accept_friend(p.secret, p.inviter, req->request);
    ASSERT_TRUE(acc);

    EXPECT_TRUE(same(req->session_key.view(), acc->session_key.view()));
    EXPECT_TRUE(same(req->root.view(), acc->root.view()));
    EXPECT_FALSE(same(req->root.view(), req->session_key.view()));
    EXPECT_TRUE(same(req->root.view(), pairwise_root(req->session_key.view()).view()));
    EXPECT_EQ(req->peer_id, p.inviter.public_key());
    EXPECT_EQ(acc->peer_id, p.requester.public_key());
    EXPECT_EQ(safety_emoji(req->session_key.view(), p.requester.public_key(), req->peer_id),
              safety_emoji(acc->session_key.view(), p.inviter.public_key(), acc->peer_id));

    // The transcript: inviter id, requester id, inviter xpk, requester xpk, ek, ct.
    const Bytes t = concat({p.inviter.public_key(), p.requester.public_key(), p.inv.xpk, req->request.xpk, p.inv.ek,
                            req->request.ct});
    ASSERT_EQ(t.size(), 2400u);
    EXPECT_EQ(req->transcript, t);
    EXPECT_TRUE(verify(p.requester.public_key(), signed_form(1, t), req->request.sig));

    // The session key is the hybrid of the X25519 and ML-KEM secrets over it,
    // X25519 first: the inviter's static key against the request's fresh one.
    const auto sec = p.secret.to_bytes();
    const auto xsk = sec.view().first<32>();
    const auto dk = pqkem::decapsulation_key_from_bytes(sec.view().subspan(32, 2400));
    const auto ct = pqkem::ciphertext_from_bytes(req->request.ct);
    ASSERT_TRUE(dk && ct);
    const SessionKey expect =
        hybrid_session_key(x25519_shared(xsk, req->request.xpk).view(), pqkem::decapsulate(*dk, *ct).view(), t);
    EXPECT_TRUE(same(req->session_key.view(), expect.view()));

    // The accept is the inviter's signature over the role-2 form, and only that.
    EXPECT_TRUE(verify(p.inviter.public_key(), signed_form(2, t), acc->accept.sig));
    EXPECT_TRUE(verify_accept(req->transcript, req->peer_id, acc->accept));
    EXPECT_FALSE(verify_accept(req->transcript, p.requester.public_key(), acc->accept));
    Bytes other_t = req->transcript;
    other_t[100] ^= 1;
    EXPECT_FALSE(verify_accept(other_t, req->peer_id, acc->accept));
    EXPECT_FALSE(verify_accept(std::span<const uint8_t>{req->transcript}.first(2399), req->peer_id, acc->accept));
    const Accept role1{p.inviter.sign(signed_form(1, t))};
    EXPECT_FALSE(verify_accept(req->transcript, req->peer_id, role1));
}

TEST(Invite, TamperedInviteFieldsAreRefusedButTheRendezvousIsNotSigned) {
    Pair p;
    const Bytes good = p.inv.to_bytes();
    struct Case {
        const char* field;
        std::size_t at;
    };
    const Case signed_fields[] = {
        {"id_pub first byte", 0},   {"id_pub last byte", 31}, {"xpk", 32},          {"xpk last byte", 63},
        {"ek first byte", 64},      {"ek middle", 700},       {"ek last byte", 1247}, {"prekey_sig R", 1248},
        {"prekey_sig S", 1300},     {"prekey_sig last", 1311},
    };
    for (const Case& c : signed_fields) {
        Bytes b = good;
        b[c.at] ^= 0x01;
        auto inv = Invite::from_bytes(b);
        ASSERT_TRUE(inv) << c.field;
        EXPECT_FALSE(request_friend(*inv, p.requester)) << c.field;
    }
    // An invite signed by someone else's identity, presenting the inviter's.
    Invite forged = copy_of(p.inv);
    forged.prekey_sig = Identity::generate().sign(
        concat({as_bytes("hyldrex/v1/invite-prekey"), forged.id_pub, forged.xpk, forged.ek}));
    EXPECT_FALSE(request_friend(forged, p.requester));

    // A changed rendezvous still makes a request, but one the inviter never
    // finds: it goes under other tokens, sealed under another key.
    Bytes b = good;
    b[1320] ^= 0x01;
    auto moved = Invite::from_bytes(b);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(request_friend(*moved, p.requester));
    EXPECT_NE(request_token(moved->rendezvous.view()), request_token(p.secret.rendezvous()));
    EXPECT_FALSE(same(seal_key(moved->rendezvous.view()).view(), seal_key(p.secret.rendezvous()).view()));
}

TEST(Invite, SignedInviteWithAnOutOfRangeEncapsulationKeyIsRefused) {
    // Every 12-bit value 0xfff is at or above q = 3329: not a FIPS 203 key,
    // however validly the inviter signed it.
    EkBytes bad;
    bad.fill(0xff);
    ASSERT_FALSE(pqkem::encapsulation_key_from_bytes(bad));
    Pair p;
    Invite inv = copy_of(p.inv);
    inv.ek = bad;
    inv.prekey_sig = p.inviter.sign(concat({as_bytes("hyldrex/v1/invite-prekey"), inv.id_pub, inv.xpk, inv.ek}));
    EXPECT_FALSE(request_friend(inv, p.requester));
}

TEST(Invite, AlteredMisdirectedOrWronglySignedRequestsAreRefused) {
    Pair p;
    auto out = request_friend(p.inv, p.requester);
    ASSERT_TRUE(out);
    ASSERT_TRUE(accept_friend(p.secret, p.inviter, out->request));
    const Bytes good = out->request.to_bytes();

    struct Case {
        const char* field;
        std::size_t at;
    };
    const Case cases[] = {
        {"id_pub", 5},   {"xpk", 32},   {"xpk last byte", 63}, {"ct first byte", 64}, {"ct middle", 600},
        {"ct last byte", 1151}, {"sig R", 1152}, {"sig S", 1200}, {"sig last byte", 1215},
    };
    for (const Case& c : cases) {
        Bytes b = good;
        b[c.at] ^= 0x80;
        auto req = FriendRequest::from_bytes(b);
        ASSERT_TRUE(req) << c.field;
        EXPECT_FALSE(accept_friend(p.secret, p.inviter, *req)) << c.field;
    }

    // Another identity claiming the request, signing the same transcript.
    Identity mallory = Identity::generate();
    FriendRequest claimed = out->request;
    claimed.id_pub = mallory.public_key();
    claimed.sig = mallory.sign(signed_form(1, out->transcript));
    EXPECT_FALSE(accept_friend(p.secret, p.inviter, claimed));

    // The same request offered to another invite of the same inviter.
    auto [other_inv, other_secret] = create_invite_pair(p.inviter);
    EXPECT_FALSE(accept_friend(other_secret, p.inviter, out->request));
    // ...or to the right invite answered by another identity.
    EXPECT_FALSE(accept_friend(p.secret, Identity::generate(), out->request));

    // Signed over the inviter's role: refused. Re-signed over its own role by
    // this test's independent encoding: accepted, so the refusal is the role's.
    FriendRequest role2 = out->request;
    role2.sig = p.requester.sign(signed_form(2, out->transcript));
    EXPECT_FALSE(accept_friend(p.secret, p.inviter, role2));
    FriendRequest role1 = out->request;
    role1.sig = p.requester.sign(signed_form(1, out->transcript));
    EXPECT_TRUE(accept_friend(p.secret, p.inviter, role1));
}

TEST(Invite, DamagedStoredSecretIsRefusedOrAnswersNothing) {
    Pair p;
    auto out = request_friend(p.inv, p.requester);
    ASSERT_TRUE(out);
    const auto sec = p.secret.to_bytes();
    const std::span<const uint8_t> good = sec.view();

    // The ek copy at the end of the secret enters the transcript.
    Bytes b = bytes_of(good);
    b[3000] ^= 1;
    EXPECT_FALSE(accept_friend(*InviteSecret::from_bytes(b), p.inviter, out->request));

    // The encapsulation key inside the decapsulation key no longer matches its hash.
    b = bytes_of(good);
    b[32 + 1152 + 10] ^= 1;
    auto damaged = InviteSecret::from_bytes(b);
    ASSERT_TRUE(damaged);
    ASSERT_FALSE(pqkem::decapsulation_key_from_bytes(damaged->dk_bytes()));
    EXPECT_FALSE(accept_friend(*damaged, p.inviter, out->request));
}

TEST(Invite, EveryRequestToOneInviteMakesItsOwnSession) {
    Pair p;
    Identity second = Identity::generate();
    auto a = request_friend(p.inv, p.requester);
    auto b = request_friend(p.inv, p.requester);
    auto c = request_friend(p.inv, second);
    ASSERT_TRUE(a && b && c);
    auto acc_a = accept_friend(p.secret, p.inviter, a->request);
    auto acc_b = accept_friend(p.secret, p.inviter, b->request);
    auto acc_c = accept_friend(p.secret, p.inviter, c->request);
    ASSERT_TRUE(acc_a && acc_b && acc_c);

    EXPECT_NE(a->request.xpk, b->request.xpk);
    EXPECT_NE(a->request.ct, b->request.ct);
    EXPECT_FALSE(same(a->session_key.view(), b->session_key.view()));
    EXPECT_FALSE(same(a->root.view(), b->root.view()));
    EXPECT_FALSE(same(a->root.view(), c->root.view()));
    EXPECT_TRUE(same(b->root.view(), acc_b->root.view()));
    EXPECT_TRUE(same(c->session_key.view(), acc_c->session_key.view()));
    EXPECT_EQ(acc_c->peer_id, second.public_key());
    // An accept answers its own request only.
    EXPECT_TRUE(verify_accept(a->transcript, a->peer_id, acc_a->accept));
    EXPECT_FALSE(verify_accept(a->transcript, a->peer_id, acc_b->accept));
}

// --- Rendezvous values and relay blobs -----------------------------------------

TEST(Invite, RendezvousValuesAreDistinctAndTheSameOnBothSides) {
    Pair p;
    const Invite received = copy_of(p.inv);
    const KeyView mine = p.secret.rendezvous(), theirs = received.rendezvous.view();
    ASSERT_TRUE(same(mine, theirs));

    const auto req = request_token(mine), acc = accept_token(mine);
    const Secret<32> key = seal_key(mine);
    EXPECT_EQ(req, request_token(theirs));
    EXPECT_EQ(acc, accept_token(theirs));
    EXPECT_TRUE(same(key.view(), seal_key(theirs).view()));
    EXPECT_NE(req, acc);
    EXPECT_FALSE(same(key.view(), std::span<const uint8_t, 32>{req}));
    EXPECT_FALSE(same(key.view(), std::span<const uint8_t, 32>{acc}));

    // Each is HMAC-SHA-256 under the rendezvous over its label alone.
    EXPECT_TRUE(same(std::span<const uint8_t, 32>{req}, hmac_sha256(mine, as_bytes("hyldrex/v1/invite-req-loc")).view()));
    EXPECT_TRUE(same(std::span<const uint8_t, 32>{acc}, hmac_sha256(mine, as_bytes("hyldrex/v1/invite-acc-loc")).view()));
    EXPECT_TRUE(same(key.view(), hmac_sha256(mine, as_bytes("hyldrex/v1/invite-seal")).view()));

    // Another invite, another place on the relay.
    auto [other, other_secret] = create_invite_pair(p.inviter);
    EXPECT_NE(request_token(other_secret.rendezvous()), req);
}

TEST(InviteBlob, OpensOnlyWholeUnderItsKeyAndLabel) {
    Pair p;
    const Secret<32> key = seal_key(p.secret.rendezvous());
    auto out = request_friend(p.inv, p.requester);
    ASSERT_TRUE(out);
    const Bytes req = out->request.to_bytes();

    const Bytes blob = seal_blob(key.view(), req);
    ASSERT_EQ(blob.size(), 1244u);
    EXPECT_EQ(open_blob(key.view(), blob), req);
    EXPECT_NE(seal_blob(key.view(), req), blob);  // a fresh nonce each time
    EXPECT_EQ(seal_blob(key.view(), Bytes(64, 7)).size(), 92u);

    // The layout: the nonce in front, then the record sealed with the blob label.
    Nonce nonce;
    std::copy_n(blob.begin(), 12, nonce.begin());
    EXPECT_EQ(open(key.view(), nonce, as_bytes("hyldrex/invite-blob"), std::span<const uint8_t>{blob}.subspan(12)), req);
    const Bytes other_label = concat({nonce, seal(key.view(), nonce, as_bytes("hyldrex/mailbox"), req)});
    EXPECT_FALSE(open_blob(key.view(), other_label));

    auto [other, other_secret] = create_invite_pair(p.inviter);
    EXPECT_FALSE(open_blob(seal_key(other_secret.rendezvous()).view(), blob));
    for (std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, std::size_t{700}, blob.size() - 1}) {
        Bytes flipped = blob;
        flipped[at] ^= 1;
        EXPECT_FALSE(open_blob(key.view(), flipped)) << at;
    }
    const std::span<const uint8_t> s{blob};
    EXPECT_FALSE(open_blob(key.view(), s.first(11)));
    EXPECT_FALSE(open_blob(key.view(), s.first(12)));
    EXPECT_FALSE(open_blob(key.view(), s.first(blob.size() - 1)));
    EXPECT_FALSE(open_blob(key.view(), {}));
    EXPECT_EQ(open_blob(key.view(), seal_blob(key.view(), {})), Bytes{});
}

}  // namespace
}  // namespace hyldrex::invite
