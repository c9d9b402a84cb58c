// Fuzz target: the message log's plaintext parser must never crash, and an
// accepted log encodes back to exactly the bytes it was read from.
#include <hyldrex/store.hpp>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto log = hyldrex::MessageLog::from_bytes({data, size});
    if (!log) return 0;
    hyldrex::Bytes again = log->to_bytes();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
    return 0;
}
