// Fuzz target: the invite record decoders, the relay blob opener and the
// inviter's step on requests made from fuzzed bytes. Nothing may crash, what
// a decoder accepts must encode back unchanged, and no request but the
// genuine one, unaltered, may be accepted.
#include <hyldrex/invite.hpp>

#include <algorithm>
#include <cstdlib>
#include <type_traits>

namespace {

using namespace hyldrex;
using namespace hyldrex::invite;

template <class T>
void round_trip(std::span<const uint8_t> in, std::size_t size) {
    auto v = T::from_bytes(in);
    if (v.has_value() != (in.size() == size)) std::abort();
    if (!v) return;
    if constexpr (std::is_same_v<T, InviteSecret>) {
        const auto again = v->to_bytes();
        if (!std::equal(in.begin(), in.end(), again.view().begin())) std::abort();
    } else {
        const Bytes again = v->to_bytes();
        if (!std::equal(in.begin(), in.end(), again.begin(), again.end())) std::abort();
    }
}

/// One inviter, one invite and one genuine request to it, made once.
struct Fixture {
    Identity inviter = Identity::generate();
    Identity requester = Identity::generate();
    std::pair<Invite, InviteSecret> made = create_invite_pair(inviter);
    RequestOutcome genuine = *request_friend(made.first, requester);
    Bytes genuine_bytes = genuine.request.to_bytes();
    Secret<32> key = seal_key(made.second.rendezvous());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Fixture f;
    const std::span<const uint8_t> in{data, size};

    round_trip<Invite>(in, invite_size);
    round_trip<InviteSecret>(in, invite_secret_size);
    round_trip<FriendRequest>(in, friend_request_size);
    round_trip<Accept>(in, accept_size);

    // Nobody without the seal key makes a blob that opens.
    if (open_blob(f.key.view(), in)) std::abort();

    // Fuzzed bytes taken as a request: only the genuine bytes may pass.
    if (auto req = FriendRequest::from_bytes(in)) {
        const bool genuine = std::equal(in.begin(), in.end(), f.genuine_bytes.begin());
        if (accept_friend(f.made.second, f.inviter, *req).has_value() != genuine) std::abort();
    }

    // The genuine request with the input laid over it as a mask: any change
    // is refused, and the unchanged request still gives the requester's key.
    Bytes masked = f.genuine_bytes;
    for (std::size_t i = 0; i < std::min(size, masked.size()); ++i) masked[i] ^= data[i];
    const auto req = FriendRequest::from_bytes(masked);
    if (!req) std::abort();
    const auto acc = accept_friend(f.made.second, f.inviter, *req);
    if (masked == f.genuine_bytes) {
        if (!acc || !equal_ct(acc->session_key.view(), f.genuine.session_key.view())) std::abort();
    } else if (acc) {
        std::abort();
    }
    return 0;
}
