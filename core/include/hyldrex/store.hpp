// The conversation log of one contact, with its sealed file form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hyldrex/bytes.hpp>
#include <hyldrex/crypto.hpp>

namespace hyldrex {

constexpr std::string_view message_log_at_rest_label = "hyldrex/message-log-at-rest/v1";

enum class Direction : uint8_t { Sent = 0, Received = 1 };

struct Message {
    Direction direction;
    uint64_t timestamp_ms;
    std::string text;
    bool operator==(const Message&) const = default;
};

class MessageLog {
public:
    void append(Direction direction, uint64_t timestamp_ms, std::string_view text);
    const std::vector<Message>& messages() const { return messages_; }
    std::size_t len() const { return messages_.size(); }
    bool is_empty() const { return messages_.empty(); }

    Bytes to_bytes() const;
    static std::optional<MessageLog> from_bytes(std::span<const uint8_t> plaintext);
    Bytes to_encrypted(KeyView storage_key) const;
    static std::optional<MessageLog> from_encrypted(KeyView storage_key, std::span<const uint8_t> blob);

private:
    std::vector<Message> messages_;
};

}  // namespace hyldrex
