// Invites through a relay: create an invite, send a friend request from one,
// and accept the requests left for this profile's pending invites.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/bytes.hpp>

#include "clients/invite_codec.hpp"
#include "base/loop.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

constexpr std::string_view invite_not_hex_text = "invite is not valid hex";
constexpr std::string_view invite_malformed_text = "malformed invite";
constexpr std::string_view invite_invalid_text = "invalid invite (bad prekey signature — wrong/forged invite)";

/// Creates an invite of the profile's identity, stores its secret with the
/// pending ones, and returns the invite as lower-case hex (2688 characters).
std::string create_invite_hex(Profile& profile);

/// What the requester learns: the inviter's key fingerprint and the safety emoji.
struct RequestSent {
    std::string fingerprint;
    std::string emoji;
};

/// Pins the inviter of `invite_hex` under `name` (printing the verdict), then
/// leaves a sealed friend request on the relay. Throws Failure with the
/// message the user sees; the pin stays when only the relay fails.
net::awaitable<RequestSent> request_async(Profile& profile, std::string relay_addr, std::string invite_hex, std::string name);

/// One request accepted: the new contact's name (its key fingerprint) and the safety emoji.
struct AcceptedRequest {
    std::string name;
    std::string emoji;
};

/// Reads the requests left for every pending invite, in stored order, pins
/// each requester, and leaves a sealed accept for each. Secrets and blobs that
/// do not open, parse or verify are skipped; a relay failure ends the whole
/// flow with its error (nothing gathered so far is returned).
net::awaitable<std::vector<AcceptedRequest>> accept_async(Profile& profile, std::string relay_addr);

/// The invite commands: `invite-create`, `invite-request`, `invite-accept`.
void invite_create(Profile& profile);
void invite_request(Profile& profile, const std::string& relay_addr, const std::string& invite_hex, const std::string& name);
void invite_accept(Profile& profile, const std::string& relay_addr);

}  // namespace hyldrex::demo
