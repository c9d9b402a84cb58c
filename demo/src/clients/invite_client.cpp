// The invite commands: the invite protocol carried through a relay, with its
// secrets in the profile and each new contact pinned on first use.
#include "clients/invite_client.hpp"

#include <hyldrex/crypto.hpp>
#include <hyldrex/invite.hpp>
#include <hyldrex/relay.hpp>

#include "base/failure.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {
namespace {

/// The stored invite secrets, each wiped once parsed; unreadable ones dropped.
std::vector<invite::InviteSecret> pending_secrets() {
    std::vector<invite::InviteSecret> out;
    for (Bytes& stored : load_invite_secrets()) {
        if (auto s = invite::InviteSecret::from_bytes(stored)) out.push_back(std::move(*s));
        wipe(stored);
    }
    return out;
}

}  // namespace

std::string create_invite_hex() {
    const Identity me = load_or_create_identity();
    auto [inv, secret] = invite::create_invite_pair(me);
    save_invite_secret(secret.to_bytes().view());
    return hex(inv.to_bytes());
}

net::awaitable<RequestSent> request_async(std::string relay_addr, std::string invite_hex, std::string name,
                                          PinReport pinned) {
    const Identity me = load_or_create_identity();
    std::optional<Bytes> raw = from_hex(invite_hex);
    if (!raw) throw Failure{std::string(invite_not_hex_text)};
    std::optional<invite::Invite> inv = invite::Invite::from_bytes(*raw);
    wipe(*raw);  // it held the rendezvous
    if (!inv) throw Failure{std::string(invite_malformed_text)};
    std::optional<invite::RequestOutcome> made = invite::request_friend(*inv, me);
    if (!made) throw Failure{std::string(invite_invalid_text)};

    // Pinned before anything is sent: a relay failure leaves the pin in place.
    const PinOutcome pin = check_contact(name, made->peer_id, made->root.view());
    if (pinned) pinned(pin);
    RequestSent sent{key_fingerprint(made->peer_id), safety_emoji(made->session_key.view(), me.public_key(), made->peer_id)};

    const Secret<32> key = invite::seal_key(inv->rendezvous.view());
    const RelayToken token = invite::request_token(inv->rendezvous.view());
    const Bytes blob = invite::seal_blob(key.view(), made->request.to_bytes());
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    co_await relay_deposit(relay_addr, access, difficulty, token, blob);
    co_return sent;
}

net::awaitable<std::vector<AcceptedRequest>> accept_async(std::string relay_addr, PinReport pinned) {
    const Identity me = load_or_create_identity();
    const std::vector<invite::InviteSecret> secrets = pending_secrets();
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();

    std::vector<AcceptedRequest> accepted;
    for (const invite::InviteSecret& secret : secrets) {
        const Secret<32> key = invite::seal_key(secret.rendezvous());
        const RelayToken token = invite::request_token(secret.rendezvous());
        // Peeked, not pulled: a request stays on the relay, so a later run
        // (or a lost accept) finds it again.
        const std::vector<Bytes> blobs = co_await relay_peek(relay_addr, access, difficulty, token);
        for (const Bytes& blob : blobs) {
            const auto plain = invite::open_blob(key.view(), blob);
            if (!plain) continue;
            const auto req = invite::FriendRequest::from_bytes(*plain);
            if (!req) continue;
            const auto done = invite::accept_friend(secret, me, *req);
            if (!done) continue;

            const PinOutcome pin = check_contact(key_fingerprint(done->peer_id), done->peer_id, done->root.view());
            if (pinned) pinned(pin);
            const std::string& name = pin.contact;
            const Bytes reply = invite::seal_blob(key.view(), done->accept.to_bytes());
            co_await relay_deposit(relay_addr, access, difficulty, invite::accept_token(secret.rendezvous()), reply);
            accepted.push_back({name, safety_emoji(done->session_key.view(), me.public_key(), done->peer_id)});
        }
    }
    co_return accepted;
}

}  // namespace hyldrex::demo
