// The proof-of-work search with its implementation and thread count chosen
// by the caller, so that tests can run each one and benchmarks can compare.
#pragma once

#include <hyldrex/pow.hpp>

namespace hyldrex::pow {

enum class Impl { Portable, ShaNi };

/// The fastest implementation this processor runs.
Impl detected_impl();

/// stamp_hash computed with `impl` (which the processor must support).
StampHash stamp_hash_with(Impl impl, std::span<const uint8_t> challenge, uint64_t nonce);

/// solve with `impl` on `threads` threads (the calling thread among them).
/// With one thread the nonces are tried in increasing order, so the answer is
/// the smallest nonce that verifies.
std::optional<uint64_t> solve_with(Impl impl, unsigned threads, std::span<const uint8_t> challenge,
                                   uint8_t difficulty, std::atomic<uint64_t>* tries = nullptr);

}  // namespace hyldrex::pow
