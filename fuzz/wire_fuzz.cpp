// Fuzz target: frame headers and the four handshake decoders must never crash,
// refuse every length but their own (and a hello whose encapsulation key holds
// a value of q or more), and re-encode what they accept unchanged.
#include <hyldrex/wire.hpp>

#include <cstdlib>

namespace {

template <class Decode, class Encode>
void round_trip(std::span<const uint8_t> in, bool decodes, Decode decode, Encode encode) {
    auto m = decode(in);
    if (m.has_value() != decodes) std::abort();
    if (m && encode(*m) != hyldrex::Bytes(in.begin(), in.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hyldrex;
    std::span<const uint8_t> in{data, size};
    if (size >= frame_header_size) {
        auto parsed = parse_frame_header(in.first<frame_header_size>());
        if (parsed.header.has_value() == parsed.error.has_value()) std::abort();
        if (parsed.header && (data[0] != wire_version || parsed.header->length > max_payload)) std::abort();
    }
    // The hello ends with the encapsulation key, which must pass its modulus check.
    const bool hello_ok =
        size == hello_size && pqkem::encapsulation_key_from_bytes(in.last(pqkem::encapsulation_key_size));
    round_trip(in, hello_ok, decode_hello, encode_hello);
    round_trip(in, size == reply_size, decode_reply, encode_reply);
    round_trip(in, size == auth_reply_size, decode_auth_reply, encode_auth_reply);
    round_trip(in, size == auth_confirm_size, decode_auth_confirm, encode_auth_confirm);
    return 0;
}
