// Which implementation of the vectorised kernels runs: the portable one, or on
// x86-64 the AVX2 one, or AVX2 with the four-way Keccak in AVX-512VL, as the
// processor allows (checked at run time, so the binary needs no -march flag).
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define HYLDREX_MLKEM_X86 1  // the AVX2 kernels are compiled in
#endif

namespace hyldrex::mlkem {

enum class Simd { Portable, Avx2, Avx512 };

/// The best implementation this processor supports.
Simd detected_simd();
/// The implementation in use; starts as detected_simd().
Simd active_simd();
/// Selects an implementation (tests run every one); false, and no change, if
/// this processor cannot run it. Not to be called while other threads use ML-KEM.
bool use_simd(Simd s);

/// The AVX2 kernels run (alone or with the AVX-512VL Keccak).
inline bool avx2_active() { return active_simd() != Simd::Portable; }

}  // namespace hyldrex::mlkem
