// The authenticated hybrid handshake: X25519 + ML-KEM-768, both identities signing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/pqkem.hpp>
#include <hyldrex/wire.hpp>

namespace hyldrex::handshake {

constexpr std::size_t key_transcript_size = 64;
constexpr std::size_t auth_transcript_size = 32 + 32 + pqkem::encapsulation_key_size + pqkem::ciphertext_size;  // 2336
constexpr std::size_t signed_payload_size = 25 + 1 + auth_transcript_size;                                        // 2362

constexpr uint8_t role_initiator = 0;
constexpr uint8_t role_responder = 1;

/// The responder's secrets between its hello and the authenticated reply.
struct ResponderState {
    Secret<32> x_secret;
    pqkem::DecapsulationKey dk;
    std::array<uint8_t, pqkem::encapsulation_key_size> ek_bytes;
    X25519Public x_pub;  // public key of x_secret, kept so it is not computed twice
};

/// responder x_pub || initiator x_pub.
Bytes transcript(const X25519Public& responder_x, const X25519Public& initiator_x);

/// A fresh X25519 secret from 32 random bytes.
Secret<32> random_x25519();

std::pair<ResponderState, ResponderHello> responder_init();

/// The unauthenticated initiator step: reply and session key.
std::pair<InitiatorReply, SessionKey> initiator_step(const ResponderHello& hello);

/// The unauthenticated responder step; consumes the state.
SessionKey responder_finish(ResponderState state, const InitiatorReply& reply);

/// "hyldrex/handshake-auth/v1" || role || transcript.
Bytes signed_payload(uint8_t role, std::span<const uint8_t> auth_transcript);

/// x_pub_r || x_pub_i || ek bytes || ct bytes.
Bytes auth_transcript(const X25519Public& x_pub_r, const X25519Public& x_pub_i,
                      std::span<const uint8_t> ek_bytes, std::span<const uint8_t> ct_bytes);

struct InitiatorResult {
    AuthReply reply;
    SessionKey session_key;
    Bytes auth_transcript;
};
InitiatorResult initiator_step_auth(const ResponderHello& hello, const Identity& my_id);

struct ResponderResult {
    SessionKey session_key;
    IdentityPublic peer_id;
    AuthConfirm confirm;
    Secret<32> x_secret;  // the responder's handshake secret, handed on to the ratchet
};
/// Nothing when the initiator's signature does not verify; consumes the state.
std::optional<ResponderResult> responder_finish_auth(ResponderState state, const AuthReply& ar, const Identity& my_id);

/// The responder's identity key if its confirmation verifies, else nothing.
std::optional<IdentityPublic> initiator_verify_confirm(std::span<const uint8_t> auth_transcript,
                                                       const AuthConfirm& confirm);

}  // namespace hyldrex::handshake
