// The direct TCP listener's loop: peers served one after another.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/identity.hpp>

#include "session_setup.hpp"
#include "tcp.hpp"

namespace hyldrex::demo {

/// Serves the peers `acceptor` accepts, one after another, until accepting
/// fails (thrown). Each handshake must complete within `limit`; one that
/// fails or runs out of time is reported as "handshake error: {reason}" on
/// standard error, its connection dropped, and the next peer served. A peer
/// whose handshake succeeds is pinned under its fingerprint and chats on the
/// terminal until the session ends.
net::awaitable<void> serve_peers(tcp::acceptor& acceptor, const Identity& me,
                                 std::chrono::steady_clock::duration limit = handshake_limit);

}  // namespace hyldrex::demo
