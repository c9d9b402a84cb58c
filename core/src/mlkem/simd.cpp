// Run-time choice between the portable and the AVX2 kernels.
#include "simd.hpp"

#include <atomic>

namespace hyldrex::mlkem {
namespace {

std::atomic<Simd>& active() {
    static std::atomic<Simd> a{detected_simd()};
    return a;
}

}  // namespace

Simd detected_simd() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    if (__builtin_cpu_supports("avx2")) return Simd::Avx2;
#endif
    return Simd::Portable;
}

Simd active_simd() { return active().load(std::memory_order_relaxed); }

bool use_simd(Simd s) {
    if (s == Simd::Avx2 && detected_simd() != Simd::Avx2) return false;
    active().store(s, std::memory_order_relaxed);
    return true;
}

}  // namespace hyldrex::mlkem
