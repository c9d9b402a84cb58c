// The text form of an invite. Pure code: no I/O, so it can be tested and
// fuzzed alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <hyldrex/bytes.hpp>

namespace hyldrex::demo {

/// The bytes of an invite text: white space trimmed at both ends, then pairs
/// of ASCII hex digits (either case). Nothing for an odd count or any other
/// character; an empty text gives no bytes.
std::optional<Bytes> from_hex(std::string_view text);

/// The bytes of the invite in `text`: the whole text as `from_hex` reads it,
/// or else, in a longer message (the page's "share" text, perhaps wrapped by
/// a mail program), the run of consecutive white-space-separated hex words
/// that spells exactly `hex_digits` digits. Nothing when neither is there.
std::optional<Bytes> invite_in_text(std::string_view text, std::size_t hex_digits);

}  // namespace hyldrex::demo
