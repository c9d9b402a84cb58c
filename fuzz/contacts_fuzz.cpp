// Fuzz target: the contact book's plaintext parser must never crash, and
// whatever it accepts must encode back to a form that parses to the same book.
#include <hyldrex/contacts.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto book = hyldrex::Contacts::from_bytes({data, size});
    if (!book) return 0;
    hyldrex::Bytes again = book->to_bytes();
    auto reparsed = hyldrex::Contacts::from_bytes(again);
    if (!reparsed || reparsed->to_bytes() != again) std::abort();
    return 0;
}
