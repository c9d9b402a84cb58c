// Frames on a byte stream and the byte forms of the handshake messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/identity.hpp>
#include <hyldrex/pqkem.hpp>

namespace hyldrex {

constexpr uint8_t wire_version = 1;
constexpr std::size_t frame_header_size = 6;
constexpr std::size_t max_payload = 65536;

/// Frame types on a direct connection.
enum class FrameType : uint8_t {
    Hello = 1,
    Chat = 4,
    AuthReply = 5,
    Confirm = 6,
};

/// Why a frame header is refused.
enum class FrameError {
    UnsupportedVersion,  // "unsupported wire version"
    TooLarge,            // "frame exceeds size cap"
};

struct FrameHeader {
    uint8_t type;
    uint32_t length;
};

/// Header (version 1, type, big-endian length) followed by the payload; nothing
/// when the payload is over max_payload.
std::optional<Bytes> encode_frame(uint8_t type, std::span<const uint8_t> payload);

/// Checks a six-byte header: the version first, then the length cap.
/// Returns the header, or the reason it is refused.
struct ParsedHeader {
    std::optional<FrameHeader> header;
    std::optional<FrameError> error;
};
ParsedHeader parse_frame_header(std::span<const uint8_t, frame_header_size> bytes);

/// The message text of a frame error.
std::string_view frame_error_text(FrameError e);

struct ResponderHello {
    X25519Public x_pub;
    pqkem::EncapsulationKey ek;
};
struct InitiatorReply {
    X25519Public x_pub;
    pqkem::Ciphertext ct;
};
struct AuthReply {
    InitiatorReply reply;
    IdentityPublic id_pub;
    Signature sig;
};
struct AuthConfirm {
    IdentityPublic id_pub;
    Signature sig;
};

constexpr std::size_t hello_size = 32 + pqkem::encapsulation_key_size;      // 1216
constexpr std::size_t reply_size = 32 + pqkem::ciphertext_size;             // 1120
constexpr std::size_t auth_reply_size = reply_size + id_pub_size + sig_size;  // 1216
constexpr std::size_t auth_confirm_size = id_pub_size + sig_size;             // 96

Bytes encode_hello(const ResponderHello& m);
Bytes encode_reply(const InitiatorReply& m);
Bytes encode_auth_reply(const AuthReply& m);
Bytes encode_auth_confirm(const AuthConfirm& m);

/// Each decoder accepts exactly its message's length and nothing else.
std::optional<ResponderHello> decode_hello(std::span<const uint8_t> in);
std::optional<InitiatorReply> decode_reply(std::span<const uint8_t> in);
std::optional<AuthReply> decode_auth_reply(std::span<const uint8_t> in);
std::optional<AuthConfirm> decode_auth_confirm(std::span<const uint8_t> in);

}  // namespace hyldrex
