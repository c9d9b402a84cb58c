// Polynomials of R_q = Z_q[X]/(X^256 + 1) for ML-KEM: modular arithmetic, the NTT,
// byte encodings, compression and sampling (FIPS 203, sections 4.2 to 4.3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "params.hpp"
#include "simd.hpp"

namespace hyldrex::mlkem {

/// Coefficients as signed 16-bit values; each function states the range it
/// takes and gives. "Canonical" means in [0, q).
struct Poly {
    alignas(32) std::array<int16_t, n> c;
};
using PolyVec = std::array<Poly, k>;
using PolyMat = std::array<PolyVec, k>;

/// q^-1 mod 2^16 as a signed value, for Montgomery reduction with R = 2^16.
constexpr int16_t qinv = [] {
    uint32_t x = 1;  // Newton's iteration for the inverse modulo 2^16
    for (int i = 0; i < 5; ++i) x = x * (2 - q * x);
    return static_cast<int16_t>(static_cast<uint16_t>(x));
}();
static_assert(static_cast<uint16_t>(q * qinv) == 1);

/// a * 2^-16 mod q for |a| < q * 2^15, as a value in (-q, q).
inline int16_t montgomery_reduce(int32_t a) {
    const int16_t t = static_cast<int16_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(qinv));
    return static_cast<int16_t>((a - static_cast<int32_t>(t) * q) >> 16);
}

/// a * b * 2^-16 mod q, in (-q, q) when |a * b| < q * 2^15.
inline int16_t fqmul(int16_t a, int16_t b) {
    return montgomery_reduce(static_cast<int32_t>(a) * b);
}

/// The representative of a mod q in [-(q-1)/2, (q-1)/2], for any 16-bit a.
inline int16_t barrett_reduce(int16_t a) {
    constexpr int32_t v = ((1 << 26) + q / 2) / q;
    const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
    return static_cast<int16_t>(a - t * q);
}

/// The representative of a mod q in [0, q), for any 16-bit a.
inline int16_t freeze(int16_t a) {
    a = barrett_reduce(a);
    return static_cast<int16_t>(a + ((a >> 15) & q));
}

/// FIPS 203, (4.7): Compress_d(x) = round(2^d x / q) mod 2^d for canonical x,
/// rounding halves up. The division by 2q is a multiplication and a shift, so
/// its time does not depend on x.
template <int D>
inline uint16_t compress(int16_t x) {
    constexpr uint64_t two_q = 2 * q;
    constexpr uint64_t m = ((uint64_t{1} << 40) + two_q - 1) / two_q;  // ceil(2^40 / 2q)
    const uint64_t num = (static_cast<uint64_t>(static_cast<uint16_t>(x)) << (D + 1)) + q;
    return static_cast<uint16_t>(((num * m) >> 40) & ((1u << D) - 1));
}

/// FIPS 203, (4.8): Decompress_d(y) = round(q y / 2^d), rounding halves up.
template <int D>
inline int16_t decompress(uint16_t y) {
    return static_cast<int16_t>((static_cast<uint32_t>(y) * q + (1u << (D - 1))) >> D);
}

/// FIPS 203, Algorithm 9 (NTT). Takes |c| < q, gives |c| <= (q-1)/2.
void ntt(Poly& f);
/// FIPS 203, Algorithm 10 (NTT^-1), times 2^16 to undo the 2^-16 that
/// multiply_ntts_acc leaves. Takes |c| < q, gives |c| < q.
void inv_ntt(Poly& f);
/// The sum over j of MultiplyNTTs(a[j], b[j]) (FIPS 203, Algorithms 11 and 12),
/// times 2^-16. Takes |c| <= q, gives |c| < q.
void multiply_ntts_acc(Poly& r, const PolyVec& a, const PolyVec& b);

// The two implementations behind the three functions above, chosen by
// active_simd(). Both reduce at the same steps, so their results are equal
// bit for bit, not only mod q.
void ntt_portable(Poly& f);
void inv_ntt_portable(Poly& f);
void multiply_ntts_acc_portable(Poly& r, const PolyVec& a, const PolyVec& b);
#ifdef HYLDREX_MLKEM_X86
/// Need AVX2.
void ntt_avx2(Poly& f);
void inv_ntt_avx2(Poly& f);
void multiply_ntts_acc_avx2(Poly& r, const PolyVec& a, const PolyVec& b);
#endif
/// f * 2^16, which cancels the factor multiply_ntts_acc leaves. Gives |c| < q.
void to_mont(Poly& f);

