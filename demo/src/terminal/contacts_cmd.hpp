// The offline contact and history commands: contacts, history, verify, remove.
#pragma once

#include <cstdint>
#include <string>

namespace hyldrex::demo {

class Profile;

void print_contacts(Profile& profile);
void print_history(Profile& profile, const std::string& contact);
void verify_contact(Profile& profile, const std::string& name);
void remove_contact(Profile& profile, const std::string& name);

/// "YYYY-MM-DD hh:mm:ss UTC" for milliseconds since the Unix epoch.
std::string fmt_ts(uint64_t ms);

}  // namespace hyldrex::demo
