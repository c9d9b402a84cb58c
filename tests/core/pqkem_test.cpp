// ML-KEM-768: FIPS 203 known answers, accumulated runs, implicit rejection and
// byte conversions, and the Keccak sponges and modular arithmetic underneath.
#include <hyldrex/pqkem.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "../../core/src/mlkem/keccak.hpp"
#include "../../core/src/mlkem/kpke.hpp"
#include "../../core/src/mlkem/poly.hpp"
#include "../../core/src/mlkem/simd.hpp"
#include "testing.hpp"

namespace hyldrex::mlkem {

// How test names and failure messages show an implementation.
void PrintTo(Simd s, std::ostream* os) {
    *os << (s == Simd::Portable ? "portable" : s == Simd::Avx2 ? "AVX2" : "AVX2 + AVX-512VL Keccak");
}

}  // namespace hyldrex::mlkem

namespace hyldrex::pqkem {
namespace {

using test::to_hex;
using nlohmann::json;
namespace m = hyldrex::mlkem;

// The ML-KEM-768 vector files kept in tests/vectors/mlkem768.
json read_vectors(const std::string& name) {
    return json::parse(test::slurp(test::vector_dir() + "/mlkem768/" + name));
}

// A member that must be a string of hex digits; throws otherwise.
Bytes hex_at(const json& obj, const char* key) { return test::from_hex(obj.at(key).get<std::string>()); }
std::string str_at(const json& obj, const char* key) { return obj.at(key).get<std::string>(); }

// The accumulated test of that name in accumulated.json.
json accumulated_test(const std::string& name) {
    const json doc = read_vectors("accumulated.json");
    for (const json& t : doc.at("tests"))
        if (str_at(t, "name") == name) return t;
    throw std::runtime_error("accumulated.json: no test " + name);
}

Bytes span_bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

template <std::size_t N>
std::array<uint8_t, N> fixed(const Bytes& b) {
    if (b.size() != N) throw std::runtime_error("fixed: wrong length " + std::to_string(b.size()));
    std::array<uint8_t, N> out;
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

std::array<uint8_t, 64> seed_of(std::span<const uint8_t> d, std::span<const uint8_t> z) {
    std::array<uint8_t, 64> seed;
    std::copy(d.begin(), d.end(), seed.begin());
    std::copy(z.begin(), z.end(), seed.begin() + 32);
    return seed;
}

EncapsulationKey ek_of(const Bytes& b) {
    auto ek = encapsulation_key_from_bytes(b);
    if (!ek) throw std::runtime_error("fixture: bad encapsulation key length");
    return *ek;
}

Ciphertext ct_of(const Bytes& b) {
    auto ct = ciphertext_from_bytes(b);
    if (!ct) throw std::runtime_error("fixture: bad ciphertext length");
    return *ct;
}

std::array<uint8_t, 32> shake256_32(std::initializer_list<std::span<const uint8_t>> parts) {
    m::Shake256 x;
    for (auto p : parts) x.absorb(p);
    std::array<uint8_t, 32> out;
    x.squeeze(out);
    return out;
}

// Runs a test once per kernel implementation (portable, AVX2, AVX2 with the
// AVX-512VL Keccak), skipping those this processor cannot execute, and
// restores the detected one afterwards.
class EachSimd : public ::testing::TestWithParam<m::Simd> {
protected:
    void SetUp() override {
        if (!m::use_simd(GetParam())) GTEST_SKIP() << "this processor cannot run these kernels";
    }
    void TearDown() override { m::use_simd(m::detected_simd()); }
};

std::string simd_name(const ::testing::TestParamInfo<m::Simd>& info) {
    switch (info.param) {
    case m::Simd::Portable: return "Portable";
    case m::Simd::Avx2: return "Avx2";
    case m::Simd::Avx512: return "Avx512";
    }
    return "Unknown";
}

#define HYLDREX_EACH_SIMD(Suite)                                                                          \
    class Suite : public EachSimd {};                                                                     \
    INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::Values(m::Simd::Portable, m::Simd::Avx2, m::Simd::Avx512), \
                             simd_name)

// ---------------------------------------------------------------------------
// Keccak sponges

template <class Sponge>
Bytes hash_all(std::span<const uint8_t> in, std::size_t out_len) {
    Sponge s;
    s.absorb(in);
    Bytes out(out_len);
    s.squeeze(out);
    return out;
}

TEST(Sha3, MatchesPublishedKnownAnswers) {
    const std::map<std::string, std::function<Bytes(std::span<const uint8_t>, std::size_t)>> hashes = {
        {"SHA3-256", hash_all<m::Sha3_256>},
        {"SHA3-512", hash_all<m::Sha3_512>},
        {"SHAKE128", hash_all<m::Shake128>},
        {"SHAKE256", hash_all<m::Shake256>},
    };
    std::map<std::string, int> seen;
    for (const auto& c : test::read_vec(test::vector_dir() + "/sha3.vec")) {
        SCOPED_TRACE(c.section + " In=" + c.fields.at("In"));
        const Bytes in = c.bytes("In"), want = c.bytes("Out");
        EXPECT_EQ(to_hex(hashes.at(c.section)(in, want.size())), to_hex(want));
        ++seen[c.section];
    }
    // Every function must have been exercised by the file.
    for (const auto& [name, _] : hashes) EXPECT_GT(seen[name], 0) << name;
    EXPECT_EQ(to_hex(m::sha3_256(as_bytes("abc"))),
              "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
    EXPECT_EQ(to_hex(m::sha3_512(as_bytes(""))).substr(0, 32), "a69f73cca23a9ac5c8b567dc185a756e");
}

// Absorbing and squeezing in uneven pieces, across block boundaries, must give
// the same stream as doing each in one call.
template <class Sponge>
void check_piecewise() {
    Bytes in(3 * Sponge::rate + 17);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 3);
    const Bytes whole = hash_all<Sponge>(in, 5 * Sponge::rate + 9);

    const std::vector<std::size_t> cuts = {0, 1, 7, 8, Sponge::rate - 1, Sponge::rate, Sponge::rate + 1, 13};
    Sponge s;
    std::size_t pos = 0;
    for (std::size_t i = 0; pos < in.size(); ++i) {
        const std::size_t n = std::min(cuts[i % cuts.size()], in.size() - pos);
        s.absorb(std::span{in}.subspan(pos, n));
        pos += n;
    }
    Bytes out(whole.size());
    pos = 0;
    for (std::size_t i = 3; pos < out.size(); ++i) {
        const std::size_t n = std::min(cuts[i % cuts.size()], out.size() - pos);
        s.squeeze(std::span{out}.subspan(pos, n));
        pos += n;
    }
    EXPECT_EQ(to_hex(out), to_hex(whole));
}

TEST(Sha3, PiecewiseAbsorbAndSqueezeMatchOneCall) {
    check_piecewise<m::Sha3_256>();
    check_piecewise<m::Sha3_512>();
    check_piecewise<m::Shake128>();
    check_piecewise<m::Shake256>();
}

TEST(Sha3, BlockSqueezeContinuesTheByteStream) {
    const Bytes whole = hash_all<m::Shake128>(as_bytes("rho"), 4 * m::Shake128::rate);
    m::Shake128 s;
    s.absorb(as_bytes("rho"));
    Bytes out(4 * m::Shake128::rate);
    s.squeeze_blocks(std::span{out}.first(2 * m::Shake128::rate));
    s.squeeze(std::span{out}.subspan(2 * m::Shake128::rate, m::Shake128::rate));
    s.squeeze_blocks(std::span{out}.last(m::Shake128::rate));
    EXPECT_EQ(to_hex(out), to_hex(whole));
}

// Four parallel SHAKE instances give what four separate ones give, block after
// block, for inputs of different lengths up to one byte short of a block.
template <class Single, std::size_t Rate>
void check_four_way(std::size_t lanes) {
    std::array<Bytes, 4> in = {Bytes{}, Bytes{0x61}, Bytes(33, 0x5c), Bytes(Rate - 1, 0xa3)};
    for (std::size_t i = 0; i < in[3].size(); ++i) in[3][i] = static_cast<uint8_t>(i);
    m::ShakeX4<Rate> x4{{in[0], in[1], in[2], in[3]}, lanes};
    std::array<Bytes, 4> got;
    for (auto& g : got) g.resize(3 * Rate);
    for (std::size_t blk = 0; blk < 3; ++blk)
        x4.squeeze_block({got[0].data() + blk * Rate, got[1].data() + blk * Rate, got[2].data() + blk * Rate,
                          got[3].data() + blk * Rate});
    for (std::size_t t = 0; t < lanes; ++t)
        EXPECT_EQ(to_hex(got[t]), to_hex(hash_all<Single>(in[t], 3 * Rate))) << "instance " << t << " of " << lanes;
}

HYLDREX_EACH_SIMD(Sha3FourWay);

TEST_P(Sha3FourWay, MatchesFourSingleSponges) {
    for (const std::size_t lanes : {4, 2}) {
        check_four_way<m::Shake128, m::Shake128::rate>(lanes);
        check_four_way<m::Shake256, m::Shake256::rate>(lanes);
    }
}

// ---------------------------------------------------------------------------
// Modular arithmetic and the NTT, against their definitions

int mod_q(long long a) { return static_cast<int>(((a % m::q) + m::q) % m::q); }

TEST(MlKemArithmetic, BarrettReduceGivesTheCentredResidueOfEveryInt16) {
    for (int a = INT16_MIN; a <= INT16_MAX; ++a) {
        const int r = m::barrett_reduce(static_cast<int16_t>(a));
        ASSERT_EQ(mod_q(r), mod_q(a)) << a;
        ASSERT_LE(std::abs(r), (m::q - 1) / 2) << a;
        const int f = m::freeze(static_cast<int16_t>(a));
        ASSERT_TRUE(f >= 0 && f < m::q && mod_q(f) == mod_q(a)) << a;
    }
}

TEST(MlKemArithmetic, MontgomeryReduceDividesBy2To16WithinRange) {
    const long long limit = static_cast<long long>(m::q) << 15;
    for (long long a = -limit + 1; a < limit; a += 997) {
        const int r = m::montgomery_reduce(static_cast<int32_t>(a));
        ASSERT_EQ(mod_q(static_cast<long long>(r) << 16), mod_q(a)) << a;
        ASSERT_LT(std::abs(r), m::q) << a;
    }
}

// Compress_d(x) = round(2^d x / q) mod 2^d, halves rounded up, for every x;
// decompressing loses at most round(q / 2^(d+1)) (FIPS 203, section 4.2.1).
template <int D>
void check_compress() {
    const int bound = (m::q + (1 << D)) >> (D + 1);
    for (int x = 0; x < m::q; ++x) {
        const long long num = (static_cast<long long>(x) << (D + 1)) + m::q;
        const int want = static_cast<int>((num / (2 * m::q)) % (1 << D));
        const uint16_t y = m::compress<D>(static_cast<int16_t>(x));
        ASSERT_EQ(y, want) << "d=" << D << " x=" << x;
        const int back = m::decompress<D>(y);
        const int err = std::min(mod_q(back - x), mod_q(x - back));
        ASSERT_LE(err, bound) << "d=" << D << " x=" << x;
    }
}

TEST(MlKemArithmetic, CompressRoundsExactlyForEveryCoefficient) {
    check_compress<1>();
    check_compress<m::dv>();
    check_compress<m::du>();
    EXPECT_EQ(m::decompress<1>(1), 1665);
}

int pow_q(int b, int e) {
    long long r = 1;
    for (int i = 0; i < e; ++i) r = r * b % m::q;
    return static_cast<int>(r);
}

int bit_rev7(int i) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
    return r;
}

m::Poly random_poly(std::mt19937& rng, int bound) {
    std::uniform_int_distribution<int> dist(-bound, bound);
    m::Poly f;
    for (auto& c : f.c) c = static_cast<int16_t>(dist(rng));
    return f;
}

// Inputs at the edges of the ranges the kernels promise to handle, and random ones.
std::vector<m::Poly> edge_polys(int bound) {
    std::mt19937 rng{static_cast<unsigned>(bound)};
    std::vector<m::Poly> out = {random_poly(rng, bound), random_poly(rng, bound)};
    for (const int pattern : {0, 1, 2}) {
        m::Poly f;
        for (std::size_t i = 0; i < m::n; ++i)
            f.c[i] = static_cast<int16_t>(pattern == 0 ? bound : pattern == 1 ? -bound : (i % 2 ? bound : -bound));
        out.push_back(f);
    }
    return out;
}

// f_hat[2i + b] = sum_j f[2j + b] zeta^((2 BitRev7(i) + 1) j) mod q, zeta = 17.
std::array<int, 256> ntt_by_definition(const m::Poly& f) {
    std::array<int, 256> out{};
    for (int i = 0; i < 128; ++i) {
        const int w = pow_q(17, 2 * bit_rev7(i) + 1);
        for (int b = 0; b < 2; ++b) {
            long long sum = 0, wj = 1;
            for (int j = 0; j < 128; ++j) {
                sum = (sum + f.c[2 * j + b] * wj) % m::q;
                wj = wj * w % m::q;
            }
            out[2 * i + b] = mod_q(sum);
        }
    }
    return out;
}

HYLDREX_EACH_SIMD(MlKemNtt);

TEST_P(MlKemNtt, ForwardMatchesItsDefinition) {
    for (const m::Poly& f : edge_polys(m::q - 1)) {
        m::Poly fast = f;
        m::ntt(fast);
        const auto want = ntt_by_definition(f);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(mod_q(fast.c[i]), want[i]) << "index " << i;
            ASSERT_LE(std::abs(fast.c[i]), (m::q - 1) / 2) << "index " << i;
        }
    }
}

