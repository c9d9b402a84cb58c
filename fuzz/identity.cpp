// Fuzz target: the identity file. The sealed seed opens only under the storage
// key and unchanged, and only a plaintext of exactly 32 bytes is an identity:
// the one whose seed it is. A saved identity opens to the same key.
#include <hyldrex/identity.hpp>

#include <cstdlib>

#include "sealed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hyldrex::Identity;
    const std::span<const uint8_t> in{data, size};
    const auto open = [](hyldrex::KeyView key, std::span<const uint8_t> blob) {
        return Identity::from_encrypted(key, blob);
    };
    const auto parse = [](std::span<const uint8_t> plain) -> std::optional<Identity> {
        if (plain.size() != 32) return std::nullopt;
        return Identity::from_seed(plain.first<32>());
    };
    const auto same = [](const Identity& a, const Identity& b) { return a.public_key() == b.public_key(); };
    fuzz_sealed::check(in, hyldrex::identity_at_rest_label, open, parse, same);

    // An identity made from the input's leading bytes survives saving.
    std::array<uint8_t, 32> seed{};
    std::copy_n(in.begin(), std::min<std::size_t>(size, seed.size()), seed.begin());
    const Identity id = Identity::from_seed(seed);
    const hyldrex::Bytes saved = id.to_encrypted(hyldrex::KeyView{fuzz_sealed::key});
    const auto back = open(hyldrex::KeyView{fuzz_sealed::key}, saved);
    if (saved.size() != hyldrex::identity_at_rest_size || !back || !same(*back, id)) std::abort();
    return 0;
}
