// Fuzz target: address record bodies and sealed blobs. Whatever parse accepts
// must serialise back to the same bytes; read must never crash on a blob, and
// on a correctly sealed and signed body it must agree with parse.
#include <hyldrex/directory.hpp>

#include <algorithm>
#include <cstdlib>

using namespace hyldrex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::array<uint8_t, 32> root{1, 2, 3};
    static const std::array<uint8_t, 32> seed{4, 5, 6};
    static const Identity publisher = Identity::from_seed(seed);
    const IdentityPublic& pub = publisher.public_key();
    const std::span<const uint8_t> in{data, size};

    const auto record = directory::parse(in);
    if (record) {
        const auto again = directory::serialize(*record);
        if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
    }

    // The input as a blob off the relay.
    if (auto found = directory::read(root, pub, in); found && found->identity != pub) std::abort();

    // The input as a body naming the publisher, signed and sealed the way a
    // publisher does it: read must give exactly what parse gives.
    Bytes body(in.begin(), in.end());
    if (body.size() > id_pub_size) std::copy(pub.begin(), pub.end(), body.begin() + 1);
    const auto expected = directory::parse(body);
    const Signature sig = publisher.sign(concat({as_bytes(directory::record_sig_label), body}));
    const Secret<32> dkey = directory::dir_key(root, pub);
    const Nonce nonce = directory::dir_nonce(dkey.view(), 1, 2);
    const Bytes blob = concat({nonce, seal(dkey.view(), nonce, as_bytes(directory::record_ad), concat({body, sig}))});
    if (directory::read(root, pub, blob) != expected) std::abort();
    return 0;
}
