// Frame bytes and header checks for the framed streams.
#include "base/frames.hpp"

namespace hyldrex::demo {

Bytes frame_bytes(uint8_t type, std::span<const uint8_t> payload) {
    auto frame = encode_frame(type, payload);
    if (!frame) throw Failure{"frame too large"};
    return std::move(*frame);
}

FrameHeader checked_header(std::span<const uint8_t, frame_header_size> head) {
    const ParsedHeader p = parse_frame_header(head);
    if (p.error) throw Failure{std::string(frame_error_text(*p.error))};
    return *p.header;
}

}  // namespace hyldrex::demo
