// The text form of an invite. Pure code: no I/O, so it can be tested and
// fuzzed alone.
#pragma once

#include <optional>
#include <string_view>

#include <hyldrex/bytes.hpp>

namespace hyldrex::demo {

/// The bytes of an invite text: white space trimmed at both ends, then pairs
/// of ASCII hex digits (either case). Nothing for an odd count or any other
/// character; an empty text gives no bytes.
std::optional<Bytes> from_hex(std::string_view text);

}  // namespace hyldrex::demo
