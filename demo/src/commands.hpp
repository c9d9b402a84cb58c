// The operations behind the command words.
#pragma once

#include <string>

#include "profile.hpp"

namespace hyldrex::demo {

// Direct chat.
void run_listener(const std::string& address);
void run_connector(const std::string& address, const std::string& message);

// Offline contact and history commands.
void print_contacts();
void print_history(const std::string& contact);
void verify_contact(const std::string& name);
void remove_contact(const std::string& name);

}  // namespace hyldrex::demo
