// Invites and friend requests: two strangers become contacts through a relay,
// starting from one invite passed out of band. An authenticated hybrid key
// agreement (X25519 + ML-KEM-768) with both identities signing the transcript.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/pqkem.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex::invite {

constexpr std::string_view prekey_label = "hyldrex/v1/invite-prekey";
constexpr std::string_view transcript_label = "hyldrex/v1/invite-transcript";
constexpr std::string_view request_token_label = "hyldrex/v1/invite-req-loc";
constexpr std::string_view accept_token_label = "hyldrex/v1/invite-acc-loc";
constexpr std::string_view seal_key_label = "hyldrex/v1/invite-seal";
/// Associated data of every blob an invite's parties leave on a relay.
constexpr std::string_view blob_ad = "hyldrex/invite-blob";

/// Who signs a transcript: the requester in its request, the inviter in its accept.
constexpr uint8_t role_requester = 1;
constexpr uint8_t role_inviter = 2;

using EkBytes = std::array<uint8_t, pqkem::encapsulation_key_size>;
using CtBytes = std::array<uint8_t, pqkem::ciphertext_size>;
using Rendezvous = Secret<32>;

constexpr std::size_t invite_size = 32 + 32 + pqkem::encapsulation_key_size + sig_size + 32;                   // 1344
constexpr std::size_t invite_secret_size = 32 + pqkem::decapsulation_key_size + pqkem::encapsulation_key_size + 32;  // 3648
constexpr std::size_t friend_request_size = 32 + 32 + pqkem::ciphertext_size + sig_size;                      // 1216
constexpr std::size_t accept_size = sig_size;                                                                   // 64
constexpr std::size_t prekey_message_size = prekey_label.size() + 32 + 32 + pqkem::encapsulation_key_size;    // 1272
constexpr std::size_t transcript_size = 4 * 32 + pqkem::encapsulation_key_size + pqkem::ciphertext_size;      // 2400
constexpr std::size_t signed_transcript_size = transcript_label.size() + 1 + transcript_size;                 // 2429
/// A sealed friend request and a sealed accept as left on the relay: nonce, record, tag.
constexpr std::size_t request_blob_size = nonce_size + friend_request_size + tag_size;  // 1244
constexpr std::size_t accept_blob_size = nonce_size + accept_size + tag_size;           // 92

/// Made by the inviter, handed privately to one requester. The rendezvous is
/// not signed: whoever holds the invite can send a request.
struct Invite {
    IdentityPublic id_pub{};
    X25519Public xpk{};
    EkBytes ek{};
    Signature prekey_sig{};
    Rendezvous rendezvous;

    /// id_pub, xpk, ek, prekey_sig, rendezvous: 1344 bytes.
    Bytes to_bytes() const;
    /// Nothing unless `in` is exactly 1344 bytes; keys and signature are not checked here.
    static std::optional<Invite> from_bytes(std::span<const uint8_t> in);
};

/// The inviter's half of an invite, kept in its profile.
class InviteSecret {
public:
    InviteSecret(Secret<32> xsk, Secret<pqkem::decapsulation_key_size> dk_bytes, const EkBytes& ek,
                 Rendezvous rendezvous)
        : xsk_(std::move(xsk)), dk_bytes_(std::move(dk_bytes)), ek_(ek), rendezvous_(std::move(rendezvous)) {}

    std::span<const uint8_t, 32> xsk() const { return xsk_.view(); }
    std::span<const uint8_t, pqkem::decapsulation_key_size> dk_bytes() const { return dk_bytes_.view(); }
    const EkBytes& ek() const { return ek_; }
    KeyView rendezvous() const { return rendezvous_.view(); }

    /// xsk, dk_bytes, ek, rendezvous: 3648 bytes, in a buffer that wipes itself.
    Secret<invite_secret_size> to_bytes() const;
    /// Nothing unless `in` is exactly 3648 bytes; the keys are not checked here.
    static std::optional<InviteSecret> from_bytes(std::span<const uint8_t> in);

private:
    Secret<32> xsk_;
    Secret<pqkem::decapsulation_key_size> dk_bytes_;
    EkBytes ek_;
    Rendezvous rendezvous_;
};

/// From requester to inviter.
struct FriendRequest {
    IdentityPublic id_pub{};
    X25519Public xpk{};
    CtBytes ct{};
    Signature sig{};  // by id_pub over the role-1 signed transcript

    bool operator==(const FriendRequest&) const = default;

    /// id_pub, xpk, ct, sig: 1216 bytes.
    Bytes to_bytes() const;
    /// Nothing unless `in` is exactly 1216 bytes; the signature is not checked here.
    static std::optional<FriendRequest> from_bytes(std::span<const uint8_t> in);
};

/// From inviter to requester: the inviter's signature over the role-2 signed transcript.
struct Accept {
    Signature sig{};

    /// The 64 signature bytes.
    Bytes to_bytes() const;
    /// Nothing unless `in` is exactly 64 bytes.
    static std::optional<Accept> from_bytes(std::span<const uint8_t> in);
};

/// What the requester knows once its request is built.
struct RequestOutcome {
    FriendRequest request;
    Bytes transcript;  // what an Accept is checked against
    Secret<32> root;   // the pair's long-term root
    SessionKey session_key;
    IdentityPublic peer_id{};  // the inviter
};

/// What the inviter knows once it has accepted a request.
struct AcceptOutcome {
    Accept accept;
    Secret<32> root;
    SessionKey session_key;
    IdentityPublic peer_id{};  // the requester
};

/// A new invite of `me` and the secret that answers its requests. Fatal
/// ("OS CSPRNG") only if the random source fails.
std::pair<Invite, InviteSecret> create_invite_pair(const Identity& me);

/// The requester's step. Nothing when the invite's prekey signature does not
/// verify or its encapsulation key is unusable.
std::optional<RequestOutcome> request_friend(const Invite& invite, const Identity& me);

/// The inviter's step for one request. Nothing when the request's signature
/// does not verify over this invite's transcript or its ciphertext (or the
/// secret's decapsulation key) does not parse.
std::optional<AcceptOutcome> accept_friend(const InviteSecret& secret, const Identity& me, const FriendRequest& req);

/// True when `accept` is the inviter `peer_id`'s signature over the role-2
/// signed form of `transcript` (as kept in RequestOutcome).
bool verify_accept(std::span<const uint8_t> transcript, const IdentityPublic& peer_id, const Accept& accept);

/// The relay token under which friend requests for this rendezvous are left.
std::array<uint8_t, 32> request_token(KeyView rendezvous);
/// The relay token under which accepts for this rendezvous are left.
std::array<uint8_t, 32> accept_token(KeyView rendezvous);
/// The key that seals both kinds of blob for this rendezvous.
Secret<32> seal_key(KeyView rendezvous);

/// 12 fresh random nonce bytes, then `plaintext` sealed under `key` with blob_ad.
Bytes seal_blob(KeyView key, std::span<const uint8_t> plaintext);
/// The plaintext of a blob; nothing when it is shorter than a nonce or does not open.
std::optional<Bytes> open_blob(KeyView key, std::span<const uint8_t> blob);

}  // namespace hyldrex::invite
