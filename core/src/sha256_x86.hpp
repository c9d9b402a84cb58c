// SHA-256 rounds with the x86 SHA extensions, as inline building blocks for
// the compression functions and the proof-of-work search. Every function is
// compiled for those instructions alone; callers check sha_ni_available().
#pragma once

#include "sha256_block.hpp"

#ifdef HYLDREX_SHA_X86

#include <immintrin.h>

#define HYLDREX_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define HYLDREX_SHA_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) inline

namespace hyldrex::sha256_x86 {

/// The working state as the SHA instructions hold it: words A, B, E, F in one
/// register and C, D, G, H in the other (A and C in the highest lanes).
struct Regs {
    __m128i abef;
    __m128i cdgh;
};

HYLDREX_SHA_INLINE Regs load_state(const sha256_block::State& s) {
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));      // lanes A B C D
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + 4));  // lanes E F G H
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);                                     // lanes B A D C
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);                                     // lanes H G F E
    return {_mm_alignr_epi8(cdab, efgh, 8), _mm_blend_epi16(efgh, cdab, 0xf0)};
}

HYLDREX_SHA_INLINE void store_state(Regs r, sha256_block::State& s) {
    const __m128i feba = _mm_shuffle_epi32(r.abef, 0x1b);  // lanes A B E F
    const __m128i dchg = _mm_shuffle_epi32(r.cdgh, 0xb1);  // lanes G H C D
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data()), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.data() + 4), _mm_alignr_epi8(dchg, feba, 8));
}

/// Word A of a state held as Regs.
HYLDREX_SHA_INLINE uint32_t word_a(Regs r) { return static_cast<uint32_t>(_mm_extract_epi32(r.abef, 3)); }

HYLDREX_SHA_INLINE Regs add(Regs a, Regs b) {
    return {_mm_add_epi32(a.abef, b.abef), _mm_add_epi32(a.cdgh, b.cdgh)};
}

/// Four message words W[4i..4i+3] from 16 bytes, big-endian, W[4i] in the lowest lane.
HYLDREX_SHA_INLINE __m128i load_words(const uint8_t* p) {
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

HYLDREX_SHA_INLINE __m128i constants(int group) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(sha256_block::round_constants + 4 * group));
}

/// Rounds 4g and 4g+1 (the first half of a group of four).
HYLDREX_SHA_INLINE void rounds_lo(Regs& r, __m128i wk) { r.cdgh = _mm_sha256rnds2_epu32(r.cdgh, r.abef, wk); }
/// Rounds 4g+2 and 4g+3.
HYLDREX_SHA_INLINE void rounds_hi(Regs& r, __m128i wk) {
    r.abef = _mm_sha256rnds2_epu32(r.abef, r.cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

/// Message schedule: W[t..t+3] from the four groups before it, oldest first.
HYLDREX_SHA_INLINE __m128i next_words(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
    const __m128i x = _mm_add_epi32(_mm_sha256msg1_epu32(w16, w12), _mm_alignr_epi8(w4, w8, 4));
    return _mm_sha256msg2_epu32(x, w4);
}

/// Rounds first_round..63 of one group of four on `r` with its words `w`;
/// `first_round` is even, and rounds before it are taken as done.
HYLDREX_SHA_INLINE void group_rounds(Regs& r, __m128i w, int group, int first_round) {
    if (4 * group + 2 < first_round) return;
    const __m128i wk = _mm_add_epi32(w, constants(group));
    if (4 * group >= first_round) rounds_lo(r, wk);
    rounds_hi(r, wk);
}

/// Rounds first_round..63 on `r` with the message words `w` (W[0..15], four
/// per register). The search starts after the rounds that do not depend on
/// the nonce; a whole compression starts at 0.
HYLDREX_SHA_INLINE void rounds_from(Regs& r, __m128i w[4], int first_round) {
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) w[g % 4] = next_words(w[g % 4], w[(g + 1) % 4], w[(g + 2) % 4], w[(g + 3) % 4]);
        group_rounds(r, w[g % 4], g, first_round);
    }
}

/// The same for two messages, interleaved group by group.
HYLDREX_SHA_INLINE void rounds2_from(Regs& ra, __m128i wa[4], Regs& rb, __m128i wb[4], int first_round) {
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
        if (g >= 4) {
            wa[g % 4] = next_words(wa[g % 4], wa[(g + 1) % 4], wa[(g + 2) % 4], wa[(g + 3) % 4]);
            wb[g % 4] = next_words(wb[g % 4], wb[(g + 1) % 4], wb[(g + 2) % 4], wb[(g + 3) % 4]);
        }
        group_rounds(ra, wa[g % 4], g, first_round);
        group_rounds(rb, wb[g % 4], g, first_round);
    }
}

}  // namespace hyldrex::sha256_x86

#endif  // HYLDREX_SHA_X86