TEST_P(MlKemNtt, InverseUndoesForwardTimes2To16) {
    // inv_ntt(g) = 2^16 NTT^-1(g), so NTT(inv_ntt(g)) = 2^16 g, for inputs up to q - 1.
    for (const m::Poly& g : edge_polys(m::q - 1)) {
        m::Poly f = g;
        m::inv_ntt(f);
        for (int i = 0; i < 256; ++i) ASSERT_LT(std::abs(f.c[i]), m::q) << "index " << i;
        const auto back = ntt_by_definition(f);
        for (int i = 0; i < 256; ++i) ASSERT_EQ(back[i], mod_q(static_cast<long long>(g.c[i]) << 16)) << "index " << i;
    }
}

TEST_P(MlKemNtt, ProductIsTheNegacyclicProduct) {
    // sum_j a_j * b_j in Z_q[X]/(X^256 + 1) by schoolbook, against
    // NTT^-1(sum_j NTT(a_j) o NTT(b_j)), whose Montgomery factors must cancel.
    std::mt19937 rng{768};
    m::PolyVec a, b;
    for (auto& p : a) p = random_poly(rng, m::q - 1);
    for (auto& p : b) p = random_poly(rng, 2);
    std::array<long long, 256> want{};
    for (std::size_t j = 0; j < m::k; ++j)
        for (int x = 0; x < 256; ++x)
            for (int y = 0; y < 256; ++y) {
                const long long p = static_cast<long long>(a[j].c[x]) * b[j].c[y];
                if (x + y < 256) want[x + y] += p;
                else want[x + y - 256] -= p;
            }
    for (auto& p : a) m::ntt(p);
    for (auto& p : b) m::ntt(p);
    m::Poly r;
    m::multiply_ntts_acc(r, a, b);
    m::inv_ntt(r);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(mod_q(r.c[i]), mod_q(want[i])) << i;
        ASSERT_LT(std::abs(r.c[i]), m::q);
    }
}

