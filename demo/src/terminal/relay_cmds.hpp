// The terminal's relay commands: the passphrase mailbox, the address
// directory and identity rotation, printed as lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "clients/dir_client.hpp"

#include "profile/profile.hpp"

namespace hyldrex::demo {

/// `send` and `recv`.
void send_command(const std::string& relay_addr, const std::string& passphrase, const std::string& message);
void recv_command(const std::string& relay_addr, const std::string& passphrase);

/// `dir-publish` and `dir-lookup`.
void dir_publish_command(Profile& profile, const std::string& relay_addr, const std::string& onion,
                         const std::optional<std::string>& direct);
void dir_lookup_command(Profile& profile, const std::string& relay_addr, const std::string& contact);
/// Prints the line for a resolution other than Found (nothing for Found).
void print_unresolved(const std::string& contact, const Resolution& r);

/// `rotate` and `rotate-check`.
void rotate_command(Profile& profile, const std::string& relay_addr);
void rotate_check_command(Profile& profile, const std::string& relay_addr);

/// A sentence saying what to change after the relay refused a request with
/// `reason`; nothing for a reason this program does not know.
std::optional<std::string> refusal_hint(std::string_view reason);

}  // namespace hyldrex::demo
