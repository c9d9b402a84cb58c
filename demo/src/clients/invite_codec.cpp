// Invite text. A buffer that held a secret is wiped before it is freed.
#include "clients/invite_codec.hpp"

#include <string>
#include <vector>

#include <hyldrex/secret.hpp>

namespace hyldrex::demo {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void wipe_text(std::string& s) {
    hyldrex::wipe(std::span<uint8_t>{reinterpret_cast<uint8_t*>(s.data()), s.size()});
}

}  // namespace

std::optional<Bytes> from_hex(std::string_view text) {
    constexpr std::string_view ws = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(ws);
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(ws) - first + 1);
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Bytes outside ASCII (any part of a multi-byte character) are no digit.
        const int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            wipe(out);
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::optional<Bytes> invite_in_text(std::string_view text, std::size_t hex_digits) {
    if (auto whole = from_hex(text)) return whole;
    constexpr std::string_view ws = " \t\n\v\f\r";
    auto is_hex_word = [](std::string_view w) {
        for (const char c : w)
            if (hex_value(c) < 0) return false;
        return true;
    };
    // The words of the text; a run of hex words is searched for consecutive
    // words that spell exactly the invite's digits (a hex-looking word such
    // as "cafe" may stand next to it).
    std::vector<std::string_view> run;
    auto search = [&]() -> std::optional<Bytes> {
        for (std::size_t i = 0; i < run.size(); ++i) {
            std::size_t total = 0;
            for (std::size_t j = i; j < run.size() && total < hex_digits; ++j) {
                total += run[j].size();
                if (total != hex_digits) continue;
                std::string digits;
                for (std::size_t k = i; k <= j; ++k) digits += run[k];
                auto b = from_hex(digits);
                wipe_text(digits);
                return b;
            }
        }
        return std::nullopt;
    };
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(ws, at);
        if (start == std::string_view::npos) break;
        auto end = text.find_first_of(ws, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view word = text.substr(start, end - start);
        if (is_hex_word(word)) {
            run.push_back(word);
        } else {
            if (auto b = search()) return b;
            run.clear();
        }
        at = end;
    }
    return search();
}

}  // namespace hyldrex::demo
