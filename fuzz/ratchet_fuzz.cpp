// Fuzz target: any bytes offered as a chat frame to a live ratchet. Decoding
// and decrypting must never crash, nothing forged may open, and a refused
// message must leave the session able to read the genuine next message.
#include <hyldrex/crypto.hpp>
#include <hyldrex/ratchet.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hyldrex;
    static const std::array<uint8_t, 32> session_key{7};
    static const std::array<uint8_t, 32> responder_secret{9};
    const auto ad = as_bytes("hyldrex/chat");

    Ratchet alice = Ratchet::init_initiator(session_key, x25519_public(responder_secret));
    Ratchet bob = Ratchet::init_responder(session_key, Secret<32>{responder_secret});
    auto first = alice.encrypt(as_bytes("first"), ad);
    if (!first || !bob.decrypt(*first, ad)) std::abort();

    if (auto forged = decode_ratchet({data, size})) {
        if (bob.decrypt(*forged, ad)) std::abort();  // nobody but alice holds the chain keys
    }
    auto next = alice.encrypt(as_bytes("next"), ad);
    auto opened = next ? bob.decrypt(*next, ad) : std::nullopt;
    if (!opened || *opened != Bytes{'n', 'e', 'x', 't'}) std::abort();
    return 0;
}
