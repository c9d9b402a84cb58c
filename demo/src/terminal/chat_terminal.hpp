// The terminal front-end of a chat session: standard input and output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/ratchet.hpp>

#include "base/tcp.hpp"
#include "profile/profile.hpp"
#include "session/chat.hpp"
#include "session/session_setup.hpp"

namespace hyldrex::demo {

/// The transport label the direct TCP commands show in their banner.
constexpr std::string_view direct_via = " — direct (fast, NOT anonymous)";

/// The three banner lines of an established session: transport, the peer's
/// fingerprint and the safety emoji.
std::string banner_lines(std::string_view via, const IdentityPublic& peer_id, std::string_view sas);

/// The lines that tell the person what trust on first use found.
std::string pin_lines(const PinOutcome& pin);

/// The line a refused chat ends with: the key of a verified contact changed.
std::string refused_text(const PinOutcome& pin);

/// The terminal's line for one session event ("" for those it does not show).
std::string event_line(const SessionEvent& event);

/// The terminal chat on an established connection, until the peer leaves,
/// standard input ends (both success) or an input or send error (thrown).
/// Peer text is shown with control characters escaped.
net::awaitable<void> run_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                              std::optional<std::string> first, std::optional<std::string> contact);

}  // namespace hyldrex::demo