// The AVX2 kernels reduce at the same steps as the portable ones, so they must
// agree bit for bit, also on inputs at the edges of their ranges.
TEST(MlKemSimd, Avx2KernelsEqualPortableBitForBit) {
#ifdef HYLDREX_MLKEM_X86
    if (m::detected_simd() == m::Simd::Portable) GTEST_SKIP() << "no AVX2 here";
    for (const m::Poly& f : edge_polys(m::q - 1)) {
        m::Poly x = f, y = f;
        m::ntt_portable(x);
        m::ntt_avx2(y);
        EXPECT_EQ(x.c, y.c) << "ntt";
        x = f;
        y = f;
        m::inv_ntt_portable(x);
        m::inv_ntt_avx2(y);
        EXPECT_EQ(x.c, y.c) << "inv_ntt";
    }
    const auto wide = edge_polys(m::q);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const m::PolyVec a = {wide[i], wide[(i + 1) % wide.size()], wide[(i + 2) % wide.size()]};
        const m::PolyVec b = {wide[(i + 3) % wide.size()], wide[i], wide[(i + 4) % wide.size()]};
        m::Poly x, y;
        m::multiply_ntts_acc_portable(x, a, b);
        m::multiply_ntts_acc_avx2(y, a, b);
        EXPECT_EQ(x.c, y.c) << "multiply_ntts_acc, case " << i;
    }
    // ByteDecode12 of arbitrary bytes, so every 12-bit value up to 4095 occurs.
    std::mt19937 bytes_rng{12};
    for (int round = 0; round < 50; ++round) {
        std::array<uint8_t, m::poly_bytes> enc;
        for (auto& b : enc) b = static_cast<uint8_t>(round == 0 ? 0xff : bytes_rng());
        m::Poly x, y;
        m::byte_decode12_portable(x, enc);
        m::byte_decode12_avx2(y, enc);
        EXPECT_EQ(x.c, y.c) << "byte_decode12, round " << round;
    }

    // Rejection sampling: the first n kept values and whether n was reached, from
    // random bytes and from bytes dense with candidates at q - 1, q and 4095.
    std::mt19937 rng{3329};
    for (int round = 0; round < 200; ++round) {
        std::array<uint8_t, 3 * m::Shake128::rate + m::reject_overread> buf{};
        for (std::size_t i = 0; i < 3 * m::Shake128::rate; i += 3) {
            const std::array<uint16_t, 4> edge = {3328, 3329, 4095, static_cast<uint16_t>(rng() & 0xfff)};
            const uint16_t d1 = round % 2 ? edge[rng() % 4] : rng() & 0xfff;
            const uint16_t d2 = round % 2 ? edge[rng() % 4] : rng() & 0xfff;
            buf[i] = static_cast<uint8_t>(d1);
            buf[i + 1] = static_cast<uint8_t>(d1 >> 8 | (d2 & 0x0f) << 4);
            buf[i + 2] = static_cast<uint8_t>(d2 >> 4);
        }
        // Start part-way, as later blocks do, then feed one block at a time.
        const std::size_t start = rng() % 200;
        std::array<int16_t, m::n + m::reject_slack> x{}, y{};
        std::size_t cx = start, cy = start;
        for (std::size_t blk = 0; blk < 3; ++blk) {
            cx = m::reject_sample_portable(x.data(), cx, buf.data() + blk * m::Shake128::rate, m::Shake128::rate);
            cy = m::reject_sample_avx2(y.data(), cy, buf.data() + blk * m::Shake128::rate, m::Shake128::rate);
            ASSERT_EQ(cx >= m::n, cy >= m::n) << "round " << round << " block " << blk;
            if (cx < m::n) {
                ASSERT_EQ(cx, cy);
            }
        }
        const std::size_t kept = std::min(cx, m::n);
        EXPECT_TRUE(std::equal(x.begin() + start, x.begin() + kept, y.begin() + start)) << "round " << round;
        for (std::size_t i = start; i < kept; ++i) ASSERT_LT(x[i], m::q);
    }

    m::KeccakX4 s1, s2;
    for (std::size_t i = 0; i < s1.s.size(); ++i) s1.s[i] = s2.s[i] = 0x9e3779b97f4a7c15ULL * (i + 1);
    m::KeccakX4 s3 = s1;
    m::keccak_f1600_x4_portable(s1);
    m::keccak_f1600_x4_avx2(s2);
    EXPECT_EQ(s1.s, s2.s) << "keccak_f1600_x4_avx2";
    if (m::detected_simd() == m::Simd::Avx512) {
        m::keccak_f1600_x4_avx512(s3);
        EXPECT_EQ(s1.s, s3.s) << "keccak_f1600_x4_avx512";
    }
