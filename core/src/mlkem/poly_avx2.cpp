// NTT, inverse NTT, NTT-domain multiplication and the rejection step of
// SampleNTT with AVX2, sixteen 16-bit coefficients per register. Every step
// reduces exactly where the portable code does, with the same formulas, so both
// give the same bits.
#include "poly.hpp"

#ifdef HYLDREX_MLKEM_X86

#include <immintrin.h>

#include <hyldrex/secret.hpp>

#include "ntt_consts.hpp"

#define HYLDREX_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace hyldrex::mlkem {
namespace {

using namespace ntt_consts;

// Sixteen multipliers in Montgomery form, with their products by q^-1 mod 2^16.
struct Factors {
    alignas(32) std::array<int16_t, 16> z;
    alignas(32) std::array<int16_t, 16> zq;
};

constexpr Factors factors(const std::array<int16_t, 16>& z) {
    Factors f{};
    for (std::size_t l = 0; l < 16; ++l) {
        f.z[l] = z[l];
        f.zq[l] = static_cast<int16_t>(static_cast<uint16_t>(z[l] * qinv));
    }
    return f;
}

// The last three forward layers (len 8, 4, 2) and the first three inverse ones
// run on two blocks of 16 coefficients (registers v = 2p and v + 1) at a time,
// rearranged so that butterfly partners sit in the same lane of two registers:
//   len 8 layout X | Y: X = v[0..7] | v+1[0..7],  Y = v[8..15] | v+1[8..15]
//   len 4 layout P | Q: P = v[0..3, 8..11] | ..., Q = v[4..7, 12..15] | ...
//   len 2 layout R | S: R = v[0,1,8,9,4,5,12,13] | ..., S = v[2,3,10,11,6,7,14,15] | ...
// (each half of a register holds one block). The tables give each lane the
// zeta of its butterfly: NTT block b of length len starts at 2 len b and uses
// zetas[128 / len + b]; the inverse uses zetas[256 / len - 1 - b].
using PairTable = std::array<Factors, 8>;

template <class ZetaOf>
constexpr PairTable pair_table(ZetaOf zeta_of) {
    PairTable t{};
    for (int p = 0; p < 8; ++p) {
        std::array<int16_t, 16> z{};
        for (int lane = 0; lane < 16; ++lane) z[lane] = zeta_of(2 * p + lane / 8, lane % 8);
        t[p] = factors(z);
    }
    return t;
}

// Which block-relative butterfly a lane of each layout belongs to.
constexpr int len4_group(int lane) { return lane / 4; }             // P: [0..3] then [8..11]
constexpr int len2_group(int lane) {                                // R: 0,1 8,9 4,5 12,13
    constexpr int m[8] = {0, 0, 2, 2, 1, 1, 3, 3};
    return m[lane];
}

constexpr PairTable fwd8 = pair_table([](int v, int) { return zetas[16 + v]; });
constexpr PairTable fwd4 = pair_table([](int v, int lane) { return zetas[32 + 2 * v + len4_group(lane)]; });
constexpr PairTable fwd2 = pair_table([](int v, int lane) { return zetas[64 + 4 * v + len2_group(lane)]; });
constexpr PairTable inv2 = pair_table([](int v, int lane) { return zetas[127 - 4 * v - len2_group(lane)]; });
constexpr PairTable inv4 = pair_table([](int v, int lane) { return zetas[63 - 2 * v - len4_group(lane)]; });
constexpr PairTable inv8 = pair_table([](int v, int) { return zetas[31 - v]; });

// gamma_i in the odd lanes 2i + 1, for the pair (2i, 2i + 1) of each register.
constexpr std::array<Factors, 16> gamma_table = [] {
    std::array<Factors, 16> t{};
    for (int v = 0; v < 16; ++v) {
        std::array<int16_t, 16> z{};
        for (int l = 1; l < 16; l += 2) z[l] = gammas[8 * v + l / 2];
        t[v] = factors(z);
    }
    return t;
}();

HYLDREX_AVX2 __m256i load(const Factors& f, bool qinv_part) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(qinv_part ? f.zq.data() : f.z.data()));
}

HYLDREX_AVX2 __m256i broadcast(int16_t x) { return _mm256_set1_epi16(x); }

