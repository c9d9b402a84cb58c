// Fuzz target: the contact book's file. The plaintext parser must never crash,
// and whatever it accepts must encode back to a form that parses to the same
// book; the sealed file opens only under the storage key, unchanged, to what
// its plaintext parses to.
#include <hyldrex/contacts.hpp>

#include <cstdlib>

#include "sealed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hyldrex::Contacts;
    const std::span<const uint8_t> in{data, size};
    auto book = Contacts::from_bytes(in);
    if (book) {
        hyldrex::Bytes again = book->to_bytes();
        auto reparsed = Contacts::from_bytes(again);
        if (!reparsed || reparsed->to_bytes() != again) std::abort();
    }
    fuzz_sealed::check(
        in, hyldrex::contacts_at_rest_label,
        [](hyldrex::KeyView key, std::span<const uint8_t> blob) { return Contacts::from_encrypted(key, blob); },
        [](std::span<const uint8_t> plain) { return Contacts::from_bytes(plain); },
        [](const Contacts& a, const Contacts& b) { return a.to_bytes() == b.to_bytes(); });
    return 0;
}
