// The invite commands in the terminal.
#pragma once

#include <string>

namespace hyldrex::demo {

/// `invite-create`: stores a new invite's secret and prints the invite.
void invite_create();
/// `invite-request`: pins the inviter under `name` and leaves a friend request on the relay.
void invite_request(const std::string& relay_addr, const std::string& invite_hex, const std::string& name);
/// `invite-accept`: accepts the friend requests waiting for this profile's invites.
void invite_accept(const std::string& relay_addr);

}  // namespace hyldrex::demo
