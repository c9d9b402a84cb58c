// Polynomial arithmetic, NTT, encodings, compression and sampling for ML-KEM-768.
#include "poly.hpp"

#include <hyldrex/secret.hpp>

#include "keccak.hpp"
#include "ntt_consts.hpp"
#include "simd.hpp"

namespace hyldrex::mlkem {
namespace {

using namespace ntt_consts;

// Assembles the word from the bytes with p[0] as the lowest, so the result does not depend on the
// host's byte order.
inline uint32_t load32_le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void ntt_portable(Poly& f) {
    // Coefficients grow by less than q per layer: |c| < 8q < 2^15 after seven.
    int16_t* c = f.c.data();
    // The seven layers use 1 + 2 + ... + 64 = 127 zetas, one per block, taken in order from
    // zetas[1]; zetas[0] is never read.
    std::size_t i = 1;
    for (std::size_t len = 128; len >= 2; len /= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const int16_t z = zetas[i++];
            for (std::size_t j = start; j < start + len; ++j) {
                const int16_t t = fqmul(z, c[j + len]);
                c[j + len] = static_cast<int16_t>(c[j] - t);
                c[j] = static_cast<int16_t>(c[j] + t);
            }
        }
    }
    // One final Barrett pass brings every coefficient from below 8q into [-(q-1)/2, (q-1)/2], the
    // range ntt promises.
    for (auto& x : f.c) x = barrett_reduce(x);
}

void inv_ntt_portable(Poly& f) {
    // A sum at least doubles its bound per layer and a product is below q, so
    // from |c| < q the sums stay below 8q < 2^15 for three layers; one Barrett
    // pass after the third keeps the last four below 8q as well.
    int16_t* c = f.c.data();
    // Walks the same table backwards, zetas[127] down to zetas[1], so block order is the reverse
    // of ntt_portable.
    std::size_t i = 127;
    for (std::size_t len = 2; len <= 128; len *= 2) {
        for (std::size_t start = 0; start < n; start += 2 * len) {
            const int16_t z = zetas[i--];
            for (std::size_t j = start; j < start + len; ++j) {
                const int16_t t = c[j];
                c[j] = static_cast<int16_t>(t + c[j + len]);
                c[j + len] = fqmul(z, static_cast<int16_t>(c[j + len] - t));
            }
        }
        // len == 8 is the third layer (2, 4, 8), where the sums would otherwise reach the 8q
        // bound.
        if (len == 8)
            for (auto& x : f.c) x = barrett_reduce(x);
    }
    // |c| < 8q and |scale| <= q/2 keep the product within Montgomery range.
    for (auto& x : f.c) x = fqmul(x, inv_ntt_scale);
}

void multiply_ntts_acc_portable(Poly& r, const PolyVec& a, const PolyVec& b) {
    // BaseCaseMultiply summed over the vector before one reduction per
    // coefficient: |sum| <= 6 q^2 < q * 2^15.
    for (std::size_t i = 0; i < n / 2; ++i) {
        int32_t c0 = 0, c1 = 0;
        for (std::size_t j = 0; j < k; ++j) {
            const int16_t* x = a[j].c.data() + 2 * i;
            const int16_t* y = b[j].c.data() + 2 * i;
            const int32_t a0 = x[0], a1 = x[1], b0 = y[0], b1 = y[1];
            // montgomery_reduce(a1 b1) leaves a1 b1 2^-16, and gammas are stored times 2^16, so
            // the product is a1 b1 gamma with no stray factor; each term of the sum then carries
            // the same scale.
            c0 += a0 * b0 + static_cast<int32_t>(montgomery_reduce(a1 * b1)) * gammas[i];
            c1 += a0 * b1 + a1 * b0;
        }
        // The single reduction per coefficient is what leaves the 2^-16 factor that inv_ntt or
        // to_mont later cancel.
        r.c[2 * i] = montgomery_reduce(c0);
        r.c[2 * i + 1] = montgomery_reduce(c1);
    }
}

void ntt(Poly& f) {
#ifdef HYLDREX_MLKEM_X86
    // avx2_active() is checked on each call; without HYLDREX_MLKEM_X86 only the portable code is
    // built.
    if (avx2_active()) return ntt_avx2(f);
#endif
    ntt_portable(f);
}

void inv_ntt(Poly& f) {
#ifdef HYLDREX_MLKEM_X86
    if (avx2_active()) return inv_ntt_avx2(f);
#endif
    inv_ntt_portable(f);
}

void multiply_ntts_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
#ifdef HYLDREX_MLKEM_X86
    if (avx2_active()) return multiply_ntts_acc_avx2(r, a, b);
#endif
    multiply_ntts_acc_portable(r, a, b);
}

