// The Double Ratchet that protects every chat message.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>

namespace hyldrex {

constexpr std::size_t header_size = 40;
constexpr uint32_t max_skip = 256;
/// Skipped message keys kept in all, over every chain; past that the keys
/// stored first are dropped, and their messages no longer open.
constexpr std::size_t max_skipped_keys = 2000;

struct DhKeyPair {
    Secret<32> secret;
    X25519Public public_key;

    static DhKeyPair generate();
    static DhKeyPair from_secret(Secret<32> secret);
};

struct Header {
    X25519Public dh{};
    uint32_t pn = 0;
    uint32_t n = 0;

    /// dh || pn || n, big-endian: always 40 bytes.
    std::array<uint8_t, header_size> to_bytes() const;
    static Header from_bytes(std::span<const uint8_t, header_size> bytes);
};

struct RatchetMessage {
    Header header;
    Bytes ciphertext;  // sealed payload followed by its tag
};

/// Header bytes followed by the ciphertext.
Bytes encode_ratchet(const RatchetMessage& m);
/// Nothing for fewer than 40 bytes; the ciphertext is everything after the header.
std::optional<RatchetMessage> decode_ratchet(std::span<const uint8_t> bytes);

class Ratchet {
public:
    /// A ratchet that can send at once, its first step taken against `peer`.
    static Ratchet init_initiator(std::span<const uint8_t, 32> session_key, const X25519Public& peer);
    /// A ratchet that can send only after its first message arrived.
    static Ratchet init_responder(std::span<const uint8_t, 32> session_key, Secret<32> own_secret);

    bool can_send() const;

    /// The next message of the sending chain; nothing when there is no sending
    /// chain yet or the chain counter is exhausted. The state is unchanged then.
    std::optional<RatchetMessage> encrypt(std::span<const uint8_t> plaintext, std::span<const uint8_t> ad);

    /// The plaintext, or nothing. All-or-nothing: unless the message opens, the
    /// state is exactly what it was before the call.
    std::optional<Bytes> decrypt(const RatchetMessage& message, std::span<const uint8_t> ad);

    /// Number of stored skipped message keys (for tests and diagnostics).
    std::size_t skipped_count() const;

private:
    friend struct RatchetInternals;  // the library's own access to the state
    Ratchet() = default;
    // Implementation state; see ratchet.cpp.
    struct State;
    struct StateDeleter {
        void operator()(State* s) const;
    };
    std::unique_ptr<State, StateDeleter> st_;
};

}  // namespace hyldrex
