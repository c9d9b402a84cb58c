// Fuzz target: an invite as the text a person pastes. The text decodes exactly
// when, trimmed of white space, it is pairs of hex digits, and then to the
// bytes those digits spell; an invite read from it encodes back to them. A
// genuine invite, changed by the input and written in any case with any white
// space around it, is still read, and a requester accepts it exactly when no
// signed byte changed.
#include <hyldrex/invite.hpp>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "clients/invite_codec.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr std::string_view white = " \t\n\v\f\r";
/// The bytes of an invite its inviter signs: all but the rendezvous.
constexpr std::size_t signed_size = invite::invite_size - 32;

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Hex of `bytes`, each letter upper-case where `upper` has a set bit for it.
std::string hex(std::span<const uint8_t> bytes, std::span<const uint8_t> upper) {
    static constexpr char lower_digits[] = "0123456789abcdef", upper_digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < 2 * bytes.size(); ++i) {
        const unsigned v = i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 15;
        const bool up = !upper.empty() && (upper[(i / 8) % upper.size()] >> (i % 8) & 1);
        out += up ? upper_digits[v] : lower_digits[v];
    }
    return out;
}

struct Fixture {
    Identity inviter = Identity::generate();
    Identity requester = Identity::generate();
    Bytes genuine = invite::create_invite_pair(inviter).first.to_bytes();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Fixture f;
    const std::span<const uint8_t> in{data, size};
    const std::string_view text{reinterpret_cast<const char*>(data), size};

    // The input as text, against a reading of its own.
    const auto first = text.find_first_not_of(white);
    const std::string_view trimmed =
        first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(white) - first + 1);
    const bool is_hex = trimmed.size() % 2 == 0 && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return digit(c) >= 0; });
    const auto raw = from_hex(text);
    require(raw.has_value() == is_hex);
    if (raw) {
        require(raw->size() * 2 == trimmed.size());
        for (std::size_t i = 0; i < raw->size(); ++i)
            require((*raw)[i] == (digit(trimmed[2 * i]) << 4 | digit(trimmed[2 * i + 1])));
        const auto inv = invite::Invite::from_bytes(*raw);
        require(inv.has_value() == (raw->size() == invite::invite_size));
        if (inv) require(inv->to_bytes() == *raw);
    }

    // The genuine invite with the input laid over it as a mask, written with
    // white space and letters of either case chosen by the input.
    Bytes masked = f.genuine;
    for (std::size_t i = 0; i < std::min(size, masked.size()); ++i) masked[i] ^= data[i];
    const std::size_t pad = size == 0 ? 0 : data[size - 1];
    std::string pasted(pad % 4, white[pad % white.size()]);
    pasted += hex(masked, in);
    pasted.append(pad / 64, white[(pad / 4) % white.size()]);
    const auto read = from_hex(pasted);
    require(read && *read == masked);
    const auto inv = invite::Invite::from_bytes(*read);
    require(inv && inv->to_bytes() == masked);
    const bool signed_intact = std::equal(masked.begin(), masked.begin() + signed_size, f.genuine.begin());
    require(invite::request_friend(*inv, f.requester).has_value() == signed_intact);
    return 0;
}