#else
    GTEST_SKIP() << "no x86-64 kernels in this build";
#endif
}

// ---------------------------------------------------------------------------
// Known answers

struct Kat {
    int64_t id;
    std::string kind;
    Bytes d, z, msg, ek, dk, ct, ss, ct_flipped, ss_reject;
};

const std::vector<Kat>& kats() {
    static const std::vector<Kat> cases = [] {
        const json doc = read_vectors("kat.json");
        if (str_at(doc, "parameter_set") != "ML-KEM-768") throw std::runtime_error("kat.json: wrong parameter set");
        std::vector<Kat> out;
        for (const json& c : doc.at("cases")) {
            out.push_back({c.at("id").get<int64_t>(), str_at(c, "kind"), hex_at(c, "d"), hex_at(c, "z"),
                           hex_at(c, "m"), hex_at(c, "ek"), hex_at(c, "dk"), hex_at(c, "ct"), hex_at(c, "ss"),
                           hex_at(c, "ct_flipped"), hex_at(c, "ss_reject")});
        }
        return out;
    }();
    return cases;
}

TEST(MlKemKat, FileHasTheDocumentedShape) {
    const auto& cases = kats();
    ASSERT_EQ(cases.size(), 29u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Kat& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(c.id));
        EXPECT_EQ(c.id, static_cast<int64_t>(i));
        EXPECT_EQ(c.kind, i < 25 ? "stream" : "edge");
        EXPECT_EQ(c.ek.size(), encapsulation_key_size);
        EXPECT_EQ(c.dk.size(), decapsulation_key_size);
        EXPECT_EQ(c.ct.size(), ciphertext_size);
        ASSERT_EQ(c.ct_flipped.size(), ciphertext_size);
        Bytes flipped = c.ct;
        flipped[0] ^= 0x01;
        EXPECT_EQ(flipped, c.ct_flipped);
    }
}