// Montgomery product a * z * 2^-16 for a factor z given with zq = z * q^-1 mod 2^16:
// the high halves of a z and of (a zq mod 2^16) q differ by exactly that.
HYLDREX_AVX2 __m256i fqmul(__m256i a, __m256i z, __m256i zq) {
    const __m256i hi = _mm256_mulhi_epi16(a, z);
    const __m256i t = _mm256_mullo_epi16(a, zq);
    return _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(q)));
}

HYLDREX_AVX2 __m256i fqmul(__m256i a, int16_t z) {
    return fqmul(a, broadcast(z), broadcast(static_cast<int16_t>(static_cast<uint16_t>(z * qinv))));
}

// barrett_reduce: t = (a v + 2^25) >> 26 computed as ((a v >> 16) + 2^9) >> 10.
HYLDREX_AVX2 __m256i barrett(__m256i a) {
    constexpr int16_t v = ((1 << 26) + q / 2) / q;
    __m256i t = _mm256_mulhi_epi16(a, _mm256_set1_epi16(v));
    t = _mm256_srai_epi16(_mm256_add_epi16(t, _mm256_set1_epi16(1 << 9)), 10);
    return _mm256_sub_epi16(a, _mm256_mullo_epi16(t, _mm256_set1_epi16(q)));
}

// Cooley-Tukey (forward) and Gentleman-Sande (inverse) butterflies.
HYLDREX_AVX2 void ct_butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
    const __m256i t = fqmul(hi, z, zq);
    hi = _mm256_sub_epi16(lo, t);
    lo = _mm256_add_epi16(lo, t);
}

HYLDREX_AVX2 void gs_butterfly(__m256i& lo, __m256i& hi, __m256i z, __m256i zq) {
    const __m256i t = lo;
    lo = _mm256_add_epi16(t, hi);
    hi = fqmul(_mm256_sub_epi16(hi, t), z, zq);
}

// Layout changes between natural order (A, B = blocks v, v + 1) and the layouts above.
HYLDREX_AVX2 void natural_to_len8(__m256i& a, __m256i& b) {
    const __m256i x = _mm256_permute2x128_si256(a, b, 0x20);
    const __m256i y = _mm256_permute2x128_si256(a, b, 0x31);
    a = x;
    b = y;
}
HYLDREX_AVX2 void len8_to_len4(__m256i& x, __m256i& y) {
    const __m256i p = _mm256_unpacklo_epi64(x, y);
    const __m256i r = _mm256_unpackhi_epi64(x, y);
    x = p;
    y = r;
}
HYLDREX_AVX2 void len4_to_len2(__m256i& p, __m256i& r) {
    const __m256i p2 = _mm256_shuffle_epi32(p, 0xd8);  // 32-bit words 0, 2, 1, 3
    const __m256i r2 = _mm256_shuffle_epi32(r, 0xd8);
    p = _mm256_unpacklo_epi64(p2, r2);
    r = _mm256_unpackhi_epi64(p2, r2);
}
HYLDREX_AVX2 void len2_to_len4(__m256i& r, __m256i& s) {
    const __m256i p = _mm256_unpacklo_epi32(r, s);
    const __m256i q4 = _mm256_unpackhi_epi32(r, s);
    r = p;
    s = q4;
}
// len 4 -> len 8 is the same interleave as len 8 -> len 4, and len 8 -> natural
// the same exchange of halves as natural -> len 8.

// The polynomial as sixteen registers' worth of memory: the transforms work in
// place, so no copy of a secret polynomial is left behind on the stack.
HYLDREX_AVX2 __m256i* registers(Poly& f) { return reinterpret_cast<__m256i*>(f.c.data()); }

// Sixteen 12-bit values from 24 bytes at p (32 readable): the low and high
// 128-bit halves take bytes 0..11 and 12..23, and each 3-byte group b0 b1 b2
// yields the words b0 | b1 << 8 (low 12 bits: the even value) and b1 | b2 << 8
// (shifted right by 4: the odd one).
HYLDREX_AVX2 __m256i spread12(const uint8_t* p) {
    const __m256i spread = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                            4, 5, 5, 6, 7, 8, 8, 9, 10, 11, 11, 12, 13, 14, 14, 15);
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    x = _mm256_permute4x64_epi64(x, 0x94);  // 64-bit words 0, 1, 1, 2: bytes 0..15 | 8..23
    x = _mm256_shuffle_epi8(x, spread);
    return _mm256_blend_epi16(_mm256_and_si256(x, _mm256_set1_epi16(0x0fff)), _mm256_srli_epi16(x, 4), 0xaa);
}

