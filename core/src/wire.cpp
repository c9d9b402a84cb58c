// Frame headers and the fixed byte layouts of the handshake messages.
#include <hyldrex/wire.hpp>

namespace hyldrex {

static_assert(hello_size == 1216);
static_assert(reply_size == 1120);
static_assert(auth_reply_size == 1216);
static_assert(auth_confirm_size == 96);

std::optional<Bytes> encode_frame(uint8_t type, std::span<const uint8_t> payload) {
    if (payload.size() > max_payload) return std::nullopt;
    ByteWriter w{frame_header_size + payload.size()};
    w.put_u8(wire_version);
    w.put_u8(type);
    w.put_u32_be(static_cast<uint32_t>(payload.size()));
    w.put(payload);
    return std::move(w).finish();
}

ParsedHeader parse_frame_header(std::span<const uint8_t, frame_header_size> bytes) {
    ByteReader r{bytes};
    const uint8_t version = r.u8();
    const uint8_t type = r.u8();
    const uint32_t length = r.u32_be();
    // The version is judged first: a header from another protocol version says
    // nothing trustworthy about its length.
    if (version != wire_version) return {std::nullopt, FrameError::UnsupportedVersion};
    if (length > max_payload) return {std::nullopt, FrameError::TooLarge};
    return {FrameHeader{type, length}, std::nullopt};
}

std::string_view frame_error_text(FrameError e) {
    switch (e) {
        case FrameError::UnsupportedVersion: return "unsupported wire version";
        case FrameError::TooLarge: return "frame exceeds size cap";
    }
    return "unknown frame error";
}

Bytes encode_hello(const ResponderHello& m) {
    ByteWriter w{hello_size};
    w.put(m.x_pub);                                            // 0..31
    w.put(pqkem::encapsulation_key_to_bytes(m.ek));            // 32..1215
    return std::move(w).finish();
}

Bytes encode_reply(const InitiatorReply& m) {
    ByteWriter w{reply_size};
    w.put(m.x_pub);                                            // 0..31
    w.put(pqkem::ciphertext_to_bytes(m.ct));                   // 32..1119
    return std::move(w).finish();
}

Bytes encode_auth_reply(const AuthReply& m) {
    ByteWriter w{auth_reply_size};
    w.put(m.reply.x_pub);                                      // 0..31
    w.put(pqkem::ciphertext_to_bytes(m.reply.ct));             // 32..1119
    w.put(m.id_pub);                                           // 1120..1151
    w.put(m.sig);                                              // 1152..1215
    return std::move(w).finish();
}

Bytes encode_auth_confirm(const AuthConfirm& m) {
    ByteWriter w{auth_confirm_size};
    w.put(m.id_pub);                                           // 0..31
    w.put(m.sig);                                              // 32..95
    return std::move(w).finish();
}

std::optional<ResponderHello> decode_hello(std::span<const uint8_t> in) {
    if (in.size() != hello_size) return std::nullopt;
    ByteReader r{in};
    X25519Public x_pub{};
    r.copy(x_pub);
    auto ek = pqkem::encapsulation_key_from_bytes(r.take(pqkem::encapsulation_key_size));
    if (!ek || !r.done()) return std::nullopt;
    return ResponderHello{x_pub, *ek};
}

std::optional<InitiatorReply> decode_reply(std::span<const uint8_t> in) {
    if (in.size() != reply_size) return std::nullopt;
    ByteReader r{in};
    X25519Public x_pub{};
    r.copy(x_pub);
    auto ct = pqkem::ciphertext_from_bytes(r.take(pqkem::ciphertext_size));
    if (!ct || !r.done()) return std::nullopt;
    return InitiatorReply{x_pub, *ct};
}

std::optional<AuthReply> decode_auth_reply(std::span<const uint8_t> in) {
    if (in.size() != auth_reply_size) return std::nullopt;
    ByteReader r{in};
    auto reply = decode_reply(r.take(reply_size));
    if (!reply) return std::nullopt;
    AuthReply m{*reply, {}, {}};
    r.copy(m.id_pub);
    r.copy(m.sig);
    if (!r.done()) return std::nullopt;
    return m;
}

std::optional<AuthConfirm> decode_auth_confirm(std::span<const uint8_t> in) {
    if (in.size() != auth_confirm_size) return std::nullopt;
    ByteReader r{in};
    AuthConfirm m{};
    r.copy(m.id_pub);
    r.copy(m.sig);
    if (!r.done()) return std::nullopt;
    return m;
}

}  // namespace hyldrex
