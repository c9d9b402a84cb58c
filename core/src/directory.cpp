// The pairwise root: a long-lived per-contact secret derived once from a session key.
#include <hyldrex/directory.hpp>

#include <string_view>

namespace hyldrex {
namespace {

constexpr std::string_view pairwise_root_label = "hyldrex/v1/pairwise-root";

}  // namespace

Secret<32> pairwise_root(std::span<const uint8_t, 32> session_key) {
    // HMAC-SHA-256 (RFC 2104) keyed with the session key over the label alone.
    return hmac_sha256(session_key, as_bytes(pairwise_root_label));
}

}  // namespace hyldrex
