// The address directory commands: `dir-publish` deposits one sealed record per
// contact with a root, `dir-lookup` shows a contact's newest record, `dial`
// resolves a contact and connects to its direct address.
#include "clients/dir_client.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <vector>

#include <hyldrex/contacts.hpp>
#include <hyldrex/crypto.hpp>

#include "base/failure.hpp"
#include "session/payload.hpp"
#include "profile/profile.hpp"
#include "clients/relay_client.hpp"

namespace hyldrex::demo {
namespace {

constexpr std::string_view dirseq_at_rest_label = "hyldrex/dirseq-at-rest/v1";
constexpr uint64_t seconds_per_hour = 3600;

constexpr std::string_view dirfloor_at_rest_label = "hyldrex/dirfloor-at-rest/v1";
constexpr std::size_t dirfloor_entry_size = id_pub_size + 8;

std::string dirfloor_path(Profile& profile) { return profile.data_file("dirfloor"); }

/// Per publisher, the highest seq a lookup accepted. A file that does not
/// open is set aside (with a warning) and counts as empty.
std::vector<std::pair<IdentityPublic, uint64_t>> load_accepted(Profile& profile) {
    std::vector<std::pair<IdentityPublic, uint64_t>> all;
    const std::string path = dirfloor_path(profile);
    const auto file = read_profile_file(path);
    if (!file) return all;
    auto plain = open_at_rest(profile.storage_key(), dirfloor_at_rest_label, *file);
    if (!plain || plain->size() % dirfloor_entry_size != 0) {
        set_aside(path, "directory record floor file");
        return all;
    }
    ByteReader r{*plain};
    while (!r.done()) {
        IdentityPublic key;
        r.copy(key);
        all.emplace_back(key, r.u64_be());
    }
    return all;
}

/// Raises the publisher's accepted seq to `seq` (never lowers it).
void accept_seq(Profile& profile, const IdentityPublic& publisher, uint64_t seq) {
    ProfileLock lock{profile};
    auto all = load_accepted(profile);
    bool known = false;
    for (auto& [key, highest] : all) {
        if (key != publisher) continue;
        known = true;
        highest = std::max(highest, seq);
    }
    if (!known) all.emplace_back(publisher, seq);
    ByteWriter w{all.size() * dirfloor_entry_size};
    for (const auto& [key, highest] : all) {
        w.put(key);
        w.put_u64_be(highest);
    }
    write_profile_file(dirfloor_path(profile), seal_at_rest(profile.storage_key(), dirfloor_at_rest_label, std::move(w).finish()));
}

}  // namespace

uint64_t claim_seq(Profile& profile, uint64_t now) {
    ProfileLock lock{profile};
    const std::string path = profile.data_file("dirseq");
    std::optional<uint64_t> last;
    if (auto file = read_profile_file(path)) {
        auto plain = open_at_rest(profile.storage_key(), dirseq_at_rest_label, *file);
        if (plain && plain->size() == 8) {
            ByteReader r{*plain};
            last = r.u64_be();
        } else {
            set_aside(path, "directory sequence file");
        }
    }
    uint64_t seq = now;
    if (last && *last >= now && *last < std::numeric_limits<uint64_t>::max()) seq = *last + 1;
    ByteWriter w{8};
    w.put_u64_be(seq);
    write_profile_file(path, seal_at_rest(profile.storage_key(), dirseq_at_rest_label, std::move(w).finish()));
    return seq;
}

Published dir_publish(Profile& profile, const std::string& relay_addr, const std::string& onion, const std::optional<std::string>& direct,
                      const RelayAccess& access, const std::function<void(const std::string&)>& published_to) {
    return dir_publish_at(profile, relay_addr, onion, direct, now_secs(), access, published_to);
}

Published dir_publish_at(Profile& profile, const std::string& relay_addr, const std::string& onion,
                         const std::optional<std::string>& direct, uint64_t now, const RelayAccess& access,
                         const std::function<void(const std::string&)>& published_to) {
    Published done;
    run_blocking([&]() -> net::awaitable<void> {
        done = co_await dir_publish_async(profile, relay_addr, onion, direct, now, access, published_to);
    });
    return done;
}

net::awaitable<Published> dir_publish_async(Profile& profile, std::string relay_addr, std::string onion,
                                            std::optional<std::string> direct, uint64_t now, const RelayAccess& access,
                                            std::function<void(const std::string&)> published_to) {
    // A record carries UTF-8 text only; say so rather than call it oversized.
    if (!is_utf8(as_bytes(onion)) || (direct && !is_utf8(as_bytes(*direct))))
        throw Failure{"an address must be valid UTF-8 text"};
    if (onion.empty() && (!direct || direct->empty()))
        throw Failure{"nothing to publish: give an onion address, a direct address, or both"};
    const Identity me = load_or_create_identity(profile);
    const Contacts book = load_contacts(profile);

    // An empty onion text means none: a record with the direct address alone.
    std::vector<directory::Address> addresses;
    if (!onion.empty()) addresses.push_back(directory::Address::onion(onion));
    if (direct) addresses.push_back(directory::Address::direct(*direct));
    const uint64_t epoch = now / seconds_per_hour;
    const uint64_t expires_at = now + record_lifetime;

    // Only a publication that reaches someone takes a seq.
    std::optional<uint64_t> seq;
    Published done;
    for (const ContactView& c : book.entries()) {
        const std::string name{c.name};
        std::optional<PairwiseRoot> root = book.root(name);
        if (!root) {
            ++done.skipped;
            continue;
        }
        if (!seq) seq = claim_seq(profile, now);
        const auto p = directory::publish(*root, me, *seq, expires_at, addresses, epoch);
        wipe(*root);
        if (!p) throw Failure{"record exceeds size bounds"};
        co_await relay_deposit(relay_addr, access.key, access.difficulty, p->token, p->blob);
        ++done.published;
        if (published_to) published_to(name);
    }
    co_return done;
}

std::optional<uint64_t> accepted_seq(Profile& profile, const IdentityPublic& publisher) {
    const auto all = load_accepted(profile);
    for (const auto& [key, seq] : all)
        if (key == publisher) return seq;
    return std::nullopt;
}

net::awaitable<Resolution> resolve_async(Profile& profile, std::string relay_addr, std::string contact) {
    co_return co_await resolve_async_at(profile, std::move(relay_addr), std::move(contact), now_secs());
}

net::awaitable<Resolution> resolve_async_at(Profile& profile, std::string relay_addr, std::string contact, uint64_t now) {
    const Contacts book = load_contacts(profile);
    const std::optional<IdentityPublic> identity = book.get(contact);
    if (!identity) co_return UnknownContact{};
    std::optional<PairwiseRoot> stored_root = book.root(contact);
    if (!stored_root) co_return NoRoot{};
    const Secret<32> root{*stored_root};
    wipe(*stored_root);
    const AccessKey access = access_key_from_env();
    const uint8_t difficulty = difficulty_from_env();
    // A record older than one already accepted is someone's replay: it counts as nothing.
    const std::optional<uint64_t> floor = accepted_seq(profile, *identity);

    // This hour first; the previous hour only when this one yields nothing, so
    // a record stays findable for the rest of its hour and the whole next one.
    const uint64_t hour = now / seconds_per_hour;
    for (uint64_t back = 0; back < 2 && back <= hour; ++back) {
        const directory::Token token = directory::dir_token(root.view(), *identity, hour - back);
        const std::vector<Bytes> blobs = co_await relay_peek(relay_addr, access, difficulty, token);
        std::optional<directory::AddressRecord> chosen;
        for (const Bytes& blob : blobs) {
            auto rec = directory::read(root.view(), *identity, blob);
            if (!rec || rec->is_expired(now) || (floor && rec->seq < *floor)) continue;
            // On equal seq the blob deposited first stays chosen.
            if (!chosen || rec->seq > chosen->seq) chosen = std::move(rec);
        }
        if (chosen) {
            if (!floor || chosen->seq > *floor) accept_seq(profile, *identity, chosen->seq);
            co_return Found{*identity, std::move(*chosen)};
        }
    }
    co_return NotFound{};
}

Resolution resolve(Profile& profile, const std::string& relay_addr, const std::string& contact) {
    return resolve_at(profile, relay_addr, contact, now_secs());
}

Resolution resolve_at(Profile& profile, const std::string& relay_addr, const std::string& contact, uint64_t now) {
    std::optional<Resolution> result;
    run_blocking([&]() -> net::awaitable<void> { result = co_await resolve_async_at(profile, relay_addr, contact, now); });
    return std::move(*result);
}

std::pair<std::optional<std::string>, std::optional<std::string>> pick_addresses(const directory::AddressRecord& rec) {
    std::optional<std::string> onion, direct;
    for (const directory::Address& a : rec.addresses) {
        if (a.kind == directory::AddressKind::Onion && !onion) onion = a.text;
        if (a.kind == directory::AddressKind::Direct && !direct) direct = a.text;
    }
    return {std::move(onion), std::move(direct)};
}

}  // namespace hyldrex::demo
