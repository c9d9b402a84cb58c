// Identity rotation through a relay: announcing a new identity to every contact
// that shares a pairwise root, and re-pinning contacts that announced theirs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/loop.hpp"

#include "profile/profile.hpp"

namespace hyldrex::demo {

/// What a completed rotation reports.
struct Rotated {
    std::string fingerprint;   // key fingerprint of the new identity
    std::size_t notified = 0;  // contacts a record was left for
};

/// One contact moved to its announced key.
struct RePinned {
    std::string name;
    std::string fingerprint;  // key fingerprint of the contact's new key
};

/// Replaces the profile's identity with a new one after leaving a signed
/// migration record on the relay for every contact with a pairwise root.
/// Throws Failure on the first relay error; the profile then keeps its old
/// identity, and the new one stays pending so that a later run announces the
/// same key again rather than a second, different one.
net::awaitable<Rotated> rotate_async(Profile& profile, std::string relay_addr);

/// Looks on the relay for a migration record from every contact with a
/// pairwise root and re-pins each contact whose record verifies against its
/// pinned key. Throws Failure on a relay error, before any contact is re-pinned.
net::awaitable<std::vector<RePinned>> rotate_check_async(Profile& profile, std::string relay_addr);

/// The profile file that holds a new identity until every contact was told of
/// it: sealed at rest under this label, the identity key being replaced followed
/// by the new identity in the form of an identity file.
std::string pending_rotation_file(const Profile& profile);
constexpr std::string_view pending_rotation_label = "hyldrex/rotation-at-rest/v1";

}  // namespace hyldrex::demo