TEST(MlKemKat, SeedsAreTheDocumentedShake128StreamAndEdgeSeeds) {
    const json doc = read_vectors("kat.json");
    const json& stream = doc.at("seed_stream");
    ASSERT_EQ(str_at(stream, "xof"), "SHAKE128");
    m::Shake128 rng;
    rng.absorb(as_bytes(str_at(stream, "input_ascii")));
    const Bytes start = hex_at(stream, "first_16_output_bytes");

    const auto& cases = kats();
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        std::array<uint8_t, 32> d, z, msg;
        rng.squeeze(d);
        rng.squeeze(z);
        rng.squeeze(msg);
        if (i == 0) {
            EXPECT_EQ(to_hex(std::span{d}.first(16)), to_hex(start));
        }
        EXPECT_EQ(to_hex(d), to_hex(cases[i].d));
        EXPECT_EQ(to_hex(z), to_hex(cases[i].z));
        EXPECT_EQ(to_hex(msg), to_hex(cases[i].msg));
    }
    // Edge cases 25..28: (d, z, m) from all-00 and all-ff.
    const Bytes zeros(32, 0x00), ones(32, 0xff);
    const std::vector<std::array<const Bytes*, 3>> edges = {
        {&zeros, &zeros, &zeros}, {&ones, &ones, &ones}, {&zeros, &zeros, &ones}, {&ones, &ones, &zeros}};
    for (std::size_t i = 0; i < edges.size(); ++i) {
        const Kat& c = cases[25 + i];
        EXPECT_EQ(c.d, *edges[i][0]) << c.id;
        EXPECT_EQ(c.z, *edges[i][1]) << c.id;
        EXPECT_EQ(c.msg, *edges[i][2]) << c.id;
    }
}

HYLDREX_EACH_SIMD(MlKemKnownAnswers);

TEST_P(MlKemKnownAnswers, KeyGenEncapsDecapsMatchEveryCase) {
    for (const Kat& c : kats()) {
        SCOPED_TRACE("case " + std::to_string(c.id));
        const auto seed = seed_of(c.d, c.z);
        const auto [dk, ek] = generate_from_seed(seed);
        EXPECT_EQ(to_hex(encapsulation_key_to_bytes(ek)), to_hex(c.ek));
        EXPECT_EQ(to_hex(decapsulation_key_to_bytes(dk)), to_hex(c.dk));

        const auto [ct, ss] = encapsulate_with(ek, fixed<32>(c.msg));
        EXPECT_EQ(to_hex(ciphertext_to_bytes(ct)), to_hex(c.ct));
        EXPECT_EQ(to_hex(ss.view()), to_hex(c.ss));

        // Decapsulation from the recorded bytes alone, through the conversions.
        const auto dk_in = decapsulation_key_from_bytes(c.dk);
        ASSERT_TRUE(dk_in);
        EXPECT_EQ(to_hex(decapsulate(*dk_in, ct_of(c.ct)).view()), to_hex(c.ss));
        EXPECT_EQ(to_hex(decapsulate(*dk_in, ct_of(c.ct_flipped)).view()), to_hex(c.ss_reject));
    }
}

// A changed byte anywhere in the ciphertext (either half) gives J(z || c'),
// never the real secret: the re-encryption comparison covers every byte.
TEST(MlKemDecaps, AnyChangedCiphertextByteGivesTheRejectionKey) {
    const Kat& c = kats()[3];
    const auto dk = decapsulation_key_from_bytes(c.dk);
    ASSERT_TRUE(dk);
    const auto z = std::span<const uint8_t>{c.dk}.last(32);
    for (const std::size_t pos : {std::size_t{1}, std::size_t{319}, std::size_t{959}, std::size_t{960},
                                  std::size_t{1087}}) {
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            SCOPED_TRACE("byte " + std::to_string(pos) + " xor " + std::to_string(flip));
            Bytes bad = c.ct;
            bad[pos] ^= flip;
            const SharedSecret got = decapsulate(*dk, ct_of(bad));
            EXPECT_EQ(to_hex(got.view()), to_hex(shake256_32({z, bad})));
            EXPECT_NE(to_hex(got.view()), to_hex(c.ss));
        }
    }
}

