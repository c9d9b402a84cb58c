// The pairwise root, and address records: their body codec, signature,
// sealing, and the key, nonce and token derived from the pair's root.
#include <hyldrex/directory.hpp>

#include <algorithm>

namespace hyldrex {
namespace {

constexpr std::string_view pairwise_root_label = "hyldrex/v1/pairwise-root";

std::array<uint8_t, 8> u64_bytes(uint64_t v) {
    std::array<uint8_t, 8> out;
    for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(v);
    return out;
}

}  // namespace

Secret<32> pairwise_root(std::span<const uint8_t, 32> session_key) {
    // HMAC-SHA-256 (RFC 2104) keyed with the session key over the label alone.
    return hmac_sha256(session_key, as_bytes(pairwise_root_label));
}

namespace directory {
namespace {

static_assert(header_size == 50);
static_assert(max_body_size == 2122);

bool valid_kind(uint8_t k) {
    return k == static_cast<uint8_t>(AddressKind::Onion) || k == static_cast<uint8_t>(AddressKind::Direct);
}

/// The signed message: the label followed by the body.
Bytes signed_message(std::span<const uint8_t> body) { return concat({as_bytes(record_sig_label), body}); }

}  // namespace

std::optional<Bytes> serialize(const AddressRecord& record) {
    if (record.addresses.size() > max_addresses) return std::nullopt;
    std::size_t size = header_size;
    for (const Address& a : record.addresses) {
        if (a.text.size() > max_address_text || !is_utf8(as_bytes(a.text))) return std::nullopt;
        size += entry_head_size + a.text.size();
    }
    ByteWriter w{size};
    w.put_u8(record_version);                                         // 0
    w.put(record.identity);                                           // 1..32
    w.put_u64_be(record.seq);                                         // 33..40
    w.put_u64_be(record.expires_at);                                  // 41..48
    w.put_u8(static_cast<uint8_t>(record.addresses.size()));          // 49
    for (const Address& a : record.addresses) {                       // 50..
        w.put_u8(static_cast<uint8_t>(a.kind));
        w.put_u16_be(static_cast<uint16_t>(a.text.size()));
        w.put(as_bytes(a.text));
    }
    return std::move(w).finish();
}

std::optional<AddressRecord> parse(std::span<const uint8_t> body) {
    if (body.size() < header_size || body[0] != record_version) return std::nullopt;
    ByteReader r{body};
    r.u8();
    AddressRecord rec;
    r.copy(rec.identity);
    rec.seq = r.u64_be();
    rec.expires_at = r.u64_be();
    const uint8_t n = r.u8();
    if (n > max_addresses) return std::nullopt;
    rec.addresses.reserve(n);
    for (uint8_t i = 0; i < n; ++i) {
        if (r.remaining() < entry_head_size) return std::nullopt;
        const uint8_t kind = r.u8();
        const uint16_t len = r.u16_be();
        if (len > max_address_text || r.remaining() < len) return std::nullopt;
        const auto text = r.take(len);
        if (!is_utf8(text) || !valid_kind(kind)) return std::nullopt;
        rec.addresses.push_back({static_cast<AddressKind>(kind), std::string(text.begin(), text.end())});
    }
    if (!r.done()) return std::nullopt;
    return rec;
}

Secret<32> mac(std::span<const uint8_t, 32> root, std::string_view ctx, std::span<const uint8_t, 32> publisher_id,
               std::span<const uint8_t> tail) {
    return hmac_sha256(root, concat({as_bytes(ctx), publisher_id, tail}));
}

Secret<32> dir_key(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id) {
    return mac(root, key_label, publisher_id, {});
}

Nonce dir_nonce(KeyView dkey, uint64_t epoch, uint64_t seq) {
    const Secret<32> full = hmac_sha256(dkey, concat({as_bytes(nonce_label), u64_bytes(epoch), u64_bytes(seq)}));
    Nonce nonce;
    std::copy_n(full.data(), nonce_size, nonce.begin());
    return nonce;
}

Token dir_token(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id, uint64_t epoch) {
    const Secret<32> t = mac(root, token_label, publisher_id, u64_bytes(epoch));
    Token out;
    std::copy_n(t.data(), out.size(), out.begin());
    return out;
}

std::optional<Published> publish(std::span<const uint8_t, 32> root, const Identity& signer, uint64_t seq,
                                 uint64_t expires_at, std::span<const Address> addresses, uint64_t epoch) {
    AddressRecord record;
    record.identity = signer.public_key();
    record.seq = seq;
    record.expires_at = expires_at;
    record.addresses.assign(addresses.begin(), addresses.end());
    const auto body = serialize(record);
    if (!body) return std::nullopt;
    // Ed25519 is deterministic, and so are the nonce and the sealing: one
    // record in one hour always gives the same blob.
    const Signature sig = signer.sign(signed_message(*body));
    const Secret<32> dkey = dir_key(root, record.identity);
    const Nonce nonce = dir_nonce(dkey.view(), epoch, seq);
    const Bytes sealed = seal(dkey.view(), nonce, as_bytes(record_ad), concat({*body, sig}));
    return Published{dir_token(root, record.identity, epoch), concat({nonce, sealed})};
}

std::optional<AddressRecord> read(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id,
                                  std::span<const uint8_t> blob) {
    if (blob.size() < min_blob_size) return std::nullopt;
    // The nonce is taken as found: a reader does not know the publisher's seq.
    Nonce nonce;
    std::copy_n(blob.begin(), nonce_size, nonce.begin());
    const Secret<32> dkey = dir_key(root, publisher_id);
    const auto plain = open(dkey.view(), nonce, as_bytes(record_ad), blob.subspan(nonce_size));
    if (!plain || plain->size() < sig_size) return std::nullopt;
    const auto all = std::span<const uint8_t>{*plain};
    const auto body = all.first(all.size() - sig_size);
    const auto sig = all.last<sig_size>();
    if (!verify(publisher_id, signed_message(body), sig)) return std::nullopt;
    auto record = parse(body);
    if (!record || !std::equal(record->identity.begin(), record->identity.end(), publisher_id.begin()))
        return std::nullopt;
    return record;
}

}  // namespace directory
}  // namespace hyldrex
