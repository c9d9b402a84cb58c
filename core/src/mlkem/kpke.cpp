// K-PKE key generation, encryption and decryption (FIPS 203, Algorithms 13 to 15).
#include "kpke.hpp"

#include <algorithm>
#include <array>

#include <hyldrex/secret.hpp>

#include "keccak.hpp"
#include "poly.hpp"

namespace hyldrex::mlkem {
namespace {

/// A[i][j] = SampleNTT(rho || j || i), or its transpose A[j][i] when `transposed`.
/// Entries are sampled four at a time; the ninth goes alone, for a four-way
/// permutation with three idle lanes costs no less than a single one.
void generate_matrix(PolyMat& a, std::span<const uint8_t, 32> rho, bool transposed) {
    std::array<Poly*, 4> polys{};
    std::array<std::array<uint8_t, 2>, 4> ij{};
    std::size_t count = 0;
    auto flush = [&] {
        if (count == 1) sample_ntt(*polys[0], rho, ij[0][0], ij[0][1]);
        else if (count > 1) sample_ntt_x4(polys, rho, ij, count);
        count = 0;
    };
    for (uint8_t i = 0; i < k; ++i)
        for (uint8_t j = 0; j < k; ++j) {
            polys[count] = &a[i][j];
            ij[count] = transposed ? std::array<uint8_t, 2>{i, j} : std::array<uint8_t, 2>{j, i};
            if (++count == 4) flush();
        }
    flush();
}

// The 384-byte encoding of polynomial i within an encoded vector.
std::span<const uint8_t, poly_bytes> poly_in(std::span<const uint8_t> in, std::size_t i) {
    return in.subspan(i * poly_bytes).first<poly_bytes>();
}

std::span<uint8_t, poly_bytes> poly_out(std::span<uint8_t> out, std::size_t i) {
    return out.subspan(i * poly_bytes).first<poly_bytes>();
}

}  // namespace

void kpke_keygen(std::span<const uint8_t, 32> d, std::span<uint8_t, ek_size> ek,
                 std::span<uint8_t, dk_pke_size> dk_pke) {
    // 1: (rho, sigma) <- G(d || k)
    std::array<uint8_t, 64> rho_sigma;
    {
        Sha3_512 g;
        g.absorb(d);
        const uint8_t kk = k;
        g.absorb(std::span<const uint8_t, 1>{&kk, 1});
        g.squeeze(rho_sigma);
    }
    const std::span<const uint8_t, 32> rho{rho_sigma.data(), 32};
    const std::span<const uint8_t, 32> sigma{rho_sigma.data() + 32, 32};

    // 3-7: A_hat[i][j] <- SampleNTT(rho || j || i)
    PolyMat a;
    generate_matrix(a, rho, false);

    // 8-15: s[i], e[i] <- SamplePolyCBD_eta1(PRF_eta1(sigma, N)), N = 0..2k-1
    PolyVec s, e;
    static_assert(k == 3, "the noise batches below are laid out for k = 3");
    sample_cbd2_prf_x4({&s[0], &s[1], &s[2], &e[0]}, sigma, {0, 1, 2, 3}, 4);
    sample_cbd2_prf_x4({&e[1], &e[2], nullptr, nullptr}, sigma, {4, 5, 0, 0}, 2);

    // 16-17: s_hat <- NTT(s), e_hat <- NTT(e)
    for (auto& p : s) ntt(p);
    for (auto& p : e) ntt(p);

    // 18: t_hat <- A_hat o s_hat + e_hat
    PolyVec t;
    for (std::size_t i = 0; i < k; ++i) {
        multiply_ntts_acc(t[i], a[i], s);
        to_mont(t[i]);
        add(t[i], e[i]);
        freeze(t[i]);
    }

    // 19: ek_PKE <- ByteEncode12(t_hat) || rho;  20: dk_PKE <- ByteEncode12(s_hat)
    for (std::size_t i = 0; i < k; ++i) {
        byte_encode12(poly_out(ek, i), t[i]);
        freeze(s[i]);
        byte_encode12(poly_out(dk_pke, i), s[i]);
    }
    std::copy(rho.begin(), rho.end(), ek.begin() + polyvec_bytes);

    wipe(s);
    wipe(e);
    hyldrex::wipe(rho_sigma);
}

void kpke_encrypt(std::span<const uint8_t, ek_size> ek, std::span<const uint8_t, 32> m,
                  std::span<const uint8_t, 32> r, std::span<uint8_t, ct_size> c) {
    // 2-3: t_hat <- ByteDecode12(ek[0:384k]), rho <- ek[384k:384k+32]
    PolyVec t;
    for (std::size_t i = 0; i < k; ++i) byte_decode12(t[i], poly_in(ek, i));
    const std::span<const uint8_t, 32> rho = ek.subspan<polyvec_bytes, 32>();

    // 4-8: A_hat, used transposed below
    PolyMat at;
    generate_matrix(at, rho, true);

    // 9-17: y[i] (eta1), e1[i] (eta2), e2 (eta2) from PRF(r, N), N = 0..2k
    PolyVec y, e1;
    Poly e2;
    sample_cbd2_prf_x4({&y[0], &y[1], &y[2], &e1[0]}, r, {0, 1, 2, 3}, 4);
    sample_cbd2_prf_x4({&e1[1], &e1[2], &e2, nullptr}, r, {4, 5, 6, 0}, 3);

    // 18: y_hat <- NTT(y)
    for (auto& p : y) ntt(p);

    // 19: u <- NTT^-1(A_hat^T o y_hat) + e1;  22: c1 <- ByteEncode_du(Compress_du(u))
    PolyVec u;
    for (std::size_t i = 0; i < k; ++i) {
        multiply_ntts_acc(u[i], at[i], y);
        inv_ntt(u[i]);
        add(u[i], e1[i]);
        freeze(u[i]);
        compress_du(c.subspan(i * 32 * du).first<32 * du>(), u[i]);
    }

    // 20: mu <- Decompress_1(ByteDecode_1(m))
    // 21: v <- NTT^-1(t_hat^T o y_hat) + e2 + mu;  23: c2 <- ByteEncode_dv(Compress_dv(v))
    Poly v, mu;
    from_message(mu, m);
    multiply_ntts_acc(v, t, y);
    inv_ntt(v);
    add(v, e2);
    add(v, mu);
    freeze(v);
    compress_dv(c.subspan<c1_size, c2_size>(), v);

    wipe(y);
    wipe(e1);
    wipe(u);
    wipe(e2);
    wipe(mu);
    wipe(v);
}

void kpke_decrypt(std::span<const uint8_t, dk_pke_size> dk_pke, std::span<const uint8_t, ct_size> c,
                  std::span<uint8_t, 32> m) {
    // 3: u' <- Decompress_du(ByteDecode_du(c1));  4: v' <- Decompress_dv(ByteDecode_dv(c2))
    PolyVec u;
    for (std::size_t i = 0; i < k; ++i) {
        decompress_du(u[i], c.subspan(i * 32 * du).first<32 * du>());
        ntt(u[i]);
    }
    Poly v;
    decompress_dv(v, c.subspan<c1_size, c2_size>());

    // 5: s_hat <- ByteDecode12(dk_PKE)
    PolyVec s;
    for (std::size_t i = 0; i < k; ++i) byte_decode12(s[i], poly_in(dk_pke, i));

    // 6: w <- v' - NTT^-1(s_hat^T o NTT(u'));  7: m <- ByteEncode_1(Compress_1(w))
    Poly w;
    multiply_ntts_acc(w, s, u);
    inv_ntt(w);
    sub(v, w);
    freeze(v);
    to_message(m, v);

    wipe(s);
    wipe(u);
    wipe(v);
    wipe(w);
}

}  // namespace hyldrex::mlkem
