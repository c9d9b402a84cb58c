// Chat payload encoding and decoding, and display-safe text.
#include "session/payload.hpp"

#include <algorithm>

namespace hyldrex::demo {

Bytes text_payload(std::string_view text) {
    ByteWriter w{1 + text.size()};
    w.put_u8(static_cast<uint8_t>(PayloadKind::Text));
    w.put(as_bytes(text));
    return std::move(w).finish();
}

Bytes file_start_payload(std::string_view name, uint64_t size) {
    ByteWriter w{1 + 4 + name.size() + 8};
    w.put_u8(static_cast<uint8_t>(PayloadKind::FileStart));
    w.put_u32_be(static_cast<uint32_t>(name.size()));
    w.put(as_bytes(name));
    w.put_u64_be(size);
    return std::move(w).finish();
}

Bytes file_chunk_payload(std::span<const uint8_t> chunk) {
    ByteWriter w{1 + chunk.size()};
    w.put_u8(static_cast<uint8_t>(PayloadKind::FileChunk));
    w.put(chunk);
    return std::move(w).finish();
}

Bytes file_end_payload() { return Bytes{static_cast<uint8_t>(PayloadKind::FileEnd)}; }

std::optional<Payload> decode_payload(std::span<const uint8_t> plaintext) {
    if (plaintext.empty()) return std::nullopt;
    const auto body = plaintext.subspan(1);
    switch (static_cast<PayloadKind>(plaintext[0])) {
    case PayloadKind::Text:
        return TextMessage{utf8_lossy(body)};
    case PayloadKind::FileStart: {
        // The name's length, the name and the size; bytes after them are ignored.
        if (body.size() < 4) return std::nullopt;
        ByteReader r{body};
        const uint32_t name_len = r.u32_be();
        if (r.remaining() < uint64_t{name_len} + 8) return std::nullopt;
        FileStart s;
        s.name = utf8_lossy(r.take(name_len));
        s.size = r.u64_be();
        return s;
    }
    case PayloadKind::FileChunk:
        return FileChunk{body};
    case PayloadKind::FileEnd:
        return FileEnd{};
    }
    return std::nullopt;  // kinds above 3
}

namespace {

/// The length of the valid UTF-8 sequence that starts at `in[i]`, or 0 when
/// none does (Unicode table 3-7: no overlongs, surrogates or code points past
/// U+10FFFF). `prefix` receives how many bytes form the longest prefix of a
/// valid sequence (at least 1).
std::size_t utf8_sequence_at(std::span<const uint8_t> in, std::size_t i, std::size_t& prefix) {
    const uint8_t b = in[i];
    prefix = 1;
    if (b < 0x80) return 1;
    // Length of the sequence and the range its second byte must lie in.
    std::size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b == 0xE0) len = 3, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) len = 3;
    else if (b == 0xED) len = 3, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) len = 3;
    else if (b == 0xF0) len = 4, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) len = 4;
    else if (b == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const std::size_t j = i + k;
        const uint8_t lo_k = k == 1 ? lo : 0x80, hi_k = k == 1 ? hi : 0xBF;
        if (j >= in.size() || in[j] < lo_k || in[j] > hi_k) return 0;
        prefix = k + 1;
    }
    return len;
}

}  // namespace

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string utf8_lossy(std::span<const uint8_t> in) {
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        std::size_t prefix = 0;
        const std::size_t len = utf8_sequence_at(in, i, prefix);
        if (len != 0) {
            out.append(reinterpret_cast<const char*>(in.data() + i), len);
            i += len;
        } else {
            // One replacement for the longest prefix of a valid sequence.
            out += replacement;
            i += prefix;
        }
    }
    return out;
}

std::string display_safe(std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto b = as_bytes(text);
    auto escape = [&](std::string_view prefix, unsigned value, int digit_count) {
        out += prefix;
        for (int shift = 4 * (digit_count - 1); shift >= 0; shift -= 4) out += digits[(value >> shift) & 15];
    };
    for (std::size_t i = 0; i < b.size();) {
        std::size_t prefix = 0;
        const std::size_t len = utf8_sequence_at(b, i, prefix);
        if (len == 0) {
            // A byte that begins no character: a terminal left to guess at it
            // might take it (0x9b above all) for a control.
            escape("\\x", b[i], 2);
            ++i;
            continue;
        }
        // The code point: the lead byte's payload bits, then six from each continuation byte.
        unsigned cp = len == 1 ? b[i] : b[i] & (0x7Fu >> len);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3Fu);
        const bool c0_or_del = cp < 0x20 || cp == 0x7F;
        const bool c1 = cp >= 0x80 && cp <= 0x9F;
        // Embeddings and overrides U+202A..U+202E, isolates U+2066..U+2069.
        const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (c0_or_del) escape("\\x", cp, 2);
        else if (c1 || bidi) escape("\\u", cp, 4);
        else out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

std::string received_file_name(std::string_view announced, unsigned n) {
    std::string out = n <= 1 ? std::string{"recv-"} : "recv-" + std::to_string(n) + "-";
    const auto b = as_bytes(announced);
    for (std::size_t i = 0; i < b.size();) {
        const uint8_t c = b[i];
        const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                          c == '.' || c == '_';
        out += keep ? static_cast<char>(c) : '_';
        // A character is one lead byte and its continuation bytes.
        ++i;
        if (c >= 0x80)
            while (i < b.size() && (b[i] & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string sent_file_name(std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && part != ".") last = part;
        pos = end + 1;
    }
    if (last.empty() || last == "..") return "file";
    return utf8_lossy(as_bytes(last));
}

std::string quoted(const std::string& name) { return "'" + display_safe(name) + "'"; }

}  // namespace hyldrex::demo
