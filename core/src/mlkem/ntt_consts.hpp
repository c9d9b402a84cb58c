// Constants of the NTT over Z_q, computed at compile time from zeta = 17
// (FIPS 203, section 4.3 and Appendix A), shared by the portable and AVX2 code.
#pragma once

#include <array>
#include <cstdint>

#include "params.hpp"

namespace hyldrex::mlkem::ntt_consts {

constexpr int32_t pow_mod(int32_t base, int32_t e) {
    int64_t r = 1, b = base % q;
    for (; e > 0; e >>= 1) {
        if (e & 1) r = r * b % q;
        b = b * b % q;
    }
    return static_cast<int32_t>(r);
}

constexpr int32_t bit_rev7(int32_t i) {
    int32_t r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

// x * 2^16 mod q as a centred value, so that fqmul by it multiplies by x.
constexpr int16_t to_mont_const(int32_t x) {
    int32_t m = static_cast<int32_t>((static_cast<int64_t>(x) << 16) % q);
    if (m > q / 2) m -= q;
    return static_cast<int16_t>(m);
}

inline constexpr int32_t zeta = 17;  // a primitive 256th root of unity mod q

// FIPS 203, Appendix A: zeta^BitRev7(i) mod q for i = 0..127, Montgomery form.
inline constexpr std::array<int16_t, 128> zetas = [] {
    std::array<int16_t, 128> z{};
    for (int32_t i = 0; i < 128; ++i) z[i] = to_mont_const(pow_mod(zeta, bit_rev7(i)));
    return z;
}();

// FIPS 203, Algorithm 11: gamma_i = zeta^(2 BitRev7(i) + 1) mod q, Montgomery form.
inline constexpr std::array<int16_t, 128> gammas = [] {
    std::array<int16_t, 128> g{};
    for (int32_t i = 0; i < 128; ++i) g[i] = to_mont_const(pow_mod(zeta, 2 * bit_rev7(i) + 1));
    return g;
}();

static_assert(pow_mod(zeta, 128) == q - 1, "17 has order 256 mod q");

// 2^32 / 128 mod q: fqmul by it multiplies by 2^16 / 128, which gives the
// 1/128 of Algorithm 10 and cancels the 2^-16 of multiply_ntts_acc.
inline constexpr int16_t inv_ntt_scale = to_mont_const(static_cast<int32_t>((int64_t{1} << 16) % q * pow_mod(128, q - 2) % q));
inline constexpr int16_t mont_r2 = to_mont_const((int64_t{1} << 16) % q);  // 2^32 mod q, centred

}  // namespace hyldrex::mlkem::ntt_consts
