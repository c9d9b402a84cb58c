// Direct chat from the terminal: `listen` (peers served one after another),
// `connect`, and `dial` by identity.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/identity.hpp>

#include "session/session_setup.hpp"
#include "base/tcp.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// Serves the peers `acceptor` accepts, one after another, until accepting
/// fails (thrown). Each handshake must complete within `limit`; one that
/// fails or runs out of time is reported as "handshake error: {reason}" on
/// standard error, its connection dropped, and the next peer served. A peer
/// whose handshake succeeds is pinned under its fingerprint and chats on the
/// terminal until the session ends.
net::awaitable<void> serve_peers(Profile& profile, tcp::acceptor& acceptor, const Identity& me,
                                 std::chrono::steady_clock::duration limit = handshake_limit);

/// `listen`: waits for peers on `address` and chats with each in turn.
void run_listener(Profile& profile, const std::string& address);
/// `connect`; with `expected`, a peer presenting another identity is refused
/// after the handshake, before anything is pinned or sent.
void run_connector(Profile& profile, const std::string& address, const std::string& message,
                   std::optional<IdentityPublic> expected = std::nullopt);
/// `dial`: resolves the contact, then runs the direct connector on its direct address.
void dir_dial(Profile& profile, const std::string& relay_addr, const std::string& contact);

}  // namespace hyldrex::demo
