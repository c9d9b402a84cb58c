// Handshake drivers, the banner and trust on first use.
#include "session/session_setup.hpp"

#include <algorithm>

#include <hyldrex/contacts.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/directory.hpp>
#include <hyldrex/handshake.hpp>

#include "base/failure.hpp"
#include "base/frames.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view mitm_text = "peer identity verification FAILED — aborting (possible MITM)";
constexpr std::string_view timeout_text = "handshake timed out";

net::awaitable<SessionResult> initiate(tcp::socket& stream, const Identity& me) {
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

    std::string sas = safety_emoji(step.session_key.view(), me.public_key(), *peer_id);
    Secret<32> root = pairwise_root(step.session_key.view());
    Ratchet ratchet = Ratchet::init_initiator(step.session_key.view(), hello->x_pub);
    co_return SessionResult{std::move(ratchet), *peer_id, std::move(root), std::move(sas)};
}

net::awaitable<SessionResult> respond(tcp::socket& stream, const Identity& me) {
    auto [state, hello] = handshake::responder_init();
    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Hello), encode_hello(hello));

    const Frame reply_frame = co_await read_frame_async(stream);
    if (reply_frame.type != static_cast<uint8_t>(FrameType::AuthReply)) throw Failure{"expected an authenticated reply"};
    const auto reply = decode_auth_reply(reply_frame.payload);
    if (!reply) throw Failure{"malformed auth reply"};
    auto done = handshake::responder_finish_auth(std::move(state), *reply, me);
    if (!done) throw Failure{std::string(mitm_text)};

    co_await write_frame_async(stream, static_cast<uint8_t>(FrameType::Confirm), encode_auth_confirm(done->confirm));

    std::string sas = safety_emoji(done->session_key.view(), me.public_key(), done->peer_id);
    Secret<32> root = pairwise_root(done->session_key.view());
    Ratchet ratchet = Ratchet::init_responder(done->session_key.view(), std::move(done->x_secret));
    co_return SessionResult{std::move(ratchet), done->peer_id, std::move(root), std::move(sas)};
}

}  // namespace

net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, const Identity& me,
                                                  std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, initiate(stream, me), std::string(timeout_text));
}

net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, const Identity& me,
                                                  std::chrono::steady_clock::duration limit) {
    co_return co_await within(limit, respond(stream, me), std::string(timeout_text));
}

void require_expected_peer(const IdentityPublic& peer_id, const std::optional<IdentityPublic>& expected) {
    if (expected && peer_id != *expected)
        throw Failure{"peer identity " + key_fingerprint(peer_id) + " is not the expected " +
                      key_fingerprint(*expected) + " — aborting (possible MITM); nothing was pinned"};
}

PinOutcome check_contact(Profile& profile, const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root) {
    check_contact_name(name);
    PinOutcome outcome;
    outcome.fingerprint = key_fingerprint(peer_id);
    update_contacts(profile, [&](Contacts& book) {
        // The name this key is already pinned under, if any: that is who the peer is.
        std::optional<std::string> holder;
        for (const ContactView& c : book.entries())
            if (c.pubkey == peer_id) {
                holder = std::string{c.name};
                break;
            }
        outcome.contact = holder.value_or(name);
        const PinCheck pin = book.verify_or_pin(outcome.contact, peer_id);
        if (pin.kind == PinCheck::Kind::Changed) {
            outcome.state = PinState::Changed;
            outcome.previous = key_fingerprint(pin.pinned);
            outcome.was_verified = book.is_verified(outcome.contact);
            return false;
        }
        PairwiseRoot r;
        std::copy(root.begin(), root.end(), r.begin());
        const bool stored_root = book.establish_root(outcome.contact, r);
        wipe(r);
        if (pin.kind == PinCheck::Kind::New)
            outcome.state = PinState::New;
        else
            outcome.state = book.is_verified(outcome.contact) ? PinState::Verified : PinState::Known;
        return pin.kind == PinCheck::Kind::New || stored_root;
    });
    return outcome;
}

bool accept_new_key(Profile& profile, const std::string& name) {
    // Only the book's entry goes: the conversation log is kept under the name.
    return update_contacts(profile, [&](Contacts& book) { return book.remove(name); });
}

}  // namespace hyldrex::demo
