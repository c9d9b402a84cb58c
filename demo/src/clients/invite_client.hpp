// Invites through a relay: create an invite, send a friend request from one,
// and accept the requests left for this profile's pending invites.
#pragma once

#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>

#include "clients/invite_codec.hpp"
#include "base/loop.hpp"

#include "session/session_setup.hpp"

namespace hyldrex::demo {

constexpr std::string_view invite_not_hex_text = "invite is not valid hex";
constexpr std::string_view invite_malformed_text = "malformed invite";
constexpr std::string_view invite_invalid_text = "invalid invite (bad prekey signature — wrong/forged invite)";

/// Creates an invite of the profile's identity, stores its secret with the
/// pending ones, and returns the invite as lower-case hex (2688 characters).
std::string create_invite_hex();

/// What the requester learns: the inviter's key fingerprint and the safety emoji.
struct RequestSent {
    std::string fingerprint;
    std::string emoji;
};

/// Told what trust on first use found, as soon as a contact is pinned (before
/// the relay is asked, so a relay failure afterwards still lets it be shown).
using PinReport = std::function<void(const PinOutcome&)>;

/// Pins the inviter of `invite_hex` under `name` (reporting the outcome to
/// `pinned`), then leaves a sealed friend request on the relay. Throws Failure
/// with the message the user sees; the pin stays when only the relay fails.
net::awaitable<RequestSent> request_async(std::string relay_addr, std::string invite_hex, std::string name,
                                          PinReport pinned = {});

/// One request accepted: the contact's name (its key fingerprint, or the name
/// it was already pinned under) and the safety emoji.
struct AcceptedRequest {
    std::string name;
    std::string emoji;
};

/// Reads the requests left for every pending invite, in stored order, pins
/// each requester, and leaves a sealed accept for each. Secrets and blobs that
/// do not open, parse or verify are skipped; a relay failure ends the whole
/// flow with its error (nothing gathered so far is returned).
net::awaitable<std::vector<AcceptedRequest>> accept_async(std::string relay_addr, PinReport pinned = {});

}  // namespace hyldrex::demo
