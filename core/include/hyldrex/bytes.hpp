// Byte strings and the one reader/writer every codec uses (big-endian, exact lengths).
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hyldrex {

using Bytes = std::vector<uint8_t>;

/// The bytes of an ASCII label or UTF-8 text, without terminator.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

/// Concatenation of any number of byte views.
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts);

/// Reads fields from a byte view front to back. A read past the end sets a
/// sticky failure and yields zeros, so decoders check once at the end.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

    uint8_t u8();
    uint16_t u16_be();
    uint32_t u32_be();
    uint64_t u64_be();
    /// The next n bytes (empty and failed if fewer remain).
    std::span<const uint8_t> take(std::size_t n);
    template <std::size_t N>
    void copy(std::array<uint8_t, N>& out) {
        auto s = take(N);
        if (s.size() == N) std::copy(s.begin(), s.end(), out.begin());
        else out.fill(0);
    }
    /// Everything not read yet.
    std::span<const uint8_t> rest();

    std::size_t remaining() const { return failed_ ? 0 : in_.size() - pos_; }
    bool failed() const { return failed_; }
    /// No failure and nothing left over.
    bool done() const { return !failed_ && pos_ == in_.size(); }

private:
    bool need(std::size_t n);
    std::span<const uint8_t> in_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

/// Appends fields to a growing byte string. With an expected size, finish()
/// asserts that exactly that many bytes were written.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t expected) : expected_(expected) { out_.reserve(expected); }

    void put_u8(uint8_t v) { out_.push_back(v); }
    void put_u16_be(uint16_t v);
    void put_u32_be(uint32_t v);
    void put_u64_be(uint64_t v);
    void put(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    std::size_t size() const { return out_.size(); }
    Bytes finish() && {
        assert(expected_ == npos || out_.size() == expected_);
        return std::move(out_);
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    Bytes out_;
    std::size_t expected_ = npos;
};

/// Big-endian helpers for fixed slots.
inline void store_u32_be(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint32_t load_u32_be(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points past U+10FFFF).
bool is_utf8(std::span<const uint8_t> bytes);

}  // namespace hyldrex
