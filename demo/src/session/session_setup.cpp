// Handshake drivers, the banner and trust on first use.
#include "session/session_setup.hpp"

#include <algorithm>

#include <hyldrex/contacts.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/handshake.hpp>

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view mitm_text = "peer identity verification FAILED — aborting (possible MITM)";
constexpr std::string_view timeout_text = "handshake timed out";

net::awaitable<SessionResult> initiate(tcp::socket& stream, std::string_view via, const Identity& me) {
    const Frame hello_frame = co_await read_frame_async(stream);
    if (hello_frame.type != static_cast<uint8_t>(FrameType::Hello)) throw Failure{"expected a handshake hello"};
    const auto hello = decode_hello(hello_frame.payload);
    if (!hello) throw Failure{"malformed hello"};

    handshake::InitiatorResult step = handshake::initiator_step_auth(*hello, me);
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::AuthReply), encode_auth_reply(step.reply));

    const Frame confirm_frame = co_await read_frame_async(stream);
    if (confirm_frame.type != static_cast<uint8_t>(FrameType::Confirm)) throw Failure{"expected a responder confirm"};
    const auto confirm = decode_auth_confirm(confirm_frame.payload);
    if (!confirm) throw Failure{"malformed confirm"};
    const auto peer_id = handshake::initiator_verify_confirm(step.auth_transcript, *confirm);
    if (!peer_id) throw Failure{std::string(mitm_text)};

    print_established(via, step.session_key.view(), me.public_key(), *peer_id);
    Secret<32> root = pairwise_root(step.session_key.view());
    Ratchet ratchet = Ratchet::init_initiator(step.session_key.view(), hello->x_pub);
    co_return SessionResult{std::move(ratchet), *peer_id, std::move(root)};
}

net::awaitable<SessionResult> respond(tcp::socket& stream, std::string_view via, const Identity& me) {
    auto [state, hello] = handshake::responder_init();
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Hello), encode_hello(hello));

    const Frame reply_frame = co_await read_frame_async(stream);
    if (reply_frame.type != static_cast<uint8_t>(FrameType::AuthReply)) throw Failure{"expected an authenticated reply"};
    const auto reply = decode_auth_reply(reply_frame.payload);
    if (!reply) throw Failure{"malformed auth reply"};
    auto done = handshake::responder_finish_auth(std::move(state), *reply, me);
    if (!done) throw Failure{std::string(mitm_text)};

    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Confirm), encode_auth_confirm(done->confirm));

    print_established(via, done->session_key.view(), me.public_key(), done->peer_id);
    Secret<32> root = pairwise_root(done->session_key.view());
    Ratchet ratchet = Ratchet::init_responder(done->session_key.view(), std::move(done->x_secret));
    co_return SessionResult{std::move(ratchet), done->peer_id, std::move(root)};
}

}  // namespace

void print_established(std::string_view via, std::span<const uint8_t, 32> session_key, const IdentityPublic& own_id,
                       const IdentityPublic& peer_id) {
    out("post-quantum session established ✓ (X25519 + ML-KEM-768" + std::string(via) + ")\n" +
        "verified peer identity: " + fingerprint(peer_id) + "\n" +
        "safety check (compare with your peer out-of-band): " + safety_emoji(session_key, own_id, peer_id) + "\n");
}

net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, std::string_view via, const Identity& me,
                                                  std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, initiate(stream, via, me), std::string(timeout_text));
}

net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, std::string_view via, const Identity& me,
                                                  std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, respond(stream, via, me), std::string(timeout_text));
}

void check_contact(Profile& profile, const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root) {
    check_contact_name(name);
    PinCheck pin{};
    bool verified = false;
    update_contacts(profile, [&](Contacts& book) {
        pin = book.verify_or_pin(name, peer_id);
        bool stored_root = false;
        if (pin.kind != PinCheck::Kind::Changed) {
            PairwiseRoot r;
            std::copy(root.begin(), root.end(), r.begin());
            stored_root = book.establish_root(name, r);
            wipe(r);
        }
        verified = book.is_verified(name);
        return pin.kind == PinCheck::Kind::New || stored_root;
    });
    const std::string shown = display_safe(name);
    const std::string quoted = "\"" + shown + "\"";
    switch (pin.kind) {
    case PinCheck::Kind::New:
        out("📌 new contact '" + shown + "' pinned (trust-on-first-use, NOT yet verified)\n" +
            "    compare the safety emoji out-of-band, then run: hyldrex-demo verify " + quoted + "\n");
        break;
    case PinCheck::Kind::Known:
        if (verified)
            out("✅ known contact '" + shown + "' — identity matches your VERIFIED pin\n");
        else
            out("✓ known contact '" + shown + "' — identity matches the pin (not yet verified)\n" +
                "    to verify: compare the safety emoji, then run: hyldrex-demo verify " + quoted + "\n");
        break;
    case PinCheck::Kind::Changed:
        out("⚠️  WARNING: identity for '" + shown + "' has CHANGED since you pinned it!\n" +
            "     previously pinned: " + key_fingerprint(pin.pinned) + "\n" +
            "     now presenting:    " + key_fingerprint(peer_id) + "\n" +
            "     This is a key reset — or a man-in-the-middle. Verify out-of-band before trusting.\n");
        break;
    }
}

}  // namespace hyldrex::demo
