// ML-KEM-768 key generation, encapsulation and decapsulation, one operation per iteration.
#include <benchmark/benchmark.h>

#include <hyldrex/pqkem.hpp>

namespace {

using namespace hyldrex::pqkem;

void pqkem_keygen(benchmark::State& state) {
    for (auto _ : state) {
        auto pair = generate();
        benchmark::DoNotOptimize(pair.second.bytes.data());
    }
}
BENCHMARK(pqkem_keygen);

void pqkem_encaps(benchmark::State& state) {
    const auto [dk, ek] = generate();
    for (auto _ : state) {
        auto out = encapsulate(ek);
        benchmark::DoNotOptimize(out.first.bytes.data());
    }
}
BENCHMARK(pqkem_encaps);

void pqkem_decaps(benchmark::State& state) {
    const auto [dk, ek] = generate();
    const auto [ct, ss] = encapsulate(ek);
    for (auto _ : state) {
        auto out = decapsulate(dk, ct);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(pqkem_decaps);

}  // namespace