TEST(MlKemDecaps, CiphertextForAnotherKeyGivesAnUnrelatedSecret) {
    const auto [dk_a, ek_a] = generate();
    const auto [dk_b, ek_b] = generate();
    const auto [ct, ss] = encapsulate(ek_a);
    EXPECT_EQ(to_hex(decapsulate(dk_a, ct).view()), to_hex(ss.view()));

    const SharedSecret other = decapsulate(dk_b, ct);
    EXPECT_EQ(other.size(), shared_secret_size);
    EXPECT_NE(to_hex(other.view()), to_hex(ss.view()));
    const auto z_b = decapsulation_key_to_bytes(dk_b).last(32);
    EXPECT_EQ(to_hex(other.view()), to_hex(shake256_32({z_b, ciphertext_to_bytes(ct)})));
}

TEST(MlKemRandom, FreshKeysAndEncapsulationsDiffer) {
    const auto [dk1, ek1] = generate();
    const auto [dk2, ek2] = generate();
    EXPECT_NE(to_hex(encapsulation_key_to_bytes(ek1)), to_hex(encapsulation_key_to_bytes(ek2)));
    EXPECT_NE(to_hex(decapsulation_key_to_bytes(dk1).last(32)), to_hex(decapsulation_key_to_bytes(dk2).last(32)));
    const auto [ct1, ss1] = encapsulate(ek1);
    const auto [ct2, ss2] = encapsulate(ek1);
    EXPECT_NE(to_hex(ciphertext_to_bytes(ct1)), to_hex(ciphertext_to_bytes(ct2)));
    EXPECT_NE(to_hex(ss1.view()), to_hex(ss2.view()));
    EXPECT_EQ(to_hex(decapsulate(dk1, ct2).view()), to_hex(ss2.view()));
}

// ---------------------------------------------------------------------------
// Byte conversions

TEST(MlKemBytes, ConversionsRefuseEveryOtherLength) {
    // Keys must also pass their content checks (see MlKemInputChecks below),
    // so the accepted inputs are a generated key pair; any ciphertext bytes serve.
    struct Case {
        const char* what;
        std::size_t size;
        std::vector<Bytes> valid;
        std::function<bool(std::span<const uint8_t>)> accepts;
    };
    const Kat& k = kats()[0];
    const std::vector<Case> cases = {
        {"encapsulation key", encapsulation_key_size, {k.ek, Bytes(encapsulation_key_size, 0x00)},
         [](auto in) { return encapsulation_key_from_bytes(in).has_value(); }},
        {"decapsulation key", decapsulation_key_size, {k.dk},
         [](auto in) { return decapsulation_key_from_bytes(in).has_value(); }},
        {"ciphertext", ciphertext_size, {Bytes(ciphertext_size, 0x00), Bytes(ciphertext_size, 0xff)},
         [](auto in) { return ciphertext_from_bytes(in).has_value(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::size_t len : {std::size_t{0}, c.size - 1, c.size + 1, 2 * c.size})
            EXPECT_FALSE(c.accepts(Bytes(len, 0x5a))) << len;
        for (const Bytes& v : c.valid) EXPECT_TRUE(c.accepts(v));
    }
    EXPECT_EQ(encapsulation_key_size, 1184u);
    EXPECT_EQ(decapsulation_key_size, 2400u);
    EXPECT_EQ(ciphertext_size, 1088u);
}

TEST(MlKemBytes, ConversionsRoundTripTheExactBytes) {
    const Kat& c = kats()[0];
    EXPECT_EQ(span_bytes(encapsulation_key_to_bytes(ek_of(c.ek))), c.ek);
    EXPECT_EQ(span_bytes(ciphertext_to_bytes(ct_of(c.ct))), c.ct);
    const auto dk = decapsulation_key_from_bytes(c.dk);
    ASSERT_TRUE(dk);
    EXPECT_EQ(span_bytes(decapsulation_key_to_bytes(*dk)), c.dk);
}

// Sets 12-bit value `index` of an encoded vector (pairs share three bytes).
void set_coefficient(Bytes& ek, std::size_t index, uint16_t value) {
    const std::size_t at = 3 * (index / 2);
    if (index % 2 == 0) {
        ek[at] = static_cast<uint8_t>(value);
        ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0xf0) | value >> 8);
    } else {
        ek[at + 1] = static_cast<uint8_t>((ek[at + 1] & 0x0f) | (value & 0x0f) << 4);
        ek[at + 2] = static_cast<uint8_t>(value >> 4);
    }
}

