// Run-time choice between the portable and the x86-64 vector kernels.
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
    __builtin_cpu_init();  // in case this runs before the runtime's own constructors
    if (!__builtin_cpu_supports("avx2")) return Simd::Portable;
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl")) return Simd::Avx512;
    return Simd::Avx2;
#else
    return Simd::Portable;
#endif
}

Simd active_simd() { return active().load(std::memory_order_relaxed); }

bool use_simd(Simd s) {
    // Each level includes the one below it.
    if (static_cast<int>(s) > static_cast<int>(detected_simd())) return false;
    active().store(s, std::memory_order_relaxed);
    return true;
}

}  // namespace hyldrex::mlkem