void add(Poly& r, const Poly& a);  // r += a, no reduction
void sub(Poly& r, const Poly& a);  // r -= a, no reduction
/// Every coefficient to its canonical representative.
void freeze(Poly& f);

/// FIPS 203, Algorithm 5 (ByteEncode_12) of a canonical polynomial: 384 bytes.
void byte_encode12(std::span<uint8_t, poly_bytes> out, const Poly& f);
/// FIPS 203, Algorithm 6 (ByteDecode_12), each 12-bit value reduced mod q.
void byte_decode12(Poly& f, std::span<const uint8_t, poly_bytes> in);
void byte_decode12_portable(Poly& f, std::span<const uint8_t, poly_bytes> in);
#ifdef HYLDREX_MLKEM_X86
/// Needs AVX2.
void byte_decode12_avx2(Poly& f, std::span<const uint8_t, poly_bytes> in);
#endif

/// ByteEncode_du(Compress_du(f)) of a canonical polynomial: 320 bytes.
void compress_du(std::span<uint8_t, 32 * du> out, const Poly& f);
/// Decompress_du(ByteDecode_du(in)): canonical.
void decompress_du(Poly& f, std::span<const uint8_t, 32 * du> in);
/// ByteEncode_dv(Compress_dv(f)) of a canonical polynomial: 128 bytes.
void compress_dv(std::span<uint8_t, 32 * dv> out, const Poly& f);
/// Decompress_dv(ByteDecode_dv(in)): canonical.
void decompress_dv(Poly& f, std::span<const uint8_t, 32 * dv> in);
/// Decompress_1(ByteDecode_1(m)): each bit of m becomes 0 or 1665.
void from_message(Poly& f, std::span<const uint8_t, 32> m);
/// ByteEncode_1(Compress_1(f)) of a canonical polynomial.
void to_message(std::span<uint8_t, 32> m, const Poly& f);

/// The rejection step of SampleNTT: reads 12-bit candidates from `len` bytes of
/// `buf` (a multiple of 24) into out[ctr..], keeping those below q, until
/// ctr >= n, and returns ctr. The first n kept values are those of FIPS 203;
/// out needs n + reject_slack entries, buf reject_overread readable bytes past
/// len. Works on public data, so it may branch.
constexpr std::size_t reject_slack = 16;
constexpr std::size_t reject_overread = 8;
std::size_t reject_sample_portable(int16_t* out, std::size_t ctr, const uint8_t* buf, std::size_t len);
#ifdef HYLDREX_MLKEM_X86
/// Needs AVX2.
std::size_t reject_sample_avx2(int16_t* out, std::size_t ctr, const uint8_t* buf, std::size_t len);
#endif

/// FIPS 203, Algorithm 7 (SampleNTT) of the 34 bytes rho || i || j. Rejection
/// sampling on public data: the running time depends on rho only.
void sample_ntt(Poly& a, std::span<const uint8_t, 32> rho, uint8_t i, uint8_t j);
/// SampleNTT of up to four polynomials at once: a[t] from rho || ij[t][0] || ij[t][1]
/// for t < count (1 to 4), on four SHAKE128 instances in parallel.
void sample_ntt_x4(const std::array<Poly*, 4>& a, std::span<const uint8_t, 32> rho,
                   const std::array<std::array<uint8_t, 2>, 4>& ij, std::size_t count);
/// FIPS 203, Algorithm 8 (SamplePolyCBD_2) of 128 bytes: coefficients in [-2, 2].
void sample_cbd2(Poly& f, std::span<const uint8_t, 128> b);
/// SamplePolyCBD_2(PRF_2(s, b[t])) into f[t] for t < count (1 to 4), with
/// PRF_2(s, b) = SHAKE256(s || b, 128 bytes), on four SHAKE256 instances in parallel.
void sample_cbd2_prf_x4(const std::array<Poly*, 4>& f, std::span<const uint8_t, 32> s,
                        const std::array<uint8_t, 4>& b, std::size_t count);

/// Overwrites a polynomial (or several) with zeros.
void wipe(Poly& f);
template <std::size_t N>
void wipe(std::array<Poly, N>& v) {
    for (auto& f : v) wipe(f);
}

}  // namespace hyldrex::mlkem
