// Fuzz target: the file of pending invite secrets. Its plaintext parses to the
// complete leading records, which encode back to exactly the bytes they came
// from (what is left is less than one whole record); any list of secrets
// encodes to a plaintext that parses back to it; each record is an invite
// secret exactly when it has the secret's size, and then encodes back to
// itself. The sealed file opens only under the storage key, unchanged.
#include <hyldrex/invite.hpp>

#include <algorithm>
#include <cstdlib>

#include "profile/invite_secrets.hpp"
#include "sealed.hpp"

namespace {

using namespace hyldrex;
using namespace hyldrex::demo;

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> in{data, size};

    const std::vector<Bytes> secrets = parse_invite_secrets(in);
    const Bytes again = invite_secrets_bytes(secrets);
    require(again.size() <= size && std::equal(again.begin(), again.end(), in.begin()));
    const auto rest = in.subspan(again.size());
    require(rest.size() < 4 || load_u32_be(rest.data()) > rest.size() - 4);
    for (const Bytes& s : secrets) {
        const auto secret = invite::InviteSecret::from_bytes(s);
        require(secret.has_value() == (s.size() == invite::invite_secret_size));
        if (secret) {
            const auto bytes = secret->to_bytes();
            require(std::equal(s.begin(), s.end(), bytes.view().begin(), bytes.view().end()));
        }
    }

    // The input cut into secrets, each as long as the byte before it says.
    std::vector<Bytes> list;
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t n = std::min<std::size_t>(data[pos], size - pos - 1);
        list.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(pos + 1),
                          in.begin() + static_cast<std::ptrdiff_t>(pos + 1 + n));
        pos += 1 + n;
    }
    require(parse_invite_secrets(invite_secrets_bytes(list)) == list);

    fuzz_sealed::check(
        in, invite_secrets_at_rest_label,
        [](KeyView key, std::span<const uint8_t> blob) { return open_invite_secrets(key, blob); },
        [](std::span<const uint8_t> plain) { return std::optional{parse_invite_secrets(plain)}; },
        [](const std::vector<Bytes>& a, const std::vector<Bytes>& b) { return a == b; });
    require(open_invite_secrets(KeyView{fuzz_sealed::key}, seal_invite_secrets(KeyView{fuzz_sealed::key}, list)) == list);
    return 0;
}
