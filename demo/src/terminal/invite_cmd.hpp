// The invite commands in the terminal: invite-create, invite-request, invite-accept.
#pragma once

#include <string>

namespace hyldrex::demo {

void invite_create();
void invite_request(const std::string& relay_addr, const std::string& invite_text, const std::string& name);
void invite_accept(const std::string& relay_addr);

}  // namespace hyldrex::demo