// ByteDecode12 reduces mod q, so a key holding 12-bit values of q or more
// encrypts as the key with those values reduced would, with r taken from the
// hash of its own bytes. The keys are those of modulus_check.json: case 0's
// key with 245 + q where it holds 245 (the same key mod q), and with the
// largest 12-bit value. encapsulation_key_from_bytes refuses such a key; it
// is built directly here to pin down what encapsulation itself does.
TEST(MlKemBytes, UnreducedEncapsulationKeyIsReadModQ) {
    const Kat& c = kats()[0];
    const json doc = read_vectors("modulus_check.json");
    ASSERT_EQ(doc.at("non_reduced_eks").size(), 2u);
    for (const json& k : doc.at("non_reduced_eks")) {
        const auto index = k.at("coefficient_index").get<std::size_t>();
        const auto value = k.at("new_value").get<uint16_t>();
        SCOPED_TRACE("key " + str_at(k, "label") + ", coefficient " + std::to_string(index));
        const Bytes unreduced = hex_at(k, "ek");
        ASSERT_GE(value, m::q);
        // The file's key is case 0's with that one value changed, as the reduced
        // twin below is built.
        Bytes edited = c.ek, reduced = c.ek;
        set_coefficient(edited, index, value);
        ASSERT_EQ(to_hex(unreduced), to_hex(edited));
        set_coefficient(reduced, index, static_cast<uint16_t>(value % m::q));
        ASSERT_NE(unreduced, reduced);
        const auto [ct, ss] = encapsulate_with(EncapsulationKey{fixed<encapsulation_key_size>(unreduced)},
                                               fixed<32>(c.msg));

        // K-PKE.Encrypt under the reduced key with r = G(m || H(unreduced))[32:64].
        m::Sha3_512 g;
        g.absorb(c.msg);
        g.absorb(m::sha3_256(unreduced));
        std::array<uint8_t, 64> kr;
        g.squeeze(kr);
        std::array<uint8_t, ciphertext_size> want;
        m::kpke_encrypt(fixed<encapsulation_key_size>(reduced), fixed<32>(c.msg),
                        std::span<const uint8_t, 32>{kr.data() + 32, 32}, want);
        EXPECT_EQ(to_hex(ciphertext_to_bytes(ct)), to_hex(want));
        EXPECT_EQ(to_hex(ss.view()), to_hex(std::span{kr}.first(32)));
    }
}

// ---------------------------------------------------------------------------
// Accumulated runs: 10,000 key pairs, encapsulations and decapsulations hashed
// into one digest each.

struct Iteration {
    std::array<uint8_t, 32> d, z, msg;
};

HYLDREX_EACH_SIMD(MlKemAccumulated);

// Compares the digest so far with the recorded one after `i` iterations, where one is recorded.
template <typename Accumulator>
void check_checkpoint(const Accumulator& acc, const json& checkpoints, int i, int& checked) {
    const std::string n = std::to_string(i);
    if (!checkpoints.contains(n)) return;
    auto snapshot = acc.clone();
    std::array<uint8_t, 32> digest;
    snapshot.squeeze(digest);
    ASSERT_EQ(to_hex(digest), str_at(checkpoints, n.c_str())) << "after " << n << " iterations";
    ++checked;
}

TEST_P(MlKemAccumulated, ProjectSha3DigestOverTenThousandIterations) {
    const json test = accumulated_test("project_sha3_accumulated");
    ASSERT_EQ(test.at("iterations").get<int>(), 10000);
    const json& checkpoints = test.at("digest_after_first_n_iterations");
    const json& first = test.at("first_iteration");

    m::Shake128 rng;
    rng.absorb(as_bytes(str_at(test.at("rng"), "input_ascii")));
    m::Sha3_256 acc;
    int checked = 0;
    for (int i = 1; i <= 10000; ++i) {
        Iteration it;
        rng.squeeze(it.d);
        rng.squeeze(it.z);
        rng.squeeze(it.msg);
        const auto [dk, ek] = generate_from_seed(seed_of(it.d, it.z));
        const auto [ct, ss] = encapsulate_with(ek, it.msg);
        const SharedSecret back = decapsulate(dk, ct);
        ASSERT_EQ(to_hex(back.view()), to_hex(ss.view())) << "iteration " << i - 1;
        if (i == 1) {
            EXPECT_EQ(to_hex(it.d), str_at(first, "d"));
            EXPECT_EQ(to_hex(it.z), str_at(first, "z"));
            EXPECT_EQ(to_hex(it.msg), str_at(first, "m"));
            EXPECT_EQ(to_hex(m::sha3_256(ek.bytes)), str_at(first, "sha3_256_ek"));
            EXPECT_EQ(to_hex(m::sha3_256(ct.bytes)), str_at(first, "sha3_256_ct"));
            EXPECT_EQ(to_hex(ss.view()), str_at(first, "ss"));
        }
        acc.absorb(ek.bytes);
        acc.absorb(ct.bytes);
        acc.absorb(ss.view());
        ASSERT_NO_FATAL_FAILURE(check_checkpoint(acc, checkpoints, i, checked));
    }
    EXPECT_EQ(checked, 5);
    std::array<uint8_t, 32> digest;
    acc.squeeze(digest);
    EXPECT_EQ(to_hex(digest), str_at(test, "expected_digest"));
}

