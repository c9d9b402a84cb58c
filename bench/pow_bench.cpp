// Proof of work on every core beside its limit: raw SHA-256 compressions with
// the SHA extensions, two messages in flight per core, the most hashes per
// second the machine can give. A difficulty-20 solve (about 2^20 tries)
// reports both its tries per second and its mean time; the limit runs 2^20
// compressions per iteration, so the two times compare as well.
#include <hyldrex/pow.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../core/src/sha256_block.hpp"

namespace {

using namespace hyldrex;

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

constexpr uint8_t bench_difficulty = 20;
constexpr uint64_t limit_compressions = uint64_t{1} << bench_difficulty;

// Fresh challenges of the relay's size (81 bytes) for every solve.
void BM_Solve(benchmark::State& state) {
    std::mt19937_64 rng{20};
    std::array<uint8_t, 81> challenge{};
    uint64_t total = 0;
    for (auto _ : state) {
        for (auto& b : challenge) b = static_cast<uint8_t>(rng());
        std::atomic<uint64_t> tries{0};
        auto nonce = pow::solve(challenge, bench_difficulty, &tries);
        if (!nonce) state.SkipWithError("no nonce");
        benchmark::DoNotOptimize(nonce);
        total += tries.load();
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_Solve)->Name("pow/solve/20")->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Each core compresses two chained states in lock step; all cores together do
// 2^20 compressions per iteration.
void BM_CompressAllCores(benchmark::State& state) {
    if (!sha256_block::sha_ni_available()) {
        state.SkipWithError("no SHA extensions");
        return;
    }
    const unsigned n = cores();
    const uint64_t pairs_per_thread = limit_compressions / 2 / n;
    std::atomic<uint32_t> sink{0};
    auto work = [&sink, pairs_per_thread](unsigned id) {
        sha256_block::State a = sha256_block::initial_state, b = sha256_block::initial_state;
        alignas(16) std::array<uint8_t, 64> block_a{}, block_b{};
        block_a[0] = static_cast<uint8_t>(id);
        block_b[0] = static_cast<uint8_t>(id + 128);
        for (uint64_t i = 0; i < pairs_per_thread; ++i)
            sha256_block::compress2_sha_ni(a, block_a.data(), b, block_b.data());
        sink.fetch_xor(a[0] ^ b[0], std::memory_order_relaxed);
    };
    for (auto _ : state) {
        std::vector<std::thread> helpers;
        for (unsigned t = 1; t < n; ++t) helpers.emplace_back(work, t);
        work(0);
        for (auto& t : helpers) t.join();
    }
    benchmark::DoNotOptimize(sink.load());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pairs_per_thread * 2 * n));
}
BENCHMARK(BM_CompressAllCores)->Name("sha256/compress2/all-cores")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
