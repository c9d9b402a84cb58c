// The authenticated hybrid handshake in memory, its signatures and transcripts,
// and the pairwise root derived from its session key.
#include <hyldrex/handshake.hpp>

#include <hyldrex/directory.hpp>
#include <hyldrex/ratchet.hpp>

#include <functional>

#include <gtest/gtest.h>

#include "testing.hpp"

namespace hyldrex {
namespace {

using namespace handshake;
using test::to_hex;

// Everything each side holds at the end of one handshake, messages passed as
// their wire bytes.
struct Outcome {
    ResponderHello hello;
    AuthReply auth_reply;
    std::optional<ResponderResult> responder;
    Bytes initiator_transcript;
    SessionKey initiator_key;
    std::optional<IdentityPublic> initiator_learned;
};

Outcome run_handshake(const Identity& initiator_id, const Identity& responder_id) {
    auto [state, hello] = responder_init();
    auto hello_in = decode_hello(encode_hello(hello));
    if (!hello_in) throw std::runtime_error("hello does not decode");
    InitiatorResult ir = initiator_step_auth(*hello_in, initiator_id);
    auto reply_in = decode_auth_reply(encode_auth_reply(ir.reply));
    if (!reply_in) throw std::runtime_error("auth reply does not decode");
    Outcome o{hello, ir.reply, responder_finish_auth(std::move(state), *reply_in, responder_id),
              std::move(ir.auth_transcript), std::move(ir.session_key), std::nullopt};
    if (o.responder) {
        auto confirm_in = decode_auth_confirm(encode_auth_confirm(o.responder->confirm));
        if (!confirm_in) throw std::runtime_error("confirm does not decode");
        o.initiator_learned = initiator_verify_confirm(o.initiator_transcript, *confirm_in);
    }
    return o;
}

class Handshake : public ::testing::Test {
protected:
    Identity alice = Identity::generate();  // connects: the initiator
    Identity bob = Identity::generate();    // listens: the responder
};

TEST_F(Handshake, BothSidesAgreeOnKeyRootCodeAndEachOthersIdentity) {
    Outcome o = run_handshake(alice, bob);
    ASSERT_TRUE(o.responder);
    ASSERT_TRUE(o.initiator_learned);
    EXPECT_EQ(*o.initiator_learned, bob.public_key());
    EXPECT_EQ(o.responder->peer_id, alice.public_key());
    EXPECT_TRUE(equal_ct(o.responder->session_key.view(), o.initiator_key.view()));
    Secret<32> root_r = pairwise_root(o.responder->session_key.view());
    Secret<32> root_i = pairwise_root(o.initiator_key.view());
    EXPECT_TRUE(equal_ct(root_r.view(), root_i.view()));
    EXPECT_FALSE(equal_ct(root_r.view(), o.initiator_key.view()));
    // Each side computes the code from its own view: own identity, then the peer's.
    EXPECT_EQ(safety_emoji(o.responder->session_key.view(), bob.public_key(), o.responder->peer_id),
              safety_emoji(o.initiator_key.view(), alice.public_key(), *o.initiator_learned));
}

TEST_F(Handshake, AReSignedReplyFoolsThePinButNotTheSafetyCode) {
    // Mallory sits on the wire. Neither transcript holds an identity, so he can
    // swap alice's identity key in her reply for his own and re-sign the very
    // same transcript, which he computes from the public messages alone.
    Identity mallory = Identity::generate();
    auto [state, hello] = responder_init();
    InitiatorResult ir = initiator_step_auth(hello, alice);

    AuthReply forged = ir.reply;
    const Bytes seen = auth_transcript(hello.x_pub, forged.reply.x_pub, hello.ek.bytes, forged.reply.ct.bytes);
    ASSERT_EQ(seen, ir.auth_transcript);
    forged.id_pub = mallory.public_key();
    forged.sig = mallory.sign(signed_payload(role_initiator, seen));

    // Bob accepts the reply and pins mallory; bob's confirmation reaches alice
    // unchanged and verifies, and both hold the same session key.
    auto r = responder_finish_auth(std::move(state), forged, bob);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peer_id, mallory.public_key());
    EXPECT_EQ(initiator_verify_confirm(ir.auth_transcript, r->confirm), bob.public_key());
    ASSERT_TRUE(equal_ct(r->session_key.view(), ir.session_key.view()));

