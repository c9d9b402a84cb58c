// SHA-256 compression: portable, and with the x86 SHA extensions.
#include "sha256_block.hpp"

#include "sha256_x86.hpp"

#ifdef HYLDREX_SHA_X86
#include <cpuid.h>
#endif

namespace hyldrex::sha256_block {
namespace {

constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

// FIPS 180-4, section 6.2.2.
void compress_portable(State& s, const uint8_t* block) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32_t{block[4 * t]} << 24) | (uint32_t{block[4 * t + 1]} << 16) |
               (uint32_t{block[4 * t + 2]} << 8) | uint32_t{block[4 * t + 3]};
    for (int t = 16; t < 64; ++t) {
        const uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
        const uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int t = 0; t < 64; ++t) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                            round_constants[t] + w[t];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
}

#ifdef HYLDREX_SHA_X86

bool sha_ni_available() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & bit_SSSE3) != 0;
    const bool sse41 = (ecx & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return ssse3 && sse41 && (ebx & bit_SHA) != 0;
}

namespace x = sha256_x86;

HYLDREX_SHA_TARGET void compress_sha_ni(State& s, const uint8_t* block) {
    const x::Regs in = x::load_state(s);
    __m128i w[4] = {x::load_words(block), x::load_words(block + 16), x::load_words(block + 32),
                    x::load_words(block + 48)};
    x::Regs r = in;
    x::rounds_from(r, w, 0);
    x::store_state(x::add(r, in), s);
}

HYLDREX_SHA_TARGET void compress2_sha_ni(State& a, const uint8_t* block_a, State& b, const uint8_t* block_b) {
    const x::Regs in_a = x::load_state(a);
    const x::Regs in_b = x::load_state(b);
    __m128i wa[4] = {x::load_words(block_a), x::load_words(block_a + 16), x::load_words(block_a + 32),
                     x::load_words(block_a + 48)};
    __m128i wb[4] = {x::load_words(block_b), x::load_words(block_b + 16), x::load_words(block_b + 32),
                     x::load_words(block_b + 48)};
    x::Regs ra = in_a, rb = in_b;
    x::rounds2_from(ra, wa, rb, wb, 0);
    x::store_state(x::add(ra, in_a), a);
    x::store_state(x::add(rb, in_b), b);
}

#else

bool sha_ni_available() { return false; }
void compress_sha_ni(State& s, const uint8_t* block) { compress_portable(s, block); }
void compress2_sha_ni(State& a, const uint8_t* block_a, State& b, const uint8_t* block_b) {
    compress_portable(a, block_a);
    compress_portable(b, block_b);
}

#endif

}  // namespace hyldrex::sha256_block
