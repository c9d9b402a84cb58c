// The address directory, user side: publishing one's addresses to every
// contact with a pairwise root and resolving a contact's newest record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/directory.hpp>
#include <hyldrex/identity.hpp>

#include "base/loop.hpp"

#include "profile/profile.hpp"

namespace hyldrex::demo {

/// How long a published record stays valid: seven days.
constexpr uint64_t record_lifetime = 604'800;

/// The contact book has no entry under this name.
struct UnknownContact {};
/// The entry has no pairwise root yet.
struct NoRoot {};
/// No valid record in the current or the previous hour.
struct NotFound {};
/// The contact's identity and its newest valid record.
struct Found {
    IdentityPublic identity{};
    directory::AddressRecord record;
};
using Resolution = std::variant<UnknownContact, NoRoot, NotFound, Found>;

/// `dir-publish`: deposits a record of [onion, direct] for every contact with a root.
void dir_publish(Profile& profile, const std::string& relay_addr, const std::string& onion, const std::optional<std::string>& direct);
/// `dir-publish` with the clock reading `now` (Unix seconds).
void dir_publish_at(Profile& profile, const std::string& relay_addr, const std::string& onion, const std::optional<std::string>& direct,
                    uint64_t now);

/// The seq of a publication at `now`: `now`, or one more than the last seq this
/// profile published when the clock has not passed it, so that no two
/// publications of a profile share a seq (and so a record nonce). Stored, sealed,
/// in the profile's "dirseq" file.
uint64_t claim_seq(Profile& profile, uint64_t now);

/// `dir-lookup`: prints the contact's current addresses.
void dir_lookup(Profile& profile, const std::string& relay_addr, const std::string& contact);

/// The contact's newest valid record on the relay, found under this hour's token
/// or, when none is there, the previous hour's. Relay errors are thrown.
net::awaitable<Resolution> resolve_async(Profile& profile, std::string relay_addr, std::string contact);
/// resolve_async with the clock reading `now` (Unix seconds): hours and expiry follow it.
net::awaitable<Resolution> resolve_async_at(Profile& profile, std::string relay_addr, std::string contact, uint64_t now);
/// resolve_async on an event loop of its own.
Resolution resolve(Profile& profile, const std::string& relay_addr, const std::string& contact);
Resolution resolve_at(Profile& profile, const std::string& relay_addr, const std::string& contact, uint64_t now);

/// The text of the first Onion and of the first Direct address, in record order.
std::pair<std::optional<std::string>, std::optional<std::string>> pick_addresses(const directory::AddressRecord& rec);

/// Prints the line for an outcome other than Found (nothing for Found).
void report_unresolved(const std::string& contact, const Resolution& r);

}  // namespace hyldrex::demo