TEST_P(MlKemAccumulated, C2spDigestOverTenThousandIterations) {
    const json test = accumulated_test("c2sp_cctv_accumulated_pq_crystals");
    ASSERT_EQ(test.at("iterations").get<int>(), 10000);
    ASSERT_EQ(str_at(test, "expected_digest"), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
    const json& checkpoints = test.at("digest_after_first_n_iterations");

    m::Shake128 rng;  // absorbs nothing
    m::Shake128 acc;
    int checked = 0;
    for (int i = 1; i <= 10000; ++i) {
        Iteration it;
        std::array<uint8_t, ciphertext_size> random_ct;
        rng.squeeze(it.d);
        rng.squeeze(it.z);
        rng.squeeze(it.msg);
        rng.squeeze(random_ct);
        if (i == 1) {
            EXPECT_EQ(to_hex(std::span{it.d}.first(16)), str_at(test.at("rng"), "first_16_output_bytes"));
        }
        const auto [dk, ek] = generate_from_seed(seed_of(it.d, it.z));
        const auto [ct, k] = encapsulate_with(ek, it.msg);
        ASSERT_EQ(to_hex(decapsulate(dk, ct).view()), to_hex(k.view())) << "iteration " << i - 1;
        const SharedSecret k_reject = decapsulate(dk, Ciphertext{random_ct});
        acc.absorb(ek.bytes);
        acc.absorb(dk.bytes.view());
        acc.absorb(ct.bytes);
        acc.absorb(k.view());
        acc.absorb(k_reject.view());
        ASSERT_NO_FATAL_FAILURE(check_checkpoint(acc, checkpoints, i, checked));
    }
    EXPECT_EQ(checked, 3);
    std::array<uint8_t, 32> digest;
    acc.squeeze(digest);
    EXPECT_EQ(to_hex(digest), str_at(test, "expected_digest"));
}

// ---------------------------------------------------------------------------
// Input checks on keys from outside (FIPS 203, sections 7.2 and 7.3)

std::vector<test::VecCase> input_check_cases(const std::string& section) {
    std::vector<test::VecCase> out;
    for (auto& c : test::read_vec(test::vector_dir() + "/mlkem768_input_checks.vec"))
        if (c.section == section) out.push_back(c);
    if (out.empty()) throw std::runtime_error("no input-check vectors for " + section);
    return out;
}

TEST(MlKemInputChecks, EncapsulationKeysHoldingAValueOfQOrMoreAreRefused) {
    const Bytes valid = input_check_cases("ValidKeyPair").front().bytes("Ek");
    const auto accepted = encapsulation_key_from_bytes(valid);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(span_bytes(encapsulation_key_to_bytes(*accepted)), valid);

    // The recorded keys differ from the valid one in the one coefficient named.
    for (const auto& c : input_check_cases("UnreducedEncapsulationKey")) {
        const Bytes unreduced = c.bytes("Ek");
        Bytes rebuilt = valid;
        set_coefficient(rebuilt, std::stoul(c.fields.at("Coefficient")),
                        static_cast<uint16_t>(std::stoul(c.fields.at("Value"))));
        ASSERT_EQ(rebuilt, unreduced) << c.fields.at("Coefficient");
        EXPECT_FALSE(encapsulation_key_from_bytes(unreduced)) << c.fields.at("Coefficient");
    }

    // Every position of all three polynomials, even and odd halves of each
    // three-byte pair, at the edge: q - 1 passes, q and 4095 do not.
    for (std::size_t index = 0; index < 3 * 256; ++index) {
        for (const uint16_t value : {uint16_t{3328}, uint16_t{3329}, uint16_t{4095}}) {
            Bytes edited = valid;
            set_coefficient(edited, index, value);
            EXPECT_EQ(encapsulation_key_from_bytes(edited).has_value(), value < 3329)
                << "coefficient " << index << " = " << value;
        }
    }
    // The 32-byte seed rho after the vector is not a coefficient: any value passes.
    Bytes rho_ff = valid;
    std::fill(rho_ff.end() - 32, rho_ff.end(), 0xff);
    EXPECT_TRUE(encapsulation_key_from_bytes(rho_ff));
}

TEST(MlKemInputChecks, DecapsulationKeysMustCarryTheHashOfAValidEmbeddedKey) {
    // dk = dk_PKE (1152) || ek (1184) || H(ek) (32) || z (32)
    const Bytes valid = input_check_cases("ValidKeyPair").front().bytes("Dk");
    constexpr std::size_t ek_at = 1152, h_at = 2336, z_at = 2368;
    const auto rehash = [&](Bytes& dk) {
        const auto h = m::sha3_256(std::span<const uint8_t>{dk}.subspan(ek_at, encapsulation_key_size));
        std::copy(h.begin(), h.end(), dk.begin() + h_at);
    };
    const auto embedded_coefficient = [&](Bytes& dk, std::size_t index, uint16_t value) {
        Bytes ek(dk.begin() + ek_at, dk.begin() + h_at);
        set_coefficient(ek, index, value);
        std::copy(ek.begin(), ek.end(), dk.begin() + ek_at);
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> edit;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as generated", [](Bytes&) {}, true},
        {"first hash byte flipped", [&](Bytes& dk) { dk[h_at] ^= 0x01; }, false},
        {"last hash byte flipped", [&](Bytes& dk) { dk[z_at - 1] ^= 0x80; }, false},
        {"embedded key byte changed, hash kept", [&](Bytes& dk) { dk[ek_at + 600] ^= 0x01; }, false},
        {"embedded key seed changed, hash kept", [&](Bytes& dk) { dk[h_at - 1] ^= 0x01; }, false},
        {"embedded key unreduced, hash recomputed",
         [&](Bytes& dk) {
             embedded_coefficient(dk, 767, 4095);
             rehash(dk);
         },
         false},
        {"embedded key changed but reduced, hash recomputed",
         [&](Bytes& dk) {
             embedded_coefficient(dk, 767, 3328);
             rehash(dk);
         },
         true},
        {"z changed", [&](Bytes& dk) { dk[z_at] ^= 0x01; }, true},
    };
    for (const auto& c : cases) {
        Bytes dk = valid;
        c.edit(dk);
        EXPECT_EQ(decapsulation_key_from_bytes(dk).has_value(), c.accepted) << c.what;
    }
}

}  // namespace
}  // namespace hyldrex::pqkem
