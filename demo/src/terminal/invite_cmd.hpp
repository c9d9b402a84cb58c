// The invite commands in the terminal: invite-create, invite-request, invite-accept.
#pragma once

#include <string>

namespace hyldrex::demo {

class Profile;

void invite_create(Profile& profile);
void invite_request(Profile& profile, const std::string& relay_addr, const std::string& invite_text, const std::string& name);
void invite_accept(Profile& profile, const std::string& relay_addr);

}  // namespace hyldrex::demo
