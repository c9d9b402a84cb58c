// ML-KEM-768 parameters (FIPS 203, Table 2) and the byte sizes that follow from them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hyldrex::mlkem {

constexpr std::size_t n = 256;
constexpr int16_t q = 3329;
constexpr std::size_t k = 3;
constexpr int eta1 = 2;
constexpr int eta2 = 2;
constexpr int du = 10;
constexpr int dv = 4;

constexpr std::size_t poly_bytes = 384;                    // ByteEncode12 of one polynomial
constexpr std::size_t polyvec_bytes = k * poly_bytes;      // 1152
constexpr std::size_t ek_size = polyvec_bytes + 32;        // 384k + 32 = 1184
constexpr std::size_t dk_pke_size = polyvec_bytes;         // 384k = 1152
constexpr std::size_t dk_size = 2 * polyvec_bytes + 96;    // 768k + 96 = 2400
constexpr std::size_t c1_size = k * 32 * du;               // 960
constexpr std::size_t c2_size = 32 * dv;                   // 128
constexpr std::size_t ct_size = c1_size + c2_size;         // 32(du k + dv) = 1088
constexpr std::size_t prf_eta1_bytes = 64 * eta1;          // 128
constexpr std::size_t prf_eta2_bytes = 64 * eta2;          // 128

}  // namespace hyldrex::mlkem
