// Passphrase mailbox derivations and its sealed blobs.
#include <hyldrex/mailbox.hpp>

#include <algorithm>

namespace hyldrex::mailbox {

Secret<32> queue_secret_from_passphrase(std::string_view passphrase) {
    return hmac_sha256(as_bytes(queue_secret_label), as_bytes(passphrase));
}

std::array<uint8_t, 32> token(KeyView queue_secret, uint64_t epoch) {
    ByteWriter w{token_label.size() + 8};
    w.put(as_bytes(token_label));
    w.put_u64_be(epoch);
    const Bytes msg = std::move(w).finish();
    const Secret<32> mac = hmac_sha256(queue_secret, msg);
    std::array<uint8_t, 32> out;
    std::copy(mac.view().begin(), mac.view().end(), out.begin());
    return out;
}

Secret<32> box_key(KeyView queue_secret) { return hmac_sha256(queue_secret, as_bytes(box_key_label)); }

Bytes seal_message(KeyView box_key, std::span<const uint8_t> message) {
    return seal_with_nonce(box_key, blob_ad, message);
}

std::optional<Bytes> open_message(KeyView box_key, std::span<const uint8_t> blob) {
    return open_with_nonce(box_key, blob_ad, blob);
}

}  // namespace hyldrex::mailbox
