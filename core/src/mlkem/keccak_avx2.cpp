// Keccak-f[1600] on four states at once with AVX2: one 256-bit register holds
// the same lane of all four. Compiled for AVX2 function by function, and only
// called when the processor has it.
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

}  // namespace hyldrex::mlkem

#endif
