// The offline contact and history commands: contacts, history, verify, remove.
#pragma once

#include <cstdint>
#include <string>

#include "profile/profile.hpp"

namespace hyldrex::demo {

void print_contacts(Profile& profile);
void print_history(Profile& profile, const std::string& contact);
/// Mark verified / forget a contact and its log; false (after printing the
/// line that says so) when there is no contact of that name.
bool verify_contact(Profile& profile, const std::string& name);
bool remove_contact(Profile& profile, const std::string& name);
/// `accept-key`: forgets the key pinned for a contact, keeping its history, so
/// that the next session pins the key it presents as new and unverified under
/// the same name. An unknown contact is a Failure (status 1).
void accept_key(Profile& profile, const std::string& name);

/// "YYYY-MM-DD hh:mm:ss UTC" for milliseconds since the Unix epoch.
std::string fmt_ts(uint64_t ms);

}  // namespace hyldrex::demo
