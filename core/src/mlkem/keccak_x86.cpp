// Keccak-f[1600] on four states at once, one 256-bit register holding the same
// lane of all four: with AVX2, and with AVX-512VL, whose three-input logic
// instruction and rotations shorten theta, rho and chi. Compiled for those
// instruction sets function by function, and only called when the processor
// has them.
#include "keccak.hpp"

#ifdef HYLDREX_MLKEM_X86

#include <immintrin.h>

#define HYLDREX_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace hyldrex::mlkem {
namespace {

HYLDREX_AVX2 __m256i rotl(__m256i x, int r) {
    if (r == 0) return x;
    return _mm256_or_si256(_mm256_slli_epi64(x, r), _mm256_srli_epi64(x, 64 - r));
}

// The round of the scalar code, lane for lane.
HYLDREX_AVX2 void round4(const __m256i* a, __m256i* e, uint64_t rc) {
    __m256i c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        c[x] = _mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(a[x], a[x + 5]), _mm256_xor_si256(a[x + 10], a[x + 15])),
                                a[x + 20]);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(_mm256_xor_si256(a[x + 5 * y], d[x]), rho_offsets[x + 5 * y]);
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            e[x + 5 * y] = _mm256_xor_si256(b[x + 5 * y], _mm256_andnot_si256(b[(x + 1) % 5 + 5 * y], b[(x + 2) % 5 + 5 * y]));
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

}  // namespace

__attribute__((target("avx2"))) void keccak_f1600_x4_avx2(KeccakX4& st) {
    __m256i a[25], e[25];
    for (int l = 0; l < 25; ++l) a[l] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s.data() + 4 * l));
    for (int r = 0; r < 24; r += 2) {
        round4(a, e, round_constants[r]);
        round4(e, a, round_constants[r + 1]);
    }
    for (int l = 0; l < 25; ++l) _mm256_store_si256(reinterpret_cast<__m256i*>(st.s.data() + 4 * l), a[l]);
}

namespace {

#define HYLDREX_AVX512 __attribute__((target("avx2,avx512f,avx512vl"), always_inline)) inline

HYLDREX_AVX512 __m256i rotl512(__m256i x, int r) { return _mm256_rolv_epi64(x, _mm256_set1_epi64x(r)); }

// The same round; 0x96 is the truth table of a ^ b ^ c, 0xd2 that of a ^ (~b & c).
HYLDREX_AVX512 void round4_512(const __m256i* a, __m256i* e, uint64_t rc) {
    __m256i c[5], d[5], b[25];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x)
        c[x] = _mm256_ternarylogic_epi64(_mm256_ternarylogic_epi64(a[x], a[x + 5], a[x + 10], 0x96), a[x + 15],
                                         a[x + 20], 0x96);
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = _mm256_xor_si256(c[(x + 4) % 5], rotl512(c[(x + 1) % 5], 1));
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl512(_mm256_xor_si256(a[x + 5 * y], d[x]), rho_offsets[x + 5 * y]);
#pragma GCC unroll 5
    for (int y = 0; y < 5; ++y)
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x)
            e[x + 5 * y] = _mm256_ternarylogic_epi64(b[x + 5 * y], b[(x + 1) % 5 + 5 * y], b[(x + 2) % 5 + 5 * y], 0xd2);
    e[0] = _mm256_xor_si256(e[0], _mm256_set1_epi64x(static_cast<long long>(rc)));
}

}  // namespace

__attribute__((target("avx2,avx512f,avx512vl"))) void keccak_f1600_x4_avx512(KeccakX4& st) {
    __m256i a[25], e[25];
    for (int l = 0; l < 25; ++l) a[l] = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s.data() + 4 * l));
    for (int r = 0; r < 24; r += 2) {
        round4_512(a, e, round_constants[r]);
        round4_512(e, a, round_constants[r + 1]);
    }
    for (int l = 0; l < 25; ++l) _mm256_store_si256(reinterpret_cast<__m256i*>(st.s.data() + 4 * l), a[l]);
}

}  // namespace hyldrex::mlkem

#endif
