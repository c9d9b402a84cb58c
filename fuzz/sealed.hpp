// What every sealed profile file promises, checked on fuzzed bytes: nothing
// opens without the key, a sealed file opens to exactly what was sealed (in the
// current and the old form), and any change to a sealed file, a cut, another
// key or another file's label keeps it shut.
#pragma once

#include <hyldrex/crypto.hpp>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace fuzz_sealed {

using hyldrex::Bytes;
using hyldrex::KeyView;

inline void require(bool ok) {
    if (!ok) std::abort();
}

/// The storage key of the fuzzed profile, and one that is not it.
inline constexpr std::array<uint8_t, 32> key{0x5a, 1, 2, 3};
inline constexpr std::array<uint8_t, 32> other_key{0x5a, 1, 2, 4};

/// A label no profile file uses: what is sealed under it is another file.
inline constexpr std::string_view foreign_label = "hyldrex/some-other-file/v1";

/// `open(key, blob)` opens a sealed file of the record to `std::optional<T>`;
/// `parse(plain)` reads the record's plaintext form; `same(a, b)` compares two
/// records. `in` serves as a sealed file off the disk, as the plaintext sealed
/// and as the place of a change.
template <class Open, class Parse, class Same>
void check(std::span<const uint8_t> in, std::string_view label, Open open, Parse parse, Same same) {
    // Fuzzed bytes as the file: nobody without the key makes one that opens.
    require(!open(KeyView{key}, in));

    // The input as the plaintext, sealed as a profile writes it and in the
    // old form: either opens to exactly what the plaintext parses to.
    const auto expected = parse(in);
    const Bytes sealed = hyldrex::seal_at_rest(KeyView{key}, label, in);
    const hyldrex::Nonce zero{};
    const Bytes old_form = hyldrex::seal(KeyView{key}, zero, hyldrex::as_bytes(label), in);
    for (const Bytes* blob : {&sealed, &old_form}) {
        const auto opened = open(KeyView{key}, *blob);
        require(opened.has_value() == expected.has_value());
        if (opened) require(same(*opened, *expected));

        // One flipped bit anywhere, chosen by the input, keeps it shut.
        Bytes flipped = *blob;
        std::size_t bit = in.size() * 131;
        for (uint8_t b : in.first(std::min<std::size_t>(in.size(), 4))) bit = bit * 257 + b;
        bit %= flipped.size() * 8;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        require(!open(KeyView{key}, flipped));

        // Cut short or lengthened, it stays shut.
        const std::size_t cut = bit / 8;
        require(!open(KeyView{key}, std::span<const uint8_t>{*blob}.first(cut)));
        Bytes longer = *blob;
        longer.push_back(static_cast<uint8_t>(bit));
        require(!open(KeyView{key}, longer));

        // Another key does not open it.
        require(!open(KeyView{other_key}, *blob));
    }

    // The same plaintext sealed as another kind of file is not this file.
    require(!open(KeyView{key}, hyldrex::seal_at_rest(KeyView{key}, foreign_label, in)));
}

}  // namespace fuzz_sealed
