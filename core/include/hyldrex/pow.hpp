// Proof of work for relay requests: a nonce whose stamp hash starts with a
// required number of zero bits.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hyldrex::pow {

constexpr std::string_view stamp_label = "hyldrex/v1/pow";

using StampHash = std::array<uint8_t, 32>;

/// SHA-256 of stamp_label || challenge || nonce (8 bytes, big-endian).
StampHash stamp_hash(std::span<const uint8_t> challenge, uint64_t nonce);

/// Number of zero bits at the start of `hash`, from the first byte's top bit
/// (256 for 32 zero bytes).
uint32_t leading_zero_bits(std::span<const uint8_t, 32> hash);

/// True when the stamp hash of (challenge, nonce) starts with at least
/// `difficulty` zero bits.
bool verify(std::span<const uint8_t> challenge, uint8_t difficulty, uint64_t nonce);

/// A nonce that verifies, searched on every core; 0 at difficulty 0. Any
/// verifying nonce may come back, not necessarily the smallest. Nothing only
/// if no nonce in the whole 64-bit range verifies. When `tries` is given, the
/// number of stamp hashes computed so far is added to it as the search runs,
/// so another thread can show progress.
std::optional<uint64_t> solve(std::span<const uint8_t> challenge, uint8_t difficulty,
                              std::atomic<uint64_t>* tries = nullptr);

}  // namespace hyldrex::pow
