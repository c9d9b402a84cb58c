// Proof of work: stamp hashes against OpenSSL's SHA-256 for every
// implementation and many challenge lengths, the zero-bit count, and the
// search, single- and multi-threaded.
#include <hyldrex/pow.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "../../core/src/pow_search.hpp"
#include "../../core/src/sha256_block.hpp"
#include "testing.hpp"

namespace hyldrex::pow {

void PrintTo(Impl impl, std::ostream* os) { *os << (impl == Impl::ShaNi ? "SHA extensions" : "portable"); }

namespace {

using test::from_hex;

// The stamp hash straight from its definition: OpenSSL's SHA-256 over the
// whole concatenation.
StampHash reference_stamp(std::span<const uint8_t> challenge, uint64_t nonce) {
    Bytes msg(stamp_label.begin(), stamp_label.end());
    msg.insert(msg.end(), challenge.begin(), challenge.end());
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<uint8_t>(nonce >> (8 * i)));
    StampHash out{};
    unsigned len = 0;
    if (EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
        throw std::runtime_error("EVP_Digest");
    return out;
}

bool reference_meets(std::span<const uint8_t> challenge, uint8_t difficulty, uint64_t nonce) {
    return leading_zero_bits(reference_stamp(challenge, nonce)) >= difficulty;
}

// The smallest nonce that meets the difficulty, by trying each in turn.
uint64_t reference_first(std::span<const uint8_t> challenge, uint8_t difficulty) {
    uint64_t n = 0;
    while (!reference_meets(challenge, difficulty, n)) ++n;
    return n;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

std::vector<Impl> impls() {
    std::vector<Impl> out{Impl::Portable};
    if (sha256_block::sha_ni_available()) out.push_back(Impl::ShaNi);
    return out;
}

// The relay's challenge: op, token, timestamp, salt, blob hash.
constexpr std::size_t relay_challenge_size = 81;

class PowImpl : public testing::TestWithParam<Impl> {};

INSTANTIATE_TEST_SUITE_P(Each, PowImpl, testing::ValuesIn(impls()),
                         [](const auto& info) { return info.param == Impl::ShaNi ? "ShaNi" : "Portable"; });

// Lengths 0 to 200 put the nonce at every offset of the last block, across
// the block boundary and with the padding in a block of its own.
TEST_P(PowImpl, StampHashMatchesSha256OfTheConcatenation) {
    std::mt19937_64 rng{1};
    const uint64_t nonces[] = {0, 1, 0x0102030405060708, 0x8000000000000000, std::numeric_limits<uint64_t>::max()};
    for (std::size_t len = 0; len <= 200; ++len) {
        const Bytes challenge = random_bytes(rng, len);
        for (uint64_t n : nonces)
            ASSERT_EQ(stamp_hash_with(GetParam(), challenge, n), reference_stamp(challenge, n))
                << "challenge of " << len << " bytes, nonce " << n;
    }
}

TEST_P(PowImpl, OneThreadFindsTheSmallestNonceAtEveryChallengeLength) {
    std::mt19937_64 rng{2};
    for (std::size_t len = 0; len <= 140; ++len) {
        const Bytes challenge = random_bytes(rng, len);
        const uint8_t difficulty = static_cast<uint8_t>(1 + len % 8);
        std::atomic<uint64_t> tries{0};
        const auto n = solve_with(GetParam(), 1, challenge, difficulty, &tries);
        ASSERT_TRUE(n) << len;
        ASSERT_EQ(*n, reference_first(challenge, difficulty)) << "challenge of " << len << " bytes";
        EXPECT_EQ(tries.load(), *n + 1) << "every nonce up to the answer is counted once";
    }
}

TEST_P(PowImpl, RelayChallengeSolvesAtDifficultiesZeroToSixteen) {
    std::mt19937_64 rng{3};
    for (int d = 0; d <= 16; ++d) {
        const auto difficulty = static_cast<uint8_t>(d);
        const Bytes challenge = random_bytes(rng, relay_challenge_size);
        const auto one = solve_with(GetParam(), 1, challenge, difficulty);
        ASSERT_TRUE(one);
        if (d <= 12) {
            EXPECT_EQ(*one, reference_first(challenge, difficulty)) << "difficulty " << d;
        } else {
            EXPECT_TRUE(reference_meets(challenge, difficulty, *one)) << "difficulty " << d;
        }
        for (unsigned threads : {2u, 3u}) {
            std::atomic<uint64_t> tries{0};
            const auto many = solve_with(GetParam(), threads, challenge, difficulty, &tries);
            ASSERT_TRUE(many);
            EXPECT_TRUE(reference_meets(challenge, difficulty, *many)) << "difficulty " << d << ", " << threads;
            if (d > 0) {
                EXPECT_GE(tries.load(), 1u);
            }
        }
    }
}

TEST(Pow, DifficultyZeroSolvesWithZeroAndAcceptsEveryNonce) {
    const Bytes challenge(relay_challenge_size, 0xab);
    EXPECT_EQ(solve(challenge, 0), std::optional<uint64_t>{0});
    for (Impl impl : impls())
        for (unsigned threads : {1u, 2u})
            EXPECT_EQ(solve_with(impl, threads, challenge, 0), std::optional<uint64_t>{0});
    for (uint64_t n : {uint64_t{0}, uint64_t{7}, std::numeric_limits<uint64_t>::max()})
        EXPECT_TRUE(verify(challenge, 0, n));
}

TEST(Pow, PublicSolveVerifiesAndCountsTries) {
    std::mt19937_64 rng{4};
    for (int d : {1, 8, 15, 16}) {
        const Bytes challenge = random_bytes(rng, relay_challenge_size);
        std::atomic<uint64_t> tries{0};
        const auto n = solve(challenge, static_cast<uint8_t>(d), &tries);
        ASSERT_TRUE(n);
        EXPECT_TRUE(verify(challenge, static_cast<uint8_t>(d), *n));
        EXPECT_TRUE(reference_meets(challenge, static_cast<uint8_t>(d), *n));
        EXPECT_GE(tries.load(), 1u);
    }
}

TEST(Pow, VerifyDrawsTheLineAtTheHashsZeroBits) {
    std::mt19937_64 rng{5};
    const Bytes challenge = random_bytes(rng, relay_challenge_size);
    for (uint64_t n = 0; n < 64; ++n) {
        const uint32_t bits = leading_zero_bits(reference_stamp(challenge, n));
        EXPECT_TRUE(verify(challenge, static_cast<uint8_t>(bits), n));
        EXPECT_FALSE(verify(challenge, static_cast<uint8_t>(bits + 1), n));
    }
    EXPECT_EQ(stamp_hash(challenge, 9), reference_stamp(challenge, 9));
}

TEST(Pow, LeadingZeroBits) {
    struct Case {
        const char* prefix;  // the rest of the 32 bytes are 0xff
        uint32_t bits;
    };
    const Case cases[] = {
        {"000001", 23}, {"80", 0}, {"7f", 1}, {"01", 7}, {"0080", 8}, {"000f", 12}, {"00000000", 32},
        {"0000000000000000000000000000000000000000000000000000000000000001", 255},
        {"0000000000000000000000000000000000000000000000000000000000000000", 256},
    };
    for (const auto& c : cases) {
        std::array<uint8_t, 32> h;
        h.fill(0xff);
        const Bytes p = from_hex(c.prefix);
        std::copy(p.begin(), p.end(), h.begin());
        EXPECT_EQ(leading_zero_bits(h), c.bits) << c.prefix;
    }
}

// The two-way compression the benchmark's limit runs is two ordinary ones.
TEST(Sha256Block, InterleavedCompressionEqualsTwoSingleOnes) {
    if (!sha256_block::sha_ni_available()) GTEST_SKIP() << "no SHA extensions";
    std::mt19937_64 rng{6};
    for (int i = 0; i < 100; ++i) {
        sha256_block::State a, b;
        for (auto& w : a) w = static_cast<uint32_t>(rng());
        for (auto& w : b) w = static_cast<uint32_t>(rng());
        const Bytes block_a = random_bytes(rng, 64), block_b = random_bytes(rng, 64);
        sha256_block::State pa = a, pb = b, sa = a;
        sha256_block::compress_portable(pa, block_a.data());
        sha256_block::compress_portable(pb, block_b.data());
        sha256_block::compress_sha_ni(sa, block_a.data());
        sha256_block::compress2_sha_ni(a, block_a.data(), b, block_b.data());
        EXPECT_EQ(sa, pa);
        EXPECT_EQ(a, pa);
        EXPECT_EQ(b, pb);
    }
}

}  // namespace
}  // namespace hyldrex::pow