// For each 8-bit mask of accepted candidates among eight 16-bit lanes: the
// byte shuffle that moves the accepted lanes to the front, in order, and their number.
struct Compaction {
    alignas(16) std::array<std::array<uint8_t, 16>, 256> shuffle;
    std::array<uint8_t, 256> count;
};

constexpr Compaction compaction = [] {
    Compaction c{};
    for (int m = 0; m < 256; ++m) {
        int k = 0;
        for (int lane = 0; lane < 8; ++lane)
            if (m >> lane & 1) {
                c.shuffle[m][2 * k] = static_cast<uint8_t>(2 * lane);
                c.shuffle[m][2 * k + 1] = static_cast<uint8_t>(2 * lane + 1);
                ++k;
            }
        for (int b = 2 * k; b < 16; ++b) c.shuffle[m][b] = 0x80;  // zero the rest
        c.count[m] = static_cast<uint8_t>(k);
    }
    return c;
}();

}  // namespace

__attribute__((target("avx2"))) void ntt_avx2(Poly& f) {
    __m256i* v = registers(f);
    // len 128 .. 16: partners are whole registers len / 16 apart.
    for (int len = 128; len >= 16; len /= 2) {
        const int d = len / 16, blocks = 128 / len;
        for (int b = 0; b < blocks; ++b) {
            const int16_t z = zetas[blocks + b];
            const __m256i zv = broadcast(z), zq = broadcast(static_cast<int16_t>(static_cast<uint16_t>(z * qinv)));
            for (int r = 2 * d * b; r < 2 * d * b + d; ++r) ct_butterfly(v[r], v[r + d], zv, zq);
        }
    }
    // len 8, 4, 2 inside each pair of registers, then back to natural order.
    for (int p = 0; p < 8; ++p) {
        __m256i& a = v[2 * p];
        __m256i& b = v[2 * p + 1];
        natural_to_len8(a, b);
        ct_butterfly(a, b, load(fwd8[p], false), load(fwd8[p], true));
        len8_to_len4(a, b);
        ct_butterfly(a, b, load(fwd4[p], false), load(fwd4[p], true));
        len4_to_len2(a, b);
        ct_butterfly(a, b, load(fwd2[p], false), load(fwd2[p], true));
        a = barrett(a);
        b = barrett(b);
        len2_to_len4(a, b);
        len8_to_len4(a, b);
        natural_to_len8(a, b);
    }
}

__attribute__((target("avx2"))) void inv_ntt_avx2(Poly& f) {
    __m256i* v = registers(f);
    // len 2, 4, 8 inside each pair of registers; Barrett after len 8, as the portable code.
    for (int p = 0; p < 8; ++p) {
        __m256i& a = v[2 * p];
        __m256i& b = v[2 * p + 1];
        natural_to_len8(a, b);
        len8_to_len4(a, b);
        len4_to_len2(a, b);
        gs_butterfly(a, b, load(inv2[p], false), load(inv2[p], true));
        len2_to_len4(a, b);
        gs_butterfly(a, b, load(inv4[p], false), load(inv4[p], true));
        len8_to_len4(a, b);
        gs_butterfly(a, b, load(inv8[p], false), load(inv8[p], true));
        a = barrett(a);
        b = barrett(b);
        natural_to_len8(a, b);
    }
    // len 16 .. 128 on whole registers.
    for (int len = 16; len <= 128; len *= 2) {
        const int d = len / 16, blocks = 128 / len;
        for (int b = 0; b < blocks; ++b) {
            const int16_t z = zetas[2 * blocks - 1 - b];
            const __m256i zv = broadcast(z), zq = broadcast(static_cast<int16_t>(static_cast<uint16_t>(z * qinv)));
            for (int r = 2 * d * b; r < 2 * d * b + d; ++r) gs_butterfly(v[r], v[r + d], zv, zq);
        }
    }
    for (int i = 0; i < 16; ++i) v[i] = fqmul(v[i], inv_ntt_scale);
}

