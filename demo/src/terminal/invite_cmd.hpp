// The invite commands in the terminal: invite-create, invite-request, invite-accept.
#pragma once

#include <string>

namespace hyldrex::demo {

class Profile;

/// `invite-create`: stores a new invite's secret and prints the invite.
void invite_create(Profile& profile);
/// `invite-request`: leaves a friend request on the relay and pins the inviter under `name`.
void invite_request(Profile& profile, const std::string& relay_addr, const std::string& invite_text, const std::string& name);
/// `invite-accept`: accepts the friend requests waiting for this profile's invites.
void invite_accept(Profile& profile, const std::string& relay_addr);

}  // namespace hyldrex::demo
