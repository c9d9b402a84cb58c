// Invites through a relay: create an invite, send a friend request from one,
// accept the requests left for this profile's pending invites, and learn
// which of the sent requests were accepted. Returns values; the front-ends
// word them.
#pragma once

#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>
#include <hyldrex/invite.hpp>

#include "clients/invite_codec.hpp"
#include "base/loop.hpp"
#include "profile/profile.hpp"

#include "session/session_setup.hpp"

namespace hyldrex::demo {

constexpr std::string_view invite_not_hex_text = "invite is not valid hex";
constexpr std::string_view invite_malformed_text = "malformed invite";
constexpr std::string_view invite_invalid_text = "invalid invite (bad prekey signature — wrong/forged invite)";

/// Longest display name a requester offers with its request, in bytes.
constexpr std::size_t offered_name_limit = 64;

/// Creates an invite of the profile's identity, stores its secret with the
/// pending ones, and returns the invite as lower-case hex (2688 characters).
std::string create_invite_hex(Profile& profile);

/// A friend request built from an invite and checked, not sent yet.
struct PreparedRequest {
    std::string name;  // what the inviter will be called here
    invite::Invite invite;
    invite::RequestOutcome made;
};

/// Finds the invite in `invite_text` (the bare invite, or a message holding
/// it) and builds the request of this profile's identity under `name`, the
/// name the inviter will have here. Throws Failure with the invite's fault.
PreparedRequest prepare_request(Profile& profile, std::string_view invite_text, std::string name);

/// What the requester learns: the inviter's key fingerprint and the safety emoji.
struct RequestSent {
    std::string fingerprint;
    std::string emoji;
};

/// Told what trust on first use found, as soon as a contact is pinned.
using PinReport = std::function<void(const PinOutcome&)>;

/// Leaves the prepared request on the relay (and, when `offered_name` is not
/// empty, the name the requester offers to be called by), then pins the
/// inviter under the chosen name (reporting the outcome to `pinned`) and
/// keeps the request until its accept is seen. Nothing is pinned when the
/// relay does not take the request: the relay's error is thrown and the same
/// request may be sent again.
net::awaitable<RequestSent> send_request(Profile& profile, std::string relay_addr, const PreparedRequest& prepared,
                                         std::string offered_name = {}, PinReport pinned = {});

/// prepare_request, then send_request.
net::awaitable<RequestSent> request_async(Profile& profile, std::string relay_addr, std::string invite_text,
                                          std::string name, PinReport pinned = {});

/// One request accepted: the contact's name (its key fingerprint, or the name
/// it was already pinned under), the safety emoji, and the name the requester
/// offered to be called by (empty when none came with the request).
struct AcceptedRequest {
    std::string name;
    std::string emoji;
    std::string offered_name;
};

/// What one run of accepting found.
struct AcceptRun {
    std::vector<AcceptedRequest> accepted;
    /// Requests under an invite already used up, each refused and reported
    /// in one run only: the key fingerprints of their senders.
    std::vector<std::string> refused;
    /// Requests found on the relay that were answered before (accepted or
    /// refused by an earlier run): not answered again.
    std::size_t already_answered = 0;
};

/// Reads the requests left for every pending invite, in stored order. A
/// request already answered (here or by another process of the profile) is
/// skipped; the first valid request under an invite is accepted (the
/// requester pinned and reported to `pinned`, a sealed accept left for it) and uses the invite up;
/// later ones are refused. Secrets and blobs that do not open, parse or
/// verify are skipped; a relay failure ends the flow with its error, and what
/// was answered before it stays answered.
net::awaitable<AcceptRun> accept_async(Profile& profile, std::string relay_addr, PinReport pinned = {});

/// An accept this profile's sent requests received: the name the inviter has here.
struct AcceptSeen {
    std::string name;
};

/// Looks for the accepts of this profile's sent requests; each accept that
/// verifies is reported once and its request forgotten.
net::awaitable<std::vector<AcceptSeen>> accepts_seen_async(Profile& profile, std::string relay_addr);

}  // namespace hyldrex::demo
