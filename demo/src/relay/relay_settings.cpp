// The relay's settings from the environment, read by the relay and its clients.
#include "relay/relay_settings.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "base/failure.hpp"

namespace hyldrex::demo {
namespace {

// Accepts only a whole decimal number: std::from_chars rejects leading spaces or '+', and a '-'
// for unsigned T, and the check that p reaches the end rejects trailing characters. So "20x" gives
// nothing, and so does "256" as uint8_t, which from_chars reports as out of range.
template <typename T>
std::optional<T> parse_decimal(const char* v) {
    if (v == nullptr || *v == '\0') return std::nullopt;
    T out{};
    const char* end = v + std::char_traits<char>::length(v);
    const auto [p, ec] = std::from_chars(v, end, out);
    if (ec != std::errc{} || p != end) return std::nullopt;
    return out;
}

/// The value as it may be shown in a warning: printable ASCII as it is, any
/// other byte as \xNN, cut after 64 characters.
std::string shown_value(std::string_view v) {
    // Each byte outside printable ASCII becomes four characters, so a newline shows as \x0a.
    // Control characters in a variable therefore cannot reach the terminal through a warning.
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : v.substr(0, 64)) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
    // The ellipsis marks a cut value: a 70-byte value shows its first 64 bytes, converted as
    // above, then "…".
    return v.size() > 64 ? out + "…" : out;
}

// Returns -1 for any character that is not a hex digit, so one negative check covers both digits
// of a pair.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

AccessKey access_key_from_env() {
    const char* v = std::getenv("HYLDREX_RELAY_KEY");
    if (v == nullptr) return std::nullopt;
    std::string_view s{v};
    // A value that is not UTF-8 gives no key, and no note is printed.
    if (!is_utf8(as_bytes(s))) return std::nullopt;
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto b = s.find_first_not_of(ws);
    // Trims white space from both ends. A value that is all white space becomes empty, and the
    // length check below then rejects it.
    s = b == std::string_view::npos ? std::string_view{} : s.substr(b, s.find_last_not_of(ws) - b + 1);
    if (s.size() != 64) {
        err("relay key must be 64 hex chars (32 bytes); ignoring.\n");
        return std::nullopt;
    }
    Secret<32> key;
    for (std::size_t i = 0; i < 32; ++i) {
        // Byte i comes from characters 2i and 2i+1, high nibble first, so "a5" gives 0xa5.
        const int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            err("relay key must be 64 hex chars (32 bytes); ignoring.\n");
            return std::nullopt;
        }
        key.mut()[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return key;
}

template <typename T>
T number_from_env(const char* name, T fallback, T lowest, T highest, std::string_view what) {
    const char* v = std::getenv(name);
    // An unset or empty variable gives `fallback` with no warning. Only a value that is present
    // but bad prints one.
    if (v == nullptr || *v == '\0') return fallback;
    const std::optional<T> n = parse_decimal<T>(v);
    if (n && *n >= lowest && *n <= highest) return *n;
    err("warning: " + std::string(name) + "=" + shown_value(v) + " is not " + std::string(what) +
        "; using the default " + std::to_string(fallback) + "\n");
    return fallback;
}

// The template is defined only in this file, so other files can link to just these two
// instantiations.
template uint8_t number_from_env<uint8_t>(const char*, uint8_t, uint8_t, uint8_t, std::string_view);
template uint64_t number_from_env<uint64_t>(const char*, uint64_t, uint64_t, uint64_t, std::string_view);

uint8_t difficulty_from_env() {
    // The range 0..255 spans every uint8_t, so a warning comes only from a value that does not
    // parse, including one above 255.
    return number_from_env<uint8_t>("HYLDREX_RELAY_POW", RelayPolicy{}.pow_difficulty, 0, 255,
                                    "a whole number of bits from 0 to 255");
}

uint64_t ttl_from_env() {
    return number_from_env<uint64_t>("HYLDREX_RELAY_TTL", RelayPolicy{}.ttl_secs, 0,
                                     std::numeric_limits<uint64_t>::max(), "a whole number of seconds");
}

std::string data_path() {
    const char* v = std::getenv("HYLDREX_RELAY_DATA");
    return v == nullptr ? std::string{"relay-store.bin"} : std::string{v};
}

uint64_t now_secs() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 would give a negative count, so it is clamped to 0 rather than
    // wrapping to a huge unsigned value.
    return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Whole hours since the epoch: at 7200 seconds the hour number is 2.
uint64_t current_epoch() { return now_secs() / 3600; }

std::string hex8(std::span<const uint8_t, 32> token) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < 4; ++i) {
        out += digits[token[i] >> 4];
        out += digits[token[i] & 15];
    }
    return out;
}

}  // namespace hyldrex::demo
