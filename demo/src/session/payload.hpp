// Chat payloads: the plaintext of one chat message, and text made safe to show.
// Pure code: no I/O, so it can be tested and fuzzed alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>
#include <hyldrex/ratchet.hpp>
#include <hyldrex/wire.hpp>

namespace hyldrex::demo {

/// Associated data of every chat message.
constexpr std::string_view chat_ad = "hyldrex/chat";
/// Size of the chunks a file is sent in.
constexpr std::size_t file_chunk_size = 8192;

/// The longest text one message carries: a frame's payload holds the ratchet
/// header, the sealed text payload (kind byte and text) and its tag.
constexpr std::size_t max_text_bytes = max_payload - header_size - tag_size - 1;

enum class PayloadKind : uint8_t { Text = 0, FileStart = 1, FileChunk = 2, FileEnd = 3 };

/// Kind 0 followed by the text's bytes.
Bytes text_payload(std::string_view text);
/// Kind 1, the name's length (32 bits), the name, the size (64 bits).
Bytes file_start_payload(std::string_view name, uint64_t size);
/// Kind 2 followed by the chunk.
Bytes file_chunk_payload(std::span<const uint8_t> chunk);
/// The single byte 3.
Bytes file_end_payload();

struct TextMessage {
    std::string text;  // decoded with replacement of invalid UTF-8
};
struct FileStart {
    std::string name;  // as announced, decoded with replacement
    uint64_t size = 0;
};
struct FileChunk {
    std::span<const uint8_t> data;  // points into the decoded plaintext
};
struct FileEnd {};

using Payload = std::variant<TextMessage, FileStart, FileChunk, FileEnd>;

/// One received plaintext; nothing for an empty one, a kind above 3, or a file
/// start too short for its announced name.
std::optional<Payload> decode_payload(std::span<const uint8_t> plaintext);

/// `s` without the ASCII white space (space, tab, line feed, vertical tab,
/// form feed, carriage return) at either end.
std::string_view trim(std::string_view s);

/// UTF-8 decoding that replaces each invalid sequence with U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);

/// `text` with every character that could steer a terminal shown escaped: C0
/// controls and DEL as \xNN, C1 controls as \u00NN, the Unicode bidirectional
/// embeddings, overrides and isolates as \u20NN, and each byte that is not part
/// of a valid UTF-8 character as \xNN. Everything else is kept as it is, so the
/// result is valid UTF-8 free of those characters.
std::string display_safe(std::string_view text);

/// A name as the terminal quotes it: display_safe between single quotes.
std::string quoted(const std::string& name);

/// The local name of the n-th file received under `announced` (n = 1, 2, ...):
/// "recv-" (n = 1) or "recv-{n}-" followed by the announced name with every
/// character but ASCII letters, digits, "-", "." and "_" replaced by "_".
/// Always a plain name in the working directory.
std::string received_file_name(std::string_view announced, unsigned n = 1);

/// The last component of `path`, or "file" when it has none.
std::string sent_file_name(std::string_view path);

}  // namespace hyldrex::demo
