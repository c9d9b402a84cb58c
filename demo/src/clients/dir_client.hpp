// The address directory, user side: publishing one's addresses to every
// contact with a pairwise root and resolving a contact's newest record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <hyldrex/directory.hpp>
#include <hyldrex/identity.hpp>

#include "base/loop.hpp"
#include "clients/relay_client.hpp"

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

/// What `dir-publish` did.
struct Published {
    unsigned published = 0;  // contacts a record was deposited for
    unsigned skipped = 0;    // contacts without a pairwise root
};

/// `dir-publish`: deposits a record of [onion, direct] (no onion when that
/// text is empty) for every contact with a root, in ascending name order, and tells `published_to` each name as
/// its deposit is acknowledged. The first relay error is thrown; the contacts
/// before it stay published.
Published dir_publish(Profile& profile, const std::string& relay_addr, const std::string& onion, const std::optional<std::string>& direct,
                      const RelayAccess& access = relay_access_from_env(),
                      const std::function<void(const std::string&)>& published_to = {});
/// `dir-publish` with the clock reading `now` (Unix seconds).
Published dir_publish_at(Profile& profile, const std::string& relay_addr, const std::string& onion,
                         const std::optional<std::string>& direct, uint64_t now,
                         const RelayAccess& access = relay_access_from_env(),
                         const std::function<void(const std::string&)>& published_to = {});

/// dir_publish_at on the caller's event loop (`access` must outlive it). An empty `onion` publishes no
/// onion address (the direct one alone); with neither address it throws.
net::awaitable<Published> dir_publish_async(Profile& profile, std::string relay_addr, std::string onion,
                                            std::optional<std::string> direct, uint64_t now, const RelayAccess& access,
                                            std::function<void(const std::string&)> published_to = {});

/// The seq of a publication at `now`: `now`, or one more than the last seq this
/// profile published when the clock has not passed it, so that no two
/// publications of a profile share a seq (and so a record nonce). Stored, sealed,
/// in the profile's "dirseq" file.
uint64_t claim_seq(Profile& profile, uint64_t now);

/// The highest seq a lookup of `publisher`'s records has accepted, kept
/// sealed in the profile's "dirfloor" file; nothing before the first.
std::optional<uint64_t> accepted_seq(Profile& profile, const IdentityPublic& publisher);

/// The contact's newest valid record on the relay, found under this hour's token
/// or, when none is there, the previous hour's. A record whose seq is below
/// the highest accepted before (a replay of an old one) is skipped like an
/// invalid one; the seq of the record found is remembered. Relay errors are
/// thrown.
net::awaitable<Resolution> resolve_async(Profile& profile, std::string relay_addr, std::string contact);
/// resolve_async with the clock reading `now` (Unix seconds): hours and expiry follow it.
net::awaitable<Resolution> resolve_async_at(Profile& profile, std::string relay_addr, std::string contact, uint64_t now);
/// resolve_async on an event loop of its own.
Resolution resolve(Profile& profile, const std::string& relay_addr, const std::string& contact);
Resolution resolve_at(Profile& profile, const std::string& relay_addr, const std::string& contact, uint64_t now);

/// The text of the first Onion and of the first Direct address, in record order.
std::pair<std::optional<std::string>, std::optional<std::string>> pick_addresses(const directory::AddressRecord& rec);

}  // namespace hyldrex::demo