void to_mont(Poly& f) {
    // fqmul by mont_r2 = 2^32 mod q gives x 2^32 2^-16 = x 2^16 mod q.
    for (auto& x : f.c) x = fqmul(x, mont_r2);
}

void add(Poly& r, const Poly& a) {
    // Coefficients may leave the 16-bit range if the caller adds values that are already large,
    // since nothing here reduces.
    for (std::size_t i = 0; i < n; ++i) r.c[i] = static_cast<int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) {
    for (std::size_t i = 0; i < n; ++i) r.c[i] = static_cast<int16_t>(r.c[i] - a.c[i]);
}

void freeze(Poly& f) {
    // x is int16_t, so this calls the scalar freeze from poly.hpp, not this overload.
    for (auto& x : f.c) x = freeze(x);
}

void byte_encode12(std::span<uint8_t, poly_bytes> out, const Poly& f) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        // Each pair packs into three bytes: for a = 0xABC, b = 0x123 the output is 0xBC, 0x3A,
        // 0x12. Coefficients must be canonical, or high bits of a leak into b's nibble.
        const uint16_t a = static_cast<uint16_t>(f.c[2 * i]);
        const uint16_t b = static_cast<uint16_t>(f.c[2 * i + 1]);
        out[3 * i] = static_cast<uint8_t>(a);
        out[3 * i + 1] = static_cast<uint8_t>(a >> 8 | b << 4);
        out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
    }
}

void byte_decode12_portable(Poly& f, std::span<const uint8_t, poly_bytes> in) {
    const uint8_t* __restrict p = in.data();
    int16_t* __restrict out = f.c.data();
    for (std::size_t i = 0; i < n / 2; ++i) {
        const uint32_t t = static_cast<uint32_t>(p[3 * i]) | static_cast<uint32_t>(p[3 * i + 1]) << 8 |
                           static_cast<uint32_t>(p[3 * i + 2]) << 16;
        // A 12-bit value is below 2q, so one masked subtraction reduces it.
        const int32_t a = static_cast<int32_t>(t & 0xfff) - q;
        const int32_t b = static_cast<int32_t>(t >> 12) - q;
        // a >> 31 is all ones only when t - q went negative: 1000 gives -2329 and adds q back to
        // 1000, while 3500 gives 171 and adds nothing.
        out[2 * i] = static_cast<int16_t>(a + ((a >> 31) & q));
        out[2 * i + 1] = static_cast<int16_t>(b + ((b >> 31) & q));
    }
}

void byte_decode12(Poly& f, std::span<const uint8_t, poly_bytes> in) {
#ifdef HYLDREX_MLKEM_X86
    if (avx2_active()) return byte_decode12_avx2(f, in);
#endif
    byte_decode12_portable(f, in);
}

void compress_du(std::span<uint8_t, 32 * du> out, const Poly& f) {
    static_assert(du == 10);
    for (std::size_t i = 0; i < n / 4; ++i) {
        uint64_t t = 0;
        // Four 10-bit values fill exactly 40 bits, so each group of four coefficients becomes five
        // bytes, lowest value first; 64 groups give 320 bytes.
        for (std::size_t j = 0; j < 4; ++j) t |= static_cast<uint64_t>(compress<du>(f.c[4 * i + j])) << (10 * j);
        for (std::size_t b = 0; b < 5; ++b) out[5 * i + b] = static_cast<uint8_t>(t >> (8 * b));
    }
}

void decompress_du(Poly& f, std::span<const uint8_t, 32 * du> in) {
    for (std::size_t i = 0; i < n / 4; ++i) {
        uint64_t t = 0;
        // Reverses compress_du: five bytes rebuild the 40-bit word, then each 10-bit field is
        // decompressed.
        for (std::size_t b = 0; b < 5; ++b) t |= static_cast<uint64_t>(in[5 * i + b]) << (8 * b);
        for (std::size_t j = 0; j < 4; ++j)
            f.c[4 * i + j] = decompress<du>(static_cast<uint16_t>((t >> (10 * j)) & 0x3ff));
    }
}

