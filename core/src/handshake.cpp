// The authenticated hybrid handshake: X25519 and ML-KEM-768 combined into one
// session key, each side signing the whole exchange with its Ed25519 identity.
#include <hyldrex/handshake.hpp>

#include <string_view>

namespace hyldrex::handshake {
namespace {

constexpr std::string_view auth_label = "hyldrex/handshake-auth/v1";
static_assert(signed_payload_size == auth_label.size() + 1 + auth_transcript_size);

// A fresh X25519 key pair: one scalar multiplication for its public half.
std::pair<Secret<32>, X25519Public> fresh_x25519() {
    Secret<32> secret = random_x25519();
    X25519Public pub = x25519_public(secret.view());
    return {std::move(secret), pub};
}

}  // namespace

Bytes transcript(const X25519Public& responder_x, const X25519Public& initiator_x) {
    ByteWriter w{key_transcript_size};
    w.put(responder_x);
    w.put(initiator_x);
    return std::move(w).finish();
}

Secret<32> random_x25519() {
    Secret<32> s;
    random_fill(s.mut());
    return s;
}

std::pair<ResponderState, ResponderHello> responder_init() {
    auto [x_secret, x_pub] = fresh_x25519();
    auto [dk, ek] = pqkem::generate();
    ResponderState state{std::move(x_secret), std::move(dk), ek.bytes, x_pub};
    return {std::move(state), ResponderHello{x_pub, ek}};
}

std::pair<InitiatorReply, SessionKey> initiator_step(const ResponderHello& hello) {
    // The one-time secret e lives only in this frame and is wiped on return.
    auto [e, e_pub] = fresh_x25519();
    Secret<32> x_ss = x25519_shared(e.view(), hello.x_pub);
    auto [ct, ml_ss] = pqkem::encapsulate(hello.ek);
    SessionKey key = hybrid_session_key(x_ss.view(), ml_ss.view(), transcript(hello.x_pub, e_pub));
    return {InitiatorReply{e_pub, ct}, std::move(key)};
}

SessionKey responder_finish(ResponderState state, const InitiatorReply& reply) {
    Secret<32> x_ss = x25519_shared(state.x_secret.view(), reply.x_pub);
    pqkem::SharedSecret ml_ss = pqkem::decapsulate(state.dk, reply.ct);
    return hybrid_session_key(x_ss.view(), ml_ss.view(), transcript(state.x_pub, reply.x_pub));
}

Bytes signed_payload(uint8_t role, std::span<const uint8_t> auth_transcript) {
    ByteWriter w{auth_label.size() + 1 + auth_transcript.size()};
    w.put(as_bytes(auth_label));
    w.put_u8(role);
    w.put(auth_transcript);
    return std::move(w).finish();
}

Bytes auth_transcript(const X25519Public& x_pub_r, const X25519Public& x_pub_i, std::span<const uint8_t> ek_bytes,
                      std::span<const uint8_t> ct_bytes) {
    ByteWriter w{x_pub_r.size() + x_pub_i.size() + ek_bytes.size() + ct_bytes.size()};
    w.put(x_pub_r);
    w.put(x_pub_i);
    w.put(ek_bytes);
    w.put(ct_bytes);
    return std::move(w).finish();
}

InitiatorResult initiator_step_auth(const ResponderHello& hello, const Identity& my_id) {
    auto [reply, key] = initiator_step(hello);
    Bytes at = auth_transcript(hello.x_pub, reply.x_pub, pqkem::encapsulation_key_to_bytes(hello.ek),
                               pqkem::ciphertext_to_bytes(reply.ct));
    Signature sig = my_id.sign(signed_payload(role_initiator, at));
    return {AuthReply{reply, my_id.public_key(), sig}, std::move(key), std::move(at)};
}

std::optional<ResponderResult> responder_finish_auth(ResponderState state, const AuthReply& ar, const Identity& my_id) {
    // The transcript binds our own hello (x_pub and the encapsulation key exactly
    // as sent), so a reply recorded against another hello does not verify.
    Bytes at = auth_transcript(state.x_pub, ar.reply.x_pub, state.ek_bytes, pqkem::ciphertext_to_bytes(ar.reply.ct));
    if (!verify(ar.id_pub, signed_payload(role_initiator, at), ar.sig)) return std::nullopt;  // state wiped here

    Secret<32> x_secret = state.x_secret.clone();
    SessionKey key = responder_finish(std::move(state), ar.reply);
    Signature sig = my_id.sign(signed_payload(role_responder, at));
    return ResponderResult{std::move(key), ar.id_pub, AuthConfirm{my_id.public_key(), sig}, std::move(x_secret)};
}

std::optional<IdentityPublic> initiator_verify_confirm(std::span<const uint8_t> auth_transcript,
                                                       const AuthConfirm& confirm) {
    if (!verify(confirm.id_pub, signed_payload(role_responder, auth_transcript), confirm.sig)) return std::nullopt;
    return confirm.id_pub;
}

}  // namespace hyldrex::handshake
