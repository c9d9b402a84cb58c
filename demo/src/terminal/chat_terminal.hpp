// The terminal front-end of a chat session: standard input and output.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/ratchet.hpp>

#include "base/tcp.hpp"
#include "profile/profile.hpp"

namespace hyldrex::demo {

/// The terminal chat on an established connection, until the peer leaves,
/// standard input ends (both success) or an input or send error (thrown).
/// Peer text is shown with control characters escaped.
net::awaitable<void> run_chat(Profile& profile, tcp::socket& stream, Ratchet ratchet, bool is_initiator,
                              std::optional<std::string> first, std::optional<std::string> contact);

}  // namespace hyldrex::demo
