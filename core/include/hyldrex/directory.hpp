// Per-contact long-lived secrets derived from a session key.
#pragma once

#include <hyldrex/crypto.hpp>

namespace hyldrex {

/// HMAC-SHA-256 keyed with the session key over "hyldrex/v1/pairwise-root".
Secret<32> pairwise_root(std::span<const uint8_t, 32> session_key);

}  // namespace hyldrex
