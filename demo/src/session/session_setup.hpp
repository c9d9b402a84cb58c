// Session setup over a stream: the handshake drivers, the banner and trust on first use.
#pragma once

#include <chrono>
#include <optional>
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

/// How long a handshake may take from the first frame to the last.
constexpr std::chrono::seconds handshake_limit{30};

/// What a completed handshake hands to the chat.
struct SessionResult {
    Ratchet ratchet;
    IdentityPublic peer_id{};
    Secret<32> root;  // the pair's long-term root, derived from this session key
    std::string sas;  // the eight safety emoji: the session key and both identities
};

/// The connecting side: reads the hello, sends the signed reply, checks the
/// confirmation. Throws Failure (or the stream's error); "handshake timed
/// out" when it has not completed within `limit`. Runs on a strand (or a
/// single thread) of the caller's.
net::awaitable<SessionResult> handshake_initiator(tcp::socket& stream, const Identity& me,
                                                  std::chrono::steady_clock::duration limit = handshake_limit);

/// The accepting side: sends the hello, checks the signed reply, sends the
/// confirmation. Throws as handshake_initiator does.
net::awaitable<SessionResult> handshake_responder(tcp::socket& stream, const Identity& me,
                                                  std::chrono::steady_clock::duration limit = handshake_limit);

/// Throws Failure "peer identity {fp} is not the expected {fp} — aborting
/// (possible MITM); nothing was pinned" when an `expected` identity is given
/// and the peer presented another: whoever answers at a contact's published
/// address must hold the key that signed the record.
void require_expected_peer(const IdentityPublic& peer_id, const std::optional<IdentityPublic>& expected);

/// What trust on first use found for the peer of a session.
enum class PinState {
    New,       // no contact held this key or name: pinned now, unverified
    Known,     // the contact's pinned key, not yet verified
    Verified,  // the contact's pinned key, verified by the person
    Changed,   // the contact is pinned to another key; nothing was changed
};

struct PinOutcome {
    PinState state = PinState::New;
    /// The contact the peer is: the name its key is pinned under, which may
    /// differ from the name it was reached by.
    std::string contact;
    std::string fingerprint;                 // of the key the peer presented
    std::optional<std::string> previous;     // fingerprint of the pinned key, when Changed
    /// When Changed: the contact's pinned key was verified. Such a chat must
    /// stop before anything is sent or recorded.
    bool was_verified = false;

    bool refused() const { return state == PinState::Changed && was_verified; }
};

/// Trust on first use. One person is one contact: a key already pinned under
/// any name is that contact (Known or Verified under that name), whatever
/// name it was reached by. Otherwise `name` is checked: unknown, the key is
/// pinned as New; pinned to another key, Changed (and the book untouched).
/// The root is stored the first time; the book is saved when something
/// changed. Prints nothing. A name the book cannot hold is refused with a
/// Failure before anything is touched.
PinOutcome check_contact(Profile& profile, const std::string& name, const IdentityPublic& peer_id, std::span<const uint8_t, 32> root);

/// Forgets the key pinned under `name` (with its verified mark and root) and
/// keeps the contact's history, so that the next session pins the new key
/// as New under the same name. False when no contact has that name.
bool accept_new_key(Profile& profile, const std::string& name);

}  // namespace hyldrex::demo