    // The code covers the identities each side believes in: they differ.
    const std::string alice_sees = safety_emoji(ir.session_key.view(), alice.public_key(), bob.public_key());
    const std::string bob_sees = safety_emoji(r->session_key.view(), bob.public_key(), r->peer_id);
    EXPECT_NE(alice_sees, bob_sees);
    // Without the identities the two ends would have compared equal codes.
    auto alone_a = derive_session_key(ir.session_key.view(), as_bytes("sas"));
    auto alone_b = derive_session_key(r->session_key.view(), as_bytes("sas"));
    EXPECT_EQ(emoji_code(std::span<const uint8_t, 4>{alone_a.data(), 4}),
              emoji_code(std::span<const uint8_t, 4>{alone_b.data(), 4}));
}

TEST_F(Handshake, SessionKeyIsTheHybridOfBothSecretsOverTheKeyTranscript) {
    // Recomputed from the responder's side with the primitives: X25519 secret
    // first, ML-KEM secret second, transcript responder x_pub || initiator x_pub.
    auto [state, hello] = responder_init();
    pqkem::DecapsulationKey dk_copy{state.dk.bytes.clone()};
    Secret<32> x_copy = state.x_secret.clone();
    EXPECT_EQ(x25519_public(x_copy.view()), hello.x_pub);
    InitiatorResult ir = initiator_step_auth(hello, alice);
    auto r = responder_finish_auth(std::move(state), ir.reply, bob);
    ASSERT_TRUE(r);

    Secret<32> x_ss = x25519_shared(x_copy.view(), ir.reply.reply.x_pub);
    pqkem::SharedSecret ml_ss = pqkem::decapsulate(dk_copy, ir.reply.reply.ct);
    Bytes kt = concat({hello.x_pub, ir.reply.reply.x_pub});
    SessionKey expected = hybrid_session_key(x_ss.view(), ml_ss.view(), kt);
    EXPECT_TRUE(equal_ct(ir.session_key.view(), expected.view()));
    EXPECT_TRUE(equal_ct(r->session_key.view(), expected.view()));
    EXPECT_EQ(transcript(hello.x_pub, ir.reply.reply.x_pub), kt);
    // The secret handed on to the ratchet is the hello's.
    EXPECT_TRUE(equal_ct(r->x_secret.view(), x_copy.view()));
}

TEST_F(Handshake, ASmallOrderInitiatorKeyGivesTheAllZeroX25519Secret) {
    // X25519 of a small-order point is all zeros; it is used as it is, not
    // refused, so a reply carrying such a key still yields the hybrid key.
    auto [state, hello] = responder_init();
    auto [ct, ml_ss] = pqkem::encapsulate(hello.ek);
    const X25519Public zero_point{};
    InitiatorReply reply{zero_point, ct};
    Bytes at = auth_transcript(hello.x_pub, zero_point, hello.ek.bytes, ct.bytes);
    AuthReply ar{reply, alice.public_key(), alice.sign(signed_payload(role_initiator, at))};
    auto r = responder_finish_auth(std::move(state), ar, bob);
    ASSERT_TRUE(r);
    const std::array<uint8_t, 32> zeros{};
    SessionKey expected = hybrid_session_key(zeros, ml_ss.view(), transcript(hello.x_pub, zero_point));
    EXPECT_TRUE(equal_ct(r->session_key.view(), expected.view()));
}

TEST_F(Handshake, UnauthenticatedStepsAgreeToo) {
    auto [state, hello] = responder_init();
    auto [reply, key_i] = initiator_step(hello);
    SessionKey key_r = responder_finish(std::move(state), reply);
    EXPECT_TRUE(equal_ct(key_i.view(), key_r.view()));
}

TEST_F(Handshake, TwoHandshakesGiveDifferentKeysRootsAndCodes) {
    Outcome first = run_handshake(alice, bob);
    Outcome second = run_handshake(alice, bob);
    ASSERT_TRUE(first.responder && second.responder);
    EXPECT_FALSE(equal_ct(first.initiator_key.view(), second.initiator_key.view()));
    EXPECT_FALSE(equal_ct(pairwise_root(first.initiator_key.view()).view(),
                          pairwise_root(second.initiator_key.view()).view()));
    EXPECT_NE(first.hello.x_pub, second.hello.x_pub);
    EXPECT_NE(first.auth_reply.reply.x_pub, second.auth_reply.reply.x_pub);
}

TEST_F(Handshake, TheResponderRefusesAlteredReplies) {
    Identity mallory = Identity::generate();
    struct Case {
        const char* name;
        std::function<void(AuthReply&)> alter;
    };
    const std::vector<Case> cases = {
        {"id_pub replaced, signature kept", [&](AuthReply& ar) { ar.id_pub = mallory.public_key(); }},
        {"signature byte flipped", [](AuthReply& ar) { ar.sig[10] ^= 0x01; }},
        {"ciphertext byte flipped", [](AuthReply& ar) { ar.reply.ct.bytes[500] ^= 0x01; }},
        {"initiator x_pub replaced", [](AuthReply& ar) { ar.reply.x_pub[0] ^= 0x40; }},
    };
    for (const auto& c : cases) {
        auto [state, hello] = responder_init();
        InitiatorResult ir = initiator_step_auth(hello, alice);
        AuthReply altered = ir.reply;
        c.alter(altered);
        EXPECT_FALSE(responder_finish_auth(std::move(state), altered, bob)) << c.name;
    }
}

TEST_F(Handshake, AReplyReplayedAgainstANewHelloFails) {
    auto [old_state, old_hello] = responder_init();
    InitiatorResult recorded = initiator_step_auth(old_hello, alice);
    ASSERT_TRUE(responder_finish_auth(std::move(old_state), recorded.reply, bob));

    auto [state, hello] = responder_init();
    EXPECT_FALSE(responder_finish_auth(std::move(state), recorded.reply, bob));
}

TEST_F(Handshake, AnEncapsulationKeySwappedInTransitFails) {
    // An interposed party replaces the hello's ML-KEM key with its own; the
    // initiator signs what it saw, the responder checks against what it sent.
    auto [state, hello] = responder_init();
    auto [mallory_state, mallory_hello] = responder_init();
    ResponderHello swapped{hello.x_pub, mallory_hello.ek};
    InitiatorResult ir = initiator_step_auth(swapped, alice);
    EXPECT_FALSE(responder_finish_auth(std::move(state), ir.reply, bob));
}

TEST_F(Handshake, RoleBytesKeepTheTwoSignaturesApart) {
    auto [state, hello] = responder_init();
    InitiatorResult ir = initiator_step_auth(hello, alice);
    const Bytes& at = ir.auth_transcript;

    // A reply signed over the responder's role byte is refused.
    AuthReply wrong_role = ir.reply;
    wrong_role.sig = alice.sign(signed_payload(role_responder, at));
    EXPECT_FALSE(responder_finish_auth(std::move(state), wrong_role, bob));

    // A confirmation signed over the initiator's role byte is refused; the same
    // transcript under the responder's role byte is accepted.
    AuthConfirm role0{bob.public_key(), bob.sign(signed_payload(role_initiator, at))};
    EXPECT_FALSE(initiator_verify_confirm(at, role0));
    AuthConfirm role1{bob.public_key(), bob.sign(signed_payload(role_responder, at))};
    EXPECT_EQ(initiator_verify_confirm(at, role1), bob.public_key());
    // Reflecting the initiator's own reply signature back as a confirmation fails.
    AuthConfirm reflected{alice.public_key(), ir.reply.sig};
    EXPECT_FALSE(initiator_verify_confirm(at, reflected));
}

TEST_F(Handshake, AConfirmationFromAnotherHandshakeIsRefused) {
    Outcome first = run_handshake(alice, bob);
    Outcome second = run_handshake(alice, bob);
    ASSERT_TRUE(first.responder && second.responder);
    EXPECT_FALSE(initiator_verify_confirm(second.initiator_transcript, first.responder->confirm));
    AuthConfirm altered = second.responder->confirm;
    altered.sig[0] ^= 0x01;
    EXPECT_FALSE(initiator_verify_confirm(second.initiator_transcript, altered));
}

TEST_F(Handshake, TranscriptsAndSignedPayloadHaveTheirLayouts) {
    auto [state, hello] = responder_init();
    InitiatorResult ir = initiator_step_auth(hello, alice);
    const Bytes& at = ir.auth_transcript;
    ASSERT_EQ(at.size(), 2336u);
    std::span<const uint8_t> s{at};
    EXPECT_EQ(to_hex(s.subspan(0, 32)), to_hex(hello.x_pub));
    EXPECT_EQ(to_hex(s.subspan(32, 32)), to_hex(ir.reply.reply.x_pub));
    EXPECT_EQ(to_hex(s.subspan(64, 1184)), to_hex(hello.ek.bytes));
    EXPECT_EQ(to_hex(s.subspan(1248, 1088)), to_hex(ir.reply.reply.ct.bytes));

    for (uint8_t role : {role_initiator, role_responder}) {
        Bytes p = signed_payload(role, at);
        ASSERT_EQ(p.size(), 2362u);
        EXPECT_EQ(std::string(p.begin(), p.begin() + 25), "hyldrex/handshake-auth/v1");
        EXPECT_EQ(p[25], role);
        EXPECT_EQ(Bytes(p.begin() + 26, p.end()), at);
    }
    EXPECT_TRUE(verify(alice.public_key(), signed_payload(role_initiator, at), ir.reply.sig));
}

TEST_F(Handshake, SessionSeedsARatchetOnEachSide) {
    Outcome o = run_handshake(alice, bob);
    ASSERT_TRUE(o.responder);
    Ratchet initiator = Ratchet::init_initiator(o.initiator_key.view(), o.hello.x_pub);
    Ratchet responder = Ratchet::init_responder(o.responder->session_key.view(), o.responder->x_secret.clone());
    const auto ad = as_bytes("hyldrex/chat");
    auto first = initiator.encrypt({}, ad);
    ASSERT_TRUE(first);
    EXPECT_EQ(responder.decrypt(*first, ad), Bytes{});
    Bytes line{'h', 'i'};
    auto back = responder.encrypt(line, ad);
    ASSERT_TRUE(back);
    EXPECT_EQ(initiator.decrypt(*back, ad), line);
}

}  // namespace
}  // namespace hyldrex
