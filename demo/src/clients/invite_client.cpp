// The invite flows: the invite protocol carried through a relay, with its
// secrets and answers in the profile and each new contact pinned on first use.
#include "clients/invite_client.hpp"

#include <algorithm>
#include <map>

#include <hyldrex/crypto.hpp>
#include <hyldrex/invite.hpp>
#include <hyldrex/relay.hpp>

#include "base/failure.hpp"
#include "clients/relay_client.hpp"
#include "profile/invite_ledger.hpp"
#include "profile/profile.hpp"
#include "session/payload.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {
namespace {

/// Label of the blob that carries the name a requester offers, beside its
/// request under the same token. Makers that do not know it skip it: it is
/// never a friend request's length.
constexpr std::string_view offered_name_label = "hyldrex/v1/invite-name";

/// The stored invite secrets, each wiped once parsed; unreadable ones dropped.
std::vector<invite::InviteSecret> pending_secrets(Profile& profile) {
    std::vector<invite::InviteSecret> out;
    for (Bytes& stored : load_invite_secrets(profile)) {
        if (auto s = invite::InviteSecret::from_bytes(stored)) out.push_back(std::move(*s));
        wipe(stored);
    }
    return out;
}

Digest digest_of(std::span<const uint8_t> bytes) { return sha256(bytes); }

/// The plaintext of an offered-name blob: label, the request's digest, the name.
Bytes offered_name_bytes(const Digest& request, std::string_view name) {
    return concat({as_bytes(offered_name_label), request, as_bytes(name)});
}

/// The request digest and name of an offered-name plaintext; nothing for anything else.
std::optional<std::pair<Digest, std::string>> parse_offered_name(std::span<const uint8_t> plain) {
    const std::size_t head = offered_name_label.size() + 32;
    if (plain.size() < head || plain.size() > head + offered_name_limit) return std::nullopt;
    if (!std::equal(offered_name_label.begin(), offered_name_label.end(), plain.begin())) return std::nullopt;
    const auto name = plain.subspan(head);
    if (!is_utf8(name)) return std::nullopt;
    Digest d{};
    std::copy_n(plain.begin() + offered_name_label.size(), 32, d.begin());
    return std::pair{d, std::string(name.begin(), name.end())};
}

/// The offered name made safe to keep: control characters dropped, trimmed, bounded.
std::string clean_name(std::string_view name) {
    std::string out;
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    out = std::string{trim(out)};
    if (out.size() > offered_name_limit) out.clear();
    return out;
}

}  // namespace

std::string create_invite_hex(Profile& profile) {
    const Identity me = load_or_create_identity(profile);
    auto [inv, secret] = invite::create_invite_pair(me);
    save_invite_secret(profile, secret.to_bytes().view());
    return hex(inv.to_bytes());
}

PreparedRequest prepare_request(Profile& profile, std::string_view invite_text, std::string name) {
    const Identity me = load_or_create_identity(profile);
    std::optional<Bytes> raw = invite_in_text(invite_text, 2 * invite::invite_size);
    if (!raw) throw Failure{std::string(invite_not_hex_text)};
    std::optional<invite::Invite> inv = invite::Invite::from_bytes(*raw);
    wipe(*raw);  // it held the rendezvous
    if (!inv) throw Failure{std::string(invite_malformed_text)};
    check_contact_name(name);
    std::optional<invite::RequestOutcome> made = invite::request_friend(*inv, me);
    if (!made) throw Failure{std::string(invite_invalid_text)};
    return PreparedRequest{std::move(name), std::move(*inv), std::move(*made)};
}

net::awaitable<RequestSent> send_request(Profile& profile, std::string relay_addr, const PreparedRequest& prepared,
                                         std::string offered_name, PinReport pinned) {
    const Identity me = load_or_create_identity(profile);
    const invite::RequestOutcome& made = prepared.made;
    const KeyView rendezvous = prepared.invite.rendezvous.view();
    const Secret<32> key = invite::seal_key(rendezvous);
    const RelayToken token = invite::request_token(rendezvous);
    const Bytes request = made.request.to_bytes();
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    co_await relay_deposit(relay_addr, access, difficulty, token, invite::seal_blob(key.view(), request));
    offered_name = clean_name(offered_name);
    if (!offered_name.empty()) {
        // Only a courtesy: the request stands without it.
        try {
            co_await relay_deposit(relay_addr, access, difficulty, token,
                                   invite::seal_blob(key.view(), offered_name_bytes(digest_of(request), offered_name)));
        } catch (const std::exception&) {
        }
    }

    // Pinned only once the request is on the relay: a failed send adds no contact.
    const PinOutcome pin = check_contact(profile, prepared.name, made.peer_id, made.root.view());
    if (pinned) pinned(pin);
    SentRequest sent;
    sent.name = pin.contact;
    std::copy(rendezvous.begin(), rendezvous.end(), sent.rendezvous.begin());
    sent.transcript = made.transcript;
    sent.inviter = made.peer_id;
    update_invite_ledger(profile, [&](InviteLedger& ledger) {
        ledger.sent.push_back(std::move(sent));
        return true;
    });
    co_return RequestSent{key_fingerprint(made.peer_id),
                          safety_emoji(made.session_key.view(), me.public_key(), made.peer_id)};
}

