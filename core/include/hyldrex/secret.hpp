// Fixed-size secret bytes that wipe themselves, and the fatal stop for impossible states.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace hyldrex {

/// Prints `what` to standard error and aborts. For failures that valid inputs
/// cannot cause and for a failing OS random source.
[[noreturn]] void fatal(std::string_view what);

/// Overwrites `bytes` with zeros in a way the compiler cannot elide.
void wipe(std::span<uint8_t> bytes);

/// N secret bytes. Move-only; wiped on destruction and when moved from.
template <std::size_t N>
class Secret {
public:
    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const uint8_t, N> from) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
    }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_);
        }
        return *this;
    }
    ~Secret() { wipe(bytes_); }

    /// An explicit copy, for the rare place that must keep two.
    Secret clone() const { return Secret{view()}; }

    uint8_t* data() { return bytes_.data(); }
    const uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<const uint8_t, N> view() const { return std::span<const uint8_t, N>{bytes_}; }
    std::span<uint8_t, N> mut() { return std::span<uint8_t, N>{bytes_}; }
    uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    uint8_t operator[](std::size_t i) const { return bytes_[i]; }

private:
    std::array<uint8_t, N> bytes_;
};

/// Constant-time equality of two equally long byte strings.
bool equal_ct(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace hyldrex
