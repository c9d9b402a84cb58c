// The operations behind the command words.
#pragma once

#include <cstdint>
#include <optional>
#include <functional>
#include <string>

#include <hyldrex/identity.hpp>

#include "profile.hpp"

namespace hyldrex::demo {

// Direct chat.
void run_listener(const std::string& address);
/// `connect`; with `expected`, a peer presenting another identity is refused
/// after the handshake, before anything is pinned or sent.
void run_connector(const std::string& address, const std::string& message,
                   std::optional<IdentityPublic> expected = std::nullopt);

// The relay and the passphrase mailbox.
void run_relay(const std::string& bind);
void mailbox_send(const std::string& relay_addr, const std::string& passphrase, const std::string& message);
void mailbox_recv(const std::string& relay_addr, const std::string& passphrase);
/// `recv` with the hour number taken from `epoch` (called once per hour pulled).
void mailbox_recv_at(const std::string& relay_addr, const std::string& passphrase,
                     const std::function<uint64_t()>& epoch);

// Invites through a relay (invite_client.cpp).
void invite_create();
void invite_request(const std::string& relay_addr, const std::string& invite_hex, const std::string& name);
void invite_accept(const std::string& relay_addr);

// Offline contact and history commands.
void print_contacts();
void print_history(const std::string& contact);
void verify_contact(const std::string& name);
void remove_contact(const std::string& name);

// Identity rotation.
void rotate(const std::string& relay_addr);
void rotate_check(const std::string& relay_addr);

/// Replaces a pinned contact's key after an accepted identity rotation (the
/// verified flag and root stay) and saves the book; false if there is no such contact.
bool rotate_contact(const std::string& name, const IdentityPublic& new_key);

/// "YYYY-MM-DD hh:mm:ss UTC" for milliseconds since the Unix epoch.
std::string fmt_ts(uint64_t ms);

}  // namespace hyldrex::demo
