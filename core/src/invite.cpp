// Invites and friend requests: record codecs, the three protocol steps and the
// values both parties derive from an invite's rendezvous.
#include <hyldrex/invite.hpp>

#include <algorithm>

#include <hyldrex/directory.hpp>

namespace hyldrex::invite {
namespace {

static_assert(invite_size == 1344);
static_assert(invite_secret_size == 3648);
static_assert(friend_request_size == 1216);
static_assert(prekey_message_size == 1272);
static_assert(transcript_size == 2400);
static_assert(signed_transcript_size == 2429);

Secret<32> random32() {
    Secret<32> s;
    random_fill(s.mut());
    return s;
}

/// prekey_label || id_pub || xpk || ek: what the inviter signs into its invite.
Bytes prekey_signed(const IdentityPublic& id_pub, const X25519Public& xpk, const EkBytes& ek) {
    ByteWriter w{prekey_message_size};
    w.put(as_bytes(prekey_label));
    w.put(id_pub);
    w.put(xpk);
    w.put(ek);
    return std::move(w).finish();
}

/// Inviter id, requester id, inviter xpk, requester xpk, the invite's ek, the
/// request's ct: the same bytes on both sides.
Bytes transcript(const IdentityPublic& id_a, const IdentityPublic& id_b, const X25519Public& xpk_a,
                 const X25519Public& xpk_b, const EkBytes& ek_a, const CtBytes& ct) {
    ByteWriter w{transcript_size};
    w.put(id_a);
    w.put(id_b);
    w.put(xpk_a);
    w.put(xpk_b);
    w.put(ek_a);
    w.put(ct);
    return std::move(w).finish();
}

/// transcript_label || role || transcript: each role signs its own form, so a
/// signature of one side can never stand for the other's.
Bytes signed_transcript(uint8_t role, std::span<const uint8_t> t) {
    ByteWriter w{transcript_label.size() + 1 + t.size()};
    w.put(as_bytes(transcript_label));
    w.put_u8(role);
    w.put(t);
    return std::move(w).finish();
}

/// HMAC-SHA-256 (RFC 2104) keyed with the rendezvous over the label alone.
Secret<32> mac(KeyView rendezvous, std::string_view label) { return hmac_sha256(rendezvous, as_bytes(label)); }

std::array<uint8_t, 32> public_copy(const Secret<32>& s) {
    std::array<uint8_t, 32> out;
    std::copy(s.view().begin(), s.view().end(), out.begin());
    return out;
}

}  // namespace

// --- Records ----------------------------------------------------------------

Bytes Invite::to_bytes() const {
    ByteWriter w{invite_size};
    w.put(id_pub);             // 0..31
    w.put(xpk);                // 32..63
    w.put(ek);                 // 64..1247
    w.put(prekey_sig);         // 1248..1311
    w.put(rendezvous.view());  // 1312..1343
    return std::move(w).finish();
}

std::optional<Invite> Invite::from_bytes(std::span<const uint8_t> in) {
    if (in.size() != invite_size) return std::nullopt;
    ByteReader r{in};
    Invite inv;
    r.copy(inv.id_pub);
    r.copy(inv.xpk);
    r.copy(inv.ek);
    r.copy(inv.prekey_sig);
    inv.rendezvous = Rendezvous{r.take(32).first<32>()};
    return inv;
}

Secret<invite_secret_size> InviteSecret::to_bytes() const {
    Secret<invite_secret_size> out;
    auto dst = out.mut().begin();
    dst = std::copy(xsk_.view().begin(), xsk_.view().end(), dst);            // 0..31
    dst = std::copy(dk_bytes_.view().begin(), dk_bytes_.view().end(), dst);  // 32..2431
    dst = std::copy(ek_.begin(), ek_.end(), dst);                            // 2432..3615
    std::copy(rendezvous_.view().begin(), rendezvous_.view().end(), dst);    // 3616..3647
    return out;
}

std::optional<InviteSecret> InviteSecret::from_bytes(std::span<const uint8_t> in) {
    if (in.size() != invite_secret_size) return std::nullopt;
    ByteReader r{in};
    Secret<32> xsk{r.take(32).first<32>()};
    Secret<pqkem::decapsulation_key_size> dk{r.take(pqkem::decapsulation_key_size).first<pqkem::decapsulation_key_size>()};
    EkBytes ek;
    r.copy(ek);
    Rendezvous rv{r.take(32).first<32>()};
    return InviteSecret{std::move(xsk), std::move(dk), ek, std::move(rv)};
}

Bytes FriendRequest::to_bytes() const {
    ByteWriter w{friend_request_size};
    w.put(id_pub);  // 0..31
    w.put(xpk);     // 32..63
    w.put(ct);      // 64..1151
    w.put(sig);     // 1152..1215
    return std::move(w).finish();
}

std::optional<FriendRequest> FriendRequest::from_bytes(std::span<const uint8_t> in) {
    if (in.size() != friend_request_size) return std::nullopt;
    ByteReader r{in};
    FriendRequest req;
    r.copy(req.id_pub);
    r.copy(req.xpk);
    r.copy(req.ct);
    r.copy(req.sig);
    return req;
}

Bytes Accept::to_bytes() const { return Bytes(sig.begin(), sig.end()); }

std::optional<Accept> Accept::from_bytes(std::span<const uint8_t> in) {
    if (in.size() != accept_size) return std::nullopt;
    ByteReader r{in};
    Accept a;
    r.copy(a.sig);
    return a;
}

// --- The protocol steps -----------------------------------------------------

std::pair<Invite, InviteSecret> create_invite_pair(const Identity& me) {
    Secret<32> xsk = random32();
    const X25519Public xpk = x25519_public(xsk.view());
    auto [dk, ek] = pqkem::generate();
    Rendezvous rendezvous = random32();

    Invite inv;
    inv.id_pub = me.public_key();
    inv.xpk = xpk;
    inv.ek = ek.bytes;
    inv.prekey_sig = me.sign(prekey_signed(inv.id_pub, xpk, ek.bytes));
    inv.rendezvous = rendezvous.clone();
    InviteSecret secret{std::move(xsk), std::move(dk.bytes), ek.bytes, std::move(rendezvous)};
    return {std::move(inv), std::move(secret)};
}

std::optional<RequestOutcome> request_friend(const Invite& invite, const Identity& me) {
    if (!verify(invite.id_pub, prekey_signed(invite.id_pub, invite.xpk, invite.ek), invite.prekey_sig))
        return std::nullopt;
    // FIPS 203 input check of the encapsulation key: coefficients below q.
    const auto ek = pqkem::encapsulation_key_from_bytes(invite.ek);
    if (!ek) return std::nullopt;

    // e: the requester's fresh X25519 key for this request alone.
    const Secret<32> e = random32();
    const X25519Public e_pub = x25519_public(e.view());
    const Secret<32> x_ss = x25519_shared(e.view(), invite.xpk);
    // kem: encapsulate to the invite's key.
    auto [ct, ml_ss] = pqkem::encapsulate(*ek);

    Bytes t = transcript(invite.id_pub, me.public_key(), invite.xpk, e_pub, invite.ek, ct.bytes);
    SessionKey session_key = hybrid_session_key(x_ss.view(), ml_ss.view(), t);
    Secret<32> root = pairwise_root(session_key.view());

    FriendRequest req;
    req.id_pub = me.public_key();
    req.xpk = e_pub;
    req.ct = ct.bytes;
    req.sig = me.sign(signed_transcript(role_requester, t));
    return RequestOutcome{req, std::move(t), std::move(root), std::move(session_key), invite.id_pub};
}

std::optional<AcceptOutcome> accept_friend(const InviteSecret& secret, const Identity& me, const FriendRequest& req) {
    const auto dk = pqkem::decapsulation_key_from_bytes(secret.dk_bytes());
    const auto ct = pqkem::ciphertext_from_bytes(req.ct);
    if (!dk || !ct) return std::nullopt;
    const X25519Public xpk = x25519_public(secret.xsk());

    // The transcript holds no secret, so the requester's signature is checked
    // before any shared secret is computed: a forged request costs one verify.
    const Bytes t = transcript(me.public_key(), req.id_pub, xpk, req.xpk, secret.ek(), req.ct);
    if (!verify(req.id_pub, signed_transcript(role_requester, t), req.sig)) return std::nullopt;

    const Secret<32> x_ss = x25519_shared(secret.xsk(), req.xpk);
    // A ciphertext not made for this key gives an unrelated secret (implicit
    // rejection); it cannot carry a valid signature over this transcript.
    const pqkem::SharedSecret ml_ss = pqkem::decapsulate(*dk, *ct);
    SessionKey session_key = hybrid_session_key(x_ss.view(), ml_ss.view(), t);
    Secret<32> root = pairwise_root(session_key.view());

    Accept accept{me.sign(signed_transcript(role_inviter, t))};
    return AcceptOutcome{accept, std::move(root), std::move(session_key), req.id_pub};
}

bool verify_accept(std::span<const uint8_t> transcript, const IdentityPublic& peer_id, const Accept& accept) {
    if (transcript.size() != transcript_size) return false;
    return verify(peer_id, signed_transcript(role_inviter, transcript), accept.sig);
}

// --- Values derived from the rendezvous --------------------------------------

std::array<uint8_t, 32> request_token(KeyView rendezvous) { return public_copy(mac(rendezvous, request_token_label)); }

std::array<uint8_t, 32> accept_token(KeyView rendezvous) { return public_copy(mac(rendezvous, accept_token_label)); }

Secret<32> seal_key(KeyView rendezvous) { return mac(rendezvous, seal_key_label); }

Bytes seal_blob(KeyView key, std::span<const uint8_t> plaintext) { return seal_with_nonce(key, blob_ad, plaintext); }

std::optional<Bytes> open_blob(KeyView key, std::span<const uint8_t> blob) { return open_with_nonce(key, blob_ad, blob); }

}  // namespace hyldrex::invite