net::awaitable<RequestSent> request_async(Profile& profile, std::string relay_addr, std::string invite_text,
                                          std::string name, PinReport pinned) {
    const PreparedRequest prepared = prepare_request(profile, invite_text, std::move(name));
    co_return co_await send_request(profile, std::move(relay_addr), prepared, {}, std::move(pinned));
}

net::awaitable<AcceptRun> accept_async(Profile& profile, std::string relay_addr, PinReport pinned) {
    const Identity me = load_or_create_identity(profile);
    const std::vector<invite::InviteSecret> secrets = pending_secrets(profile);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();

    AcceptRun run;
    for (const invite::InviteSecret& secret : secrets) {
        const Secret<32> key = invite::seal_key(secret.rendezvous());
        const RelayToken token = invite::request_token(secret.rendezvous());
        const Digest invite_id = digest_of(token);
        // Peeked, not pulled: whoever answers a request records it in the
        // profile, so a later run skips it without needing it gone.
        const std::vector<Bytes> blobs = co_await relay_peek(relay_addr, access, difficulty, token);

        std::vector<Bytes> requests;
        std::map<Digest, std::string> offered;
        for (const Bytes& blob : blobs) {
            auto plain = invite::open_blob(key.view(), blob);
            if (!plain) continue;
            if (auto name = parse_offered_name(*plain)) offered.emplace(name->first, clean_name(name->second));
            else requests.push_back(std::move(*plain));
        }

        for (const Bytes& plain : requests) {
            const auto req = invite::FriendRequest::from_bytes(plain);
            if (!req) continue;
            const Digest request_id = digest_of(plain);
            const InviteLedger ledger = load_invite_ledger(profile);
            if (ledger.answer_to(request_id)) {
                ++run.already_answered;
                continue;
            }
            if (ledger.used_up(invite_id)) {
                // A second holder of a single-use invite: refused, and reported this once.
                if (!invite::accept_friend(secret, me, *req)) continue;
                const bool recorded = update_invite_ledger(profile, [&](InviteLedger& l) {
                    if (l.answer_to(request_id)) return false;
                    l.answered.push_back({invite_id, request_id, Answer::Refused});
                    return true;
                });
                if (recorded) run.refused.push_back(key_fingerprint(req->id_pub));
                continue;
            }
            const auto done = invite::accept_friend(secret, me, *req);
            if (!done) continue;

            const Bytes reply = invite::seal_blob(key.view(), done->accept.to_bytes());
            co_await relay_deposit(relay_addr, access, difficulty, invite::accept_token(secret.rendezvous()), reply);
            // Recorded before pinning: of two runs that got this far at once,
            // only the one that records it adds the contact.
            const bool first = update_invite_ledger(profile, [&](InviteLedger& l) {
                if (l.answer_to(request_id) || l.used_up(invite_id)) return false;
                l.answered.push_back({invite_id, request_id, Answer::Accepted});
                return true;
            });
            if (!first) continue;
            const PinOutcome pin = check_contact(profile, key_fingerprint(done->peer_id), done->peer_id, done->root.view());
            if (pinned) pinned(pin);
            const std::string& name = pin.contact;
            const auto o = offered.find(request_id);
            run.accepted.push_back({name, safety_emoji(done->session_key.view(), me.public_key(), done->peer_id),
                                    o == offered.end() ? std::string{} : o->second});
        }
    }
    co_return run;
}

net::awaitable<std::vector<AcceptSeen>> accepts_seen_async(Profile& profile, std::string relay_addr) {
    const std::vector<SentRequest> sent = load_invite_ledger(profile).sent;
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    std::vector<AcceptSeen> seen;
    std::vector<Digest> done;
    for (const SentRequest& s : sent) {
        const Secret<32> key = invite::seal_key(s.rendezvous);
        const auto blobs = co_await relay_peek(relay_addr, access, difficulty, invite::accept_token(s.rendezvous));
        for (const Bytes& blob : blobs) {
            const auto plain = invite::open_blob(key.view(), blob);
            if (!plain) continue;
            const auto accept = invite::Accept::from_bytes(*plain);
            // Accepts of other requests under the same invite do not verify against this transcript.
            if (!accept || !invite::verify_accept(s.transcript, s.inviter, *accept)) continue;
            seen.push_back({s.name});
            done.push_back(s.rendezvous);
            break;
        }
    }
    if (!done.empty()) {
        update_invite_ledger(profile, [&](InviteLedger& l) {
            std::erase_if(l.sent, [&](const SentRequest& s) {
                return std::find(done.begin(), done.end(), s.rendezvous) != done.end();
            });
            return true;
        });
    }
    co_return seen;
}

}  // namespace hyldrex::demo
