// A fuzz input read as a script of operations, front to back.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

/// Reads the input front to back; past its end every read gives zeros.
struct FuzzScript {
    std::span<const uint8_t> in;
    std::size_t pos = 0;
    bool more() const { return pos < in.size(); }
    uint8_t u8() { return pos < in.size() ? in[pos++] : 0; }
    std::span<const uint8_t> take(std::size_t n) {
        n = std::min(n, in.size() - pos);
        const auto s = in.subspan(pos, n);
        pos += n;
        return s;
    }
};