void compress_dv(std::span<uint8_t, 32 * dv> out, const Poly& f) {
    static_assert(dv == 4);
    for (std::size_t i = 0; i < n / 2; ++i)
        out[i] = static_cast<uint8_t>(compress<dv>(f.c[2 * i]) | compress<dv>(f.c[2 * i + 1]) << 4);
}

void decompress_dv(Poly& f, std::span<const uint8_t, 32 * dv> in) {
    for (std::size_t i = 0; i < n / 2; ++i) {
        f.c[2 * i] = decompress<dv>(in[i] & 0x0f);
        f.c[2 * i + 1] = decompress<dv>(in[i] >> 4);
    }
}

void from_message(Poly& f, std::span<const uint8_t, 32> m) {
    for (std::size_t i = 0; i < 32; ++i)
        for (std::size_t j = 0; j < 8; ++j) {
            const int16_t bit = static_cast<int16_t>((m[i] >> j) & 1);
            // -bit is 0 or all ones, so the mask picks 0 or (q+1)/2 = 1665 without a branch; bit j
            // of byte i sets coefficient 8i + j.
            f.c[8 * i + j] = static_cast<int16_t>(-bit & ((q + 1) / 2));
        }
}

void to_message(std::span<uint8_t, 32> m, const Poly& f) {
    for (std::size_t i = 0; i < 32; ++i) {
        uint8_t byte = 0;
        // compress<1> gives 1 for values near q/2 and 0 near 0 or q, which recovers each message
        // bit from a noisy canonical coefficient.
        for (std::size_t j = 0; j < 8; ++j) byte |= static_cast<uint8_t>(compress<1>(f.c[8 * i + j]) << j);
        m[i] = byte;
    }
}

std::size_t reject_sample_portable(int16_t* out, std::size_t ctr, const uint8_t* buf, std::size_t len) {
    // Candidates are stored unconditionally and the count advanced by the
    // comparison, which avoids a mispredicted branch for every fifth candidate.
    for (std::size_t pos = 0; pos + 3 <= len && ctr < n; pos += 3) {
        // Bytes 0x12, 0x34, 0x56 give d1 = 0x412 = 1042 and d2 = 0x563 = 1379, both below q and
        // kept.
        const uint16_t d1 = static_cast<uint16_t>(buf[pos] | (buf[pos + 1] & 0x0f) << 8);
        const uint16_t d2 = static_cast<uint16_t>(buf[pos + 1] >> 4 | buf[pos + 2] << 4);
        // The test is once per three bytes, so ctr can end at n + 1 and out[n] can be written;
        // callers copy only the first n entries.
        out[ctr] = static_cast<int16_t>(d1);
        ctr += d1 < q;
        out[ctr] = static_cast<int16_t>(d2);
        ctr += d2 < q;
    }
    return ctr;
}

namespace {

std::size_t reject_sample(int16_t* out, std::size_t ctr, const uint8_t* buf, std::size_t len) {
#ifdef HYLDREX_MLKEM_X86
    if (avx2_active()) return reject_sample_avx2(out, ctr, buf, len);
#endif
    return reject_sample_portable(out, ctr, buf, len);
}

// The SHAKE128 output of SampleNTT: whole blocks, and the bytes a 32-byte
// vector load past the last 24-byte group may touch.
template <std::size_t Blocks>
using XofBuffer = std::array<uint8_t, Blocks * Shake128::rate + reject_overread>;

}  // namespace

void sample_ntt(Poly& a, std::span<const uint8_t, 32> rho, uint8_t i, uint8_t j) {
    Shake128 xof;
    xof.absorb(rho);
    const uint8_t ij[2] = {i, j};
    xof.absorb(ij);
    // Three blocks almost always suffice (256 values need 384 bytes at an
    // acceptance rate of 3329/4096).
    XofBuffer<3> buf{};
    std::array<int16_t, n + reject_slack> c;
    xof.squeeze_blocks(std::span{buf}.first(3 * Shake128::rate));
    // The first pass reads three blocks; each later pass squeezes and samples one block more until
    // n values are kept.
    std::size_t ctr = reject_sample(c.data(), 0, buf.data(), 3 * Shake128::rate);
    while (ctr < n) {
        xof.squeeze_blocks(std::span{buf}.first(Shake128::rate));
        ctr = reject_sample(c.data(), ctr, buf.data(), Shake128::rate);
    }
    // Entries past n are surplus candidates and are dropped.
    std::copy(c.begin(), c.begin() + n, a.c.begin());
}

