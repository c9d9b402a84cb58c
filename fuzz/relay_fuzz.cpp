// Fuzz target: the relay's request and blob-list decoders must never crash.
// Every payload of 88 bytes or more is a request and encodes back to itself;
// the blobs decoded from any bytes encode to a list that decodes to them again.
#include <hyldrex/relay.hpp>

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in{data, size};
    if (auto req = hyldrex::parse_request(in)) {
        const hyldrex::Bytes again = hyldrex::encode_request(req->first, req->second);
        if (!std::equal(again.begin(), again.end(), in.begin(), in.end())) std::abort();
    } else if (size >= hyldrex::request_header_size) {
        std::abort();
    }
    const auto blobs = hyldrex::decode_blobs(in);
    if (hyldrex::decode_blobs(hyldrex::encode_blobs(blobs)) != blobs) std::abort();
    return 0;
}
