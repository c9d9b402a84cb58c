// What became of the friend requests of this profile: those it answered as an
// inviter (so that each is answered once, and an invite is used up by its
// first accepted request) and those it sent as a requester (until it sees the
// inviter's accept). Sealed at rest in a profile file of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>

namespace hyldrex::demo {

class Profile;

/// Associated data of the sealed ledger file.
constexpr std::string_view invite_ledger_at_rest_label = "hyldrex/invite-ledger-at-rest/v1";

using Digest = std::array<uint8_t, 32>;

/// How a received friend request was answered.
enum class Answer : uint8_t {
    Accepted = 1,  // the requester became a contact
    Refused = 2,   // its invite was already used up
};

struct AnsweredRequest {
    Digest invite{};   // SHA-256 of the invite's request token: names the invite, reveals nothing of it
    Digest request{};  // SHA-256 of the friend request's bytes
    Answer answer = Answer::Accepted;
    bool operator==(const AnsweredRequest&) const = default;
};

/// A friend request this profile sent, kept until the inviter's accept is seen.
struct SentRequest {
    std::string name;      // what the requester calls the inviter
    Digest rendezvous{};   // of the invite: locates and opens its accept
    Bytes transcript;      // what the accept is checked against
    IdentityPublic inviter{};
    bool operator==(const SentRequest&) const = default;
};

struct InviteLedger {
    std::vector<AnsweredRequest> answered;
    std::vector<SentRequest> sent;

    /// The answer already given to `request`, if any.
    std::optional<Answer> answer_to(const Digest& request) const;
    /// Whether a request under `invite` was accepted.
    bool used_up(const Digest& invite) const;
    bool operator==(const InviteLedger&) const = default;
};

/// The ledger's plaintext: version 1, the answered requests (count, then
/// invite, request, answer each) and the sent ones (count, then name length
/// and name, rendezvous, transcript length and transcript, inviter each).
Bytes invite_ledger_bytes(const InviteLedger& ledger);
/// Nothing unless `plain` is exactly such a plaintext.
std::optional<InviteLedger> parse_invite_ledger(std::span<const uint8_t> plain);

/// The profile's ledger; empty when there is none. A file that does not open
/// is set aside with a warning and gives an empty ledger.
InviteLedger load_invite_ledger(Profile& profile);

/// Reads, changes and rewrites the ledger under the profile lock; `change`
/// returns whether it changed anything (only then is it written). Returns
/// what `change` returned.
bool update_invite_ledger(Profile& profile, const std::function<bool(InviteLedger&)>& change);

}  // namespace hyldrex::demo
