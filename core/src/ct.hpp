// Constant-time masks, selection and comparison for code that handles secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hyldrex::ct {

/// Returns `v` unchanged, but the optimiser can no longer reason about its value,
/// so mask arithmetic on it is not turned back into a branch.
template <class T>
inline T value_barrier(T v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
    return v;
#else
    volatile T hidden = v;
    return hidden;
#endif
}

/// 0xff if `v` is not zero, else 0x00.
inline uint8_t nonzero_mask(uint32_t v) {
    v = value_barrier(v);
    return static_cast<uint8_t>(0u - ((v | (0u - v)) >> 31));
}

/// 0xff if the two equally long byte strings differ anywhere, else 0x00. Every
/// byte is read whatever the content.
inline uint8_t differ_mask(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    uint32_t acc = 0;
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) acc |= static_cast<uint32_t>(a[i] ^ b[i]);
    return nonzero_mask(acc | static_cast<uint32_t>(a.size() ^ b.size()));
}

/// out = mask ? if_set : if_clear, byte by byte, for mask 0xff or 0x00.
inline void select(std::span<uint8_t> out, std::span<const uint8_t> if_set,
                   std::span<const uint8_t> if_clear, uint8_t mask) {
    mask = value_barrier(mask);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(if_clear[i] ^ (mask & (if_set[i] ^ if_clear[i])));
}

}  // namespace hyldrex::ct
