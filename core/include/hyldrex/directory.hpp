// The pairwise root, and the address directory built on it: signed address
// records sealed for one contact and found under a token that changes hourly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/secret.hpp>

namespace hyldrex {

/// HMAC-SHA-256 keyed with the session key over "hyldrex/v1/pairwise-root".
Secret<32> pairwise_root(std::span<const uint8_t, 32> session_key);

namespace directory {

constexpr std::string_view record_sig_label = "hyldrex/v1/dir-record";
constexpr std::string_view record_ad = "hyldrex/dir-record";
constexpr std::string_view key_label = "hyldrex/v1/dir-key";
constexpr std::string_view nonce_label = "hyldrex/v1/dir-nonce";
constexpr std::string_view token_label = "hyldrex/v1/dir-loc";

constexpr uint8_t record_version = 1;
constexpr std::size_t max_addresses = 8;
constexpr std::size_t max_address_text = 256;
/// Version, identity, seq, expires_at and the address count.
constexpr std::size_t header_size = 1 + id_pub_size + 8 + 8 + 1;
/// Kind byte and 16-bit length before each address text.
constexpr std::size_t entry_head_size = 3;
constexpr std::size_t max_body_size = header_size + max_addresses * (entry_head_size + max_address_text);
/// Shorter blobs are refused before any attempt to open them.
constexpr std::size_t min_blob_size = nonce_size + sig_size;

using Token = std::array<uint8_t, 32>;

enum class AddressKind : uint8_t { Onion = 1, Direct = 2 };

/// One reachable endpoint: a Tor onion address, or a host and port for direct TCP.
struct Address {
    AddressKind kind = AddressKind::Direct;
    std::string text;  // UTF-8, at most 256 bytes on the wire

    static Address onion(std::string text) { return {AddressKind::Onion, std::move(text)}; }
    static Address direct(std::string text) { return {AddressKind::Direct, std::move(text)}; }
    bool operator==(const Address&) const = default;
};

struct AddressRecord {
    IdentityPublic identity{};  // the publisher's identity public key
    uint64_t seq = 0;           // newer records carry larger values
    uint64_t expires_at = 0;    // Unix seconds from which the record is no longer valid
    std::vector<Address> addresses;

    /// True when `now` is at or after expires_at.
    bool is_expired(uint64_t now) const { return now >= expires_at; }
    bool operator==(const AddressRecord&) const = default;
};

/// The record body; nothing when it has more than 8 addresses, or an address
/// text longer than 256 bytes or not valid UTF-8 (which no reader would accept).
std::optional<Bytes> serialize(const AddressRecord& record);

/// The record a body describes; nothing unless the body is exactly one
/// well-formed record of version 1.
std::optional<AddressRecord> parse(std::span<const uint8_t> body);

/// HMAC-SHA-256 keyed with `root` over ctx || publisher_id || tail.
Secret<32> mac(std::span<const uint8_t, 32> root, std::string_view ctx, std::span<const uint8_t, 32> publisher_id,
               std::span<const uint8_t> tail);

/// The record key of a pair: mac(root, "hyldrex/v1/dir-key", publisher_id, nothing).
Secret<32> dir_key(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id);
/// The first 12 bytes of HMAC(record key, "hyldrex/v1/dir-nonce" || epoch || seq).
Nonce dir_nonce(KeyView dkey, uint64_t epoch, uint64_t seq);
/// The relay token of one hour: mac(root, "hyldrex/v1/dir-loc", publisher_id, epoch).
Token dir_token(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id, uint64_t epoch);

struct Published {
    Token token{};
    Bytes blob;  // nonce || sealed(body || signature)
};

/// The token and blob that publish the record (signer's key, seq, expires_at,
/// addresses) to the reader sharing `root` during hour `epoch`; nothing when
/// the record cannot be serialised. The same inputs give the same bytes.
std::optional<Published> publish(std::span<const uint8_t, 32> root, const Identity& signer, uint64_t seq,
                                 uint64_t expires_at, std::span<const Address> addresses, uint64_t epoch);

/// The record in `blob` published by `publisher_id` under `root`; nothing when
/// it does not open, verify or parse, or names another identity. Expiry is
/// left to the caller.
std::optional<AddressRecord> read(std::span<const uint8_t, 32> root, std::span<const uint8_t, 32> publisher_id,
                                  std::span<const uint8_t> blob);

}  // namespace directory
}  // namespace hyldrex
