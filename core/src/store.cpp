// The conversation log and its file form: records of direction (1 byte),
// time in milliseconds (8), text length (4) and UTF-8 text, back to back.
#include <hyldrex/store.hpp>

#include "at_rest.hpp"

#include <limits>

namespace hyldrex {

void MessageLog::append(Direction direction, uint64_t timestamp_ms, std::string_view text) {
    messages_.push_back({direction, timestamp_ms, std::string(text)});
}

Bytes MessageLog::to_bytes() const {
    ByteWriter w;
    for (const auto& m : messages_) {
        if (m.text.size() > std::numeric_limits<uint32_t>::max()) fatal("message text of 4 GiB or more in a log");
        w.put_u8(static_cast<uint8_t>(m.direction));
        w.put_u64_be(m.timestamp_ms);
        w.put_u32_be(static_cast<uint32_t>(m.text.size()));
        w.put(as_bytes(m.text));
    }
    return std::move(w).finish();
}

std::optional<MessageLog> MessageLog::from_bytes(std::span<const uint8_t> plain) {
    ByteReader r{plain};
    MessageLog log;
    while (r.remaining() > 0) {
        if (r.remaining() < 13) return std::nullopt;
        const uint8_t dir = r.u8();
        if (dir > 1) return std::nullopt;
        const uint64_t ts = r.u64_be();
        const uint32_t len = r.u32_be();
        auto text = r.take(len);
        if (r.failed() || !is_utf8(text)) return std::nullopt;
        log.messages_.push_back(
            {static_cast<Direction>(dir), ts, std::string(reinterpret_cast<const char*>(text.data()), text.size())});
    }
    return log;
}

Bytes MessageLog::to_encrypted(KeyView storage_key) const {
    return seal_record(*this, storage_key, message_log_at_rest_label);
}

std::optional<MessageLog> MessageLog::from_encrypted(KeyView storage_key, std::span<const uint8_t> blob) {
    return open_record<MessageLog>(storage_key, message_log_at_rest_label, blob);
}

}  // namespace hyldrex
