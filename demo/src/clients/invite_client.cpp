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
std::vector<invite::InviteSecret> pending_secrets(Profile& profile) {
    std::vector<invite::InviteSecret> out;
    for (Bytes& stored : load_invite_secrets(profile)) {
        if (auto s = invite::InviteSecret::from_bytes(stored)) out.push_back(std::move(*s));
        wipe(stored);
    }
    return out;
}

}  // namespace

std::string create_invite_hex(Profile& profile) {
    const Identity me = load_or_create_identity(profile);
    auto [inv, secret] = invite::create_invite_pair(me);
    save_invite_secret(profile, secret.to_bytes().view());
    return hex(inv.to_bytes());
}

net::awaitable<RequestSent> request_async(Profile& profile, std::string relay_addr, std::string invite_hex,
                                          std::string name) {
    const Identity me = load_or_create_identity(profile);
    std::optional<Bytes> raw = from_hex(invite_hex);
    if (!raw) throw Failure{std::string(invite_not_hex_text)};
    std::optional<invite::Invite> inv = invite::Invite::from_bytes(*raw);
    wipe(*raw);  // it held the rendezvous
    if (!inv) throw Failure{std::string(invite_malformed_text)};
    std::optional<invite::RequestOutcome> made = invite::request_friend(*inv, me);
    if (!made) throw Failure{std::string(invite_invalid_text)};

    // Pinned before anything is sent: a relay failure leaves the pin in place.
    check_contact(profile, name, made->peer_id, made->root.view());
    RequestSent sent{key_fingerprint(made->peer_id), safety_emoji(made->session_key.view(), me.public_key(), made->peer_id)};

    const Secret<32> key = invite::seal_key(inv->rendezvous.view());
    const RelayToken token = invite::request_token(inv->rendezvous.view());
    const Bytes blob = invite::seal_blob(key.view(), made->request.to_bytes());
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    co_await relay_deposit(relay_addr, access, difficulty, token, blob);
    co_return sent;
}

net::awaitable<std::vector<AcceptedRequest>> accept_async(Profile& profile, std::string relay_addr) {
    const Identity me = load_or_create_identity(profile);
    const std::vector<invite::InviteSecret> secrets = pending_secrets(profile);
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

            const std::string name = key_fingerprint(done->peer_id);
            check_contact(profile, name, done->peer_id, done->root.view());
            const Bytes reply = invite::seal_blob(key.view(), done->accept.to_bytes());
            co_await relay_deposit(relay_addr, access, difficulty, invite::accept_token(secret.rendezvous()), reply);
            accepted.push_back({name, safety_emoji(done->session_key.view(), me.public_key(), done->peer_id)});
        }
    }
    co_return accepted;
}

// --- The command words ---------------------------------------------------------

void invite_create(Profile& profile) {
    const std::string text = create_invite_hex(profile);
    out("Share this single-use invite with ONE person (out-of-band — QR/link):\n\n" + text + "\n" +
        "\nThen run:  hyldrex-demo invite-accept <relay>   (after they send a request)\n");
}

void invite_request(Profile& profile, const std::string& relay_addr, const std::string& invite_hex, const std::string& name) {
    RequestSent sent;
    run_blocking([&]() -> net::awaitable<void> { sent = co_await request_async(profile, relay_addr, invite_hex, name); });
    out("📌 added contact '" + display_safe(name) + "' (" + sent.fingerprint + ")\n" +
        "safety number (compare out-of-band to be sure it's really them): " + sent.emoji + "\n" +
        "✓ friend request sent — they'll add you when they next run 'invite-accept'.\n");
}

void invite_accept(Profile& profile, const std::string& relay_addr) {
    std::vector<Bytes> stored = load_invite_secrets(profile);
    const bool none = stored.empty();
    for (Bytes& s : stored) wipe(s);
    if (none) {
        out("no pending invites for this profile (run 'invite-create' first).\n");
        return;
    }
    std::vector<AcceptedRequest> accepted;
    run_blocking([&]() -> net::awaitable<void> { accepted = co_await accept_async(profile, relay_addr); });
    if (accepted.empty()) {
        out("no pending friend requests found.\n");
        return;
    }
    std::string text;
    for (const AcceptedRequest& a : accepted)
        text += "✓ accepted '" + display_safe(a.name) + "' — safety number: " + a.emoji + "\n";
    text += "--- " + std::to_string(accepted.size()) + " new contact(s) added ---\n";
    out(text);
}

}  // namespace hyldrex::demo