void sample_ntt_x4(const std::array<Poly*, 4>& a, std::span<const uint8_t, 32> rho,
                   const std::array<std::array<uint8_t, 2>, 4>& ij, std::size_t count) {
    // Each lane's input is rho followed by its two index bytes, 34 bytes in all.
    std::array<std::array<uint8_t, 34>, 4> in;
    std::array<std::span<const uint8_t>, 4> views;
    for (std::size_t t = 0; t < 4; ++t) {
        std::copy(rho.begin(), rho.end(), in[t].begin());
        in[t][32] = ij[t][0];
        in[t][33] = ij[t][1];
        views[t] = in[t];
    }
    ShakeX4<Shake128::rate> xof{views, count};
    std::array<XofBuffer<1>, 4> buf{};
    std::array<std::array<int16_t, n + reject_slack>, 4> c;
    std::array<std::size_t, 4> ctr{};
    // All four instances squeeze together each round, but only lanes t < count are sampled; a lane
    // already at n returns at once because both samplers stop when ctr >= n, so the loop runs
    // until the slowest lane is full.
    for (bool more = true; more;) {
        xof.squeeze_block({buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()});
        more = false;
        for (std::size_t t = 0; t < count; ++t) {
            ctr[t] = reject_sample(c[t].data(), ctr[t], buf[t].data(), Shake128::rate);
            more = more || ctr[t] < n;
        }
    }
    for (std::size_t t = 0; t < count; ++t) std::copy(c[t].begin(), c[t].begin() + n, a[t]->c.begin());
}

void sample_cbd2(Poly& f, std::span<const uint8_t, 128> b) {
    // Bit pairs summed in parallel: pair p of d holds b[2p] + b[2p+1]. Coefficient
    // 8i + j is (pair 2j) - (pair 2j + 1) of word i.
    for (std::size_t i = 0; i < n / 8; ++i) {
        const uint32_t t = load32_le(b.data() + 4 * i);
        // Example: low bits 1, 1, 0, 1 make pair 0 equal 2 and pair 1 equal 1, so coefficient 0 is
        // 2 - 1 = 1.
        const uint32_t d = (t & 0x55555555) + ((t >> 1) & 0x55555555);
        for (std::size_t j = 0; j < 8; ++j) {
            const int16_t x = static_cast<int16_t>((d >> (4 * j)) & 3);
            const int16_t y = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
            f.c[8 * i + j] = static_cast<int16_t>(x - y);
        }
    }
}

void sample_cbd2_prf_x4(const std::array<Poly*, 4>& f, std::span<const uint8_t, 32> s,
                        const std::array<uint8_t, 4>& b, std::size_t count) {
    std::array<std::array<uint8_t, 33>, 4> in;
    std::array<std::span<const uint8_t>, 4> views;
    for (std::size_t t = 0; t < 4; ++t) {
        std::copy(s.begin(), s.end(), in[t].begin());
        in[t][32] = b[t];
        views[t] = in[t];
    }
    static_assert(prf_eta2_bytes <= Shake256::rate, "one block of output is enough");
    std::array<std::array<uint8_t, Shake256::rate>, 4> buf;
    {
        // One block of SHAKE256 covers the 128 bytes each lane needs, so the instance is squeezed
        // once inside this scope.
        ShakeX4<Shake256::rate> prf{views, count};
        prf.squeeze_block({buf[0].data(), buf[1].data(), buf[2].data(), buf[3].data()});
    }
    for (std::size_t t = 0; t < count; ++t) sample_cbd2(*f[t], std::span{buf[t]}.first<prf_eta2_bytes>());
    // in holds copies of s and buf the PRF output of all four lanes, so both are overwritten
    // before return, including lanes past count.
    for (auto& x : buf) hyldrex::wipe(x);
    for (auto& x : in) hyldrex::wipe(x);
}

void wipe(Poly& f) {
    // The coefficient array is wiped as raw bytes, sizeof f.c = 512.
    hyldrex::wipe({reinterpret_cast<uint8_t*>(f.c.data()), sizeof f.c});
}

}  // namespace hyldrex::mlkem
