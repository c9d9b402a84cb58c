// Fuzz target: the chat payload decoder, lossy UTF-8 decoding and display-safe
// text. Nothing may crash; what decodes re-encodes to the bytes it came from;
// lossy decoding yields valid UTF-8 and keeps valid input as it is; display-safe
// text holds no byte or character that steers a terminal, and changes nothing else.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <variant>

#include "session/payload.hpp"

namespace {

using hyldrex::Bytes;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool is_valid_utf8(std::string_view s) { return utf8_lossy(bytes_of(s)) == s; }

/// Whether `s` (valid UTF-8) has a C0 or C1 control, DEL, or a bidirectional
/// embedding, override or isolate, by the bytes that encode them.
bool has_steering(std::string_view s) {
    const auto b = bytes_of(s);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (b[i] < 0x20 || b[i] == 0x7F) return true;
        if (b[i] == 0xC2 && i + 1 < b.size() && b[i + 1] <= 0x9F) return true;
        if (b[i] == 0xE2 && i + 2 < b.size() &&
            ((b[i + 1] == 0x80 && b[i + 2] >= 0xAA && b[i + 2] <= 0xAE) ||
             (b[i + 1] == 0x81 && b[i + 2] >= 0xA6 && b[i + 2] <= 0xA9)))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in{data, size};
    const std::string_view text{reinterpret_cast<const char*>(data), size};

    // Lossy decoding: always valid, idempotent, and the identity on valid input.
    const std::string lossy = utf8_lossy(in);
    require(utf8_lossy(bytes_of(lossy)) == lossy);
    const bool valid = lossy == text;

    // Display-safe text: valid UTF-8 without steering characters; input that
    // is valid and has none comes back unchanged.
    const std::string shown = display_safe(text);
    require(is_valid_utf8(shown));
    require(!has_steering(shown));
    require((valid && !has_steering(text)) == (shown == text));

    // The payload decoder.
    const auto payload = decode_payload(in);
    if (size == 0 || data[0] > 3) {
        require(!payload);
        return 0;
    }
    const auto body = in.subspan(1);
    switch (data[0]) {
    case 0: {
        require(payload && std::holds_alternative<TextMessage>(*payload));
        const auto& t = std::get<TextMessage>(*payload);
        require(t.text == utf8_lossy(body));
        if (bytes_of(t.text).size() == body.size() && std::equal(body.begin(), body.end(), bytes_of(t.text).begin()))
            require(text_payload(t.text) == Bytes(in.begin(), in.end()));
        break;
    }
    case 1: {
        // Kind, 32-bit name length, the name, 64-bit size; anything after is ignored.
        uint64_t name_len = 0;
        for (std::size_t i = 0; i < 4 && i < body.size(); ++i) name_len = (name_len << 8) | body[i];
        const bool fits = body.size() >= 4 && body.size() - 4 >= name_len + 8;
        require(payload.has_value() == fits);
        if (!fits) break;
        const auto& s = std::get<FileStart>(*payload);
        const auto name = body.subspan(4, name_len);
        require(s.name == utf8_lossy(name));
        if (s.name.size() == name.size() && std::equal(name.begin(), name.end(), bytes_of(s.name).begin())) {
            const Bytes again = file_start_payload(s.name, s.size);
            require(again.size() <= size && std::equal(again.begin(), again.end(), in.begin()));
        }
        break;
    }
    case 2: {
        require(payload && std::holds_alternative<FileChunk>(*payload));
        const auto& c = std::get<FileChunk>(*payload);
        require(c.data.data() == body.data() && c.data.size() == body.size());
        require(file_chunk_payload(c.data) == Bytes(in.begin(), in.end()));
        break;
    }
    case 3:
        require(payload && std::holds_alternative<FileEnd>(*payload));
        break;
    }
    return 0;
}