__attribute__((target("avx2"))) void multiply_ntts_acc_avx2(Poly& r, const PolyVec& a, const PolyVec& b) {
    // Per pair: c0 = sum a0 b0 + mont(a1 b1) gamma, c1 = sum a0 b1 + a1 b0, as
    // 32-bit sums from multiply-add of adjacent lanes, then one Montgomery
    // reduction of each sum.
    const __m256i swap_pairs = _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,  //
                                                2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m256i qinv32 = _mm256_set1_epi32(qinv);
    const __m256i q32 = _mm256_set1_epi32(q);
    for (int v = 0; v < 16; ++v) {
        const __m256i g = load(gamma_table[v], false);
        __m256i c0 = _mm256_setzero_si256(), c1 = _mm256_setzero_si256();
        for (std::size_t j = 0; j < k; ++j) {
            const __m256i x = _mm256_load_si256(reinterpret_cast<const __m256i*>(a[j].c.data() + 16 * v));
            const __m256i y = _mm256_load_si256(reinterpret_cast<const __m256i*>(b[j].c.data() + 16 * v));
            // mont(a1 b1) in the odd lanes: a Montgomery product with a variable factor.
            const __m256i hi = _mm256_mulhi_epi16(x, y);
            const __m256i t = _mm256_mullo_epi16(_mm256_mullo_epi16(x, y), _mm256_set1_epi16(qinv));
            const __m256i m = _mm256_sub_epi16(hi, _mm256_mulhi_epi16(t, _mm256_set1_epi16(q)));
            const __m256i x0 = _mm256_blend_epi16(x, m, 0xaa);  // a0, mont(a1 b1)
            const __m256i y0 = _mm256_blend_epi16(y, g, 0xaa);  // b0, gamma
            c0 = _mm256_add_epi32(c0, _mm256_madd_epi16(x0, y0));
            c1 = _mm256_add_epi32(c1, _mm256_madd_epi16(x, _mm256_shuffle_epi8(y, swap_pairs)));
        }
        // montgomery_reduce on 32-bit lanes: t = (int16)(c q^-1), (c - t q) >> 16.
        auto reduce = [&](__m256i c) __attribute__((target("avx2"))) {
            __m256i t = _mm256_mullo_epi32(c, qinv32);
            t = _mm256_srai_epi32(_mm256_slli_epi32(t, 16), 16);
            return _mm256_srai_epi32(_mm256_sub_epi32(c, _mm256_mullo_epi32(t, q32)), 16);
        };
        const __m256i lo = _mm256_and_si256(reduce(c0), _mm256_set1_epi32(0xffff));
        const __m256i out = _mm256_or_si256(lo, _mm256_slli_epi32(reduce(c1), 16));
        _mm256_store_si256(reinterpret_cast<__m256i*>(r.c.data() + 16 * v), out);
    }
}

__attribute__((target("avx2"))) std::size_t reject_sample_avx2(int16_t* out, std::size_t ctr, const uint8_t* buf,
                                                               std::size_t len) {
    const __m256i qv = _mm256_set1_epi16(q);
    for (std::size_t pos = 0; pos + 24 <= len && ctr < n; pos += 24) {
        const __m256i d = spread12(buf + pos);
        const __m256i ok = _mm256_cmpgt_epi16(qv, d);
        const uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(ok, ok)));
        const unsigned m0 = bits & 0xff, m1 = (bits >> 16) & 0xff;
        const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(compaction.shuffle[m0].data()));
        const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(compaction.shuffle[m1].data()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), _mm_shuffle_epi8(_mm256_castsi256_si128(d), s0));
        ctr += compaction.count[m0];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + ctr), _mm_shuffle_epi8(_mm256_extracti128_si256(d, 1), s1));
        ctr += compaction.count[m1];
    }
    return ctr;
}

__attribute__((target("avx2"))) void byte_decode12_avx2(Poly& f, std::span<const uint8_t, poly_bytes> in) {
    // The last group would read 8 bytes past the encoding, so it goes through a copy.
    alignas(32) std::array<uint8_t, 32> tail{};
    std::copy(in.end() - 24, in.end(), tail.begin());
    const __m256i qv = _mm256_set1_epi16(q);
    for (std::size_t g = 0; g < n / 16; ++g) {
        const __m256i d = spread12(g + 1 < n / 16 ? in.data() + 24 * g : tail.data());
        // A 12-bit value is below 2q, so one masked subtraction reduces it.
        const __m256i r = _mm256_sub_epi16(d, qv);
        const __m256i out = _mm256_add_epi16(r, _mm256_and_si256(_mm256_srai_epi16(r, 15), qv));
        _mm256_store_si256(reinterpret_cast<__m256i*>(f.c.data() + 16 * g), out);
    }
    hyldrex::wipe(tail);
}

}  // namespace hyldrex::mlkem

#endif
