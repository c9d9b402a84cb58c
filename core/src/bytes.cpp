// Byte reader/writer and UTF-8 validation.
#include <hyldrex/bytes.hpp>

#include <algorithm>

namespace hyldrex {

Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    Bytes out;
    out.reserve(total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool ByteReader::need(std::size_t n) {
    if (failed_ || in_.size() - pos_ < n) {
        failed_ = true;
        return false;
    }
    return true;
}

uint8_t ByteReader::u8() {
    if (!need(1)) return 0;
    return in_[pos_++];
}

uint16_t ByteReader::u16_be() {
    if (!need(2)) return 0;
    uint16_t v = static_cast<uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
}

uint32_t ByteReader::u32_be() {
    if (!need(4)) return 0;
    uint32_t v = load_u32_be(in_.data() + pos_);
    pos_ += 4;
    return v;
}

uint64_t ByteReader::u64_be() {
    if (!need(8)) return 0;
    uint64_t v = (uint64_t{load_u32_be(in_.data() + pos_)} << 32) | load_u32_be(in_.data() + pos_ + 4);
    pos_ += 8;
    return v;
}

std::span<const uint8_t> ByteReader::take(std::size_t n) {
    if (!need(n)) return {};
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
}

std::span<const uint8_t> ByteReader::rest() {
    if (failed_) return {};
    auto s = in_.subspan(pos_);
    pos_ = in_.size();
    return s;
}

void ByteWriter::put_u16_be(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::put_u32_be(uint32_t v) {
    uint8_t b[4];
    store_u32_be(b, v);
    out_.insert(out_.end(), b, b + 4);
}

void ByteWriter::put_u64_be(uint64_t v) {
    put_u32_be(static_cast<uint32_t>(v >> 32));
    put_u32_be(static_cast<uint32_t>(v));
}

bool is_utf8(std::span<const uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace hyldrex
