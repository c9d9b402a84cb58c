// Session setup over a stream: the handshake drivers, the banner and trust on first use.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/identity.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/secret.hpp>

#include "base/tcp.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// The transport label the direct TCP commands show in their banner.
constexpr std::string_view direct_via = " — direct (fast, NOT anonymous)";

/// How long a handshake may take from the first frame to the last.
constexpr std::chrono::seconds handshake_limit{30};

/// What a completed handshake hands to the chat.
struct SessionResult {
    Ratchet ratchet;
    IdentityPublic peer_id{};
    Secret<32> root;  // the pair's long-term root, derived from this session key
};

/// The connecting side: reads the hello, sends the signed reply, checks the
/// confirmation, prints the banner. Throws Failure (or the stream's error);
/// "handshake timed out" when it has not completed within `limit`. Runs on a
/// strand (or a single thread) of the caller's.
net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, std::string_view via, const Identity& me,
                                                  std::chrono::steady_clock::duration limit = handshake_limit);

/// The accepting side: sends the hello, checks the signed reply, sends the
/// confirmation, prints the banner. Throws as handshake_initiator does.
net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, std::string_view via, const Identity& me,
                                                  std::chrono::steady_clock::duration limit = handshake_limit);

/// The three banner lines: transport, peer fingerprint, and the safety emoji,
/// which cover the session key and both identities.
void print_established(std::string_view via, std::span<const uint8_t, 32> session_key, const IdentityPublic& own_id,
                       const IdentityPublic& peer_id);

/// Trust on first use: pins or checks `peer_id` under `name`, stores the root
/// the first time, prints the verdict, saves when something changed. A name
/// the book cannot hold is refused with a Failure before anything is touched.
void check_contact(Profile& profile, const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root);

}  // namespace hyldrex::demo
